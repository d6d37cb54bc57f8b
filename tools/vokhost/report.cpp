#include "report.h"

#include <cstdio>

#include "context.h"

namespace vokhost {

std::string statusText(NTSTATUS status)
{
    const char* name = nullptr;
    switch (status) {
    case STATUS_SUCCESS: name = "STATUS_SUCCESS"; break;
    case STATUS_UNSUCCESSFUL: name = "STATUS_UNSUCCESSFUL"; break;
    case STATUS_INSUFFICIENT_RESOURCES: name = "STATUS_INSUFFICIENT_RESOURCES"; break;
    case STATUS_NOT_SUPPORTED: name = "STATUS_NOT_SUPPORTED"; break;
    case STATUS_INVALID_PARAMETER: name = "STATUS_INVALID_PARAMETER"; break;
    case STATUS_OBJECT_NAME_COLLISION: name = "STATUS_OBJECT_NAME_COLLISION"; break;
    case STATUS_BUFFER_TOO_SMALL: name = "STATUS_BUFFER_TOO_SMALL"; break;
    default: break;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return name != nullptr ? std::string(name) + " (" + code + ")" : std::string(code);
}

std::vector<std::pair<std::string, ULONG>> parametersInForce()
{
    const DriverContext* c = DrvContext;
    if (c == nullptr) return {};
    return {
        {"PacketPoolSize", c->packetPoolSize},
        {"FragmentPoolSize", c->fragmentPoolSize},
        {"MaximumPlugins", c->maximumPlugins},
        {"FilterAttachLimit", c->filterAttachLimit},
        {"MtuAdjustment", c->mtuAdjustment},
        {"VerifyBindings", c->verifyBindings},
        {"LockBinding", c->lockBinding},
        {"MtuAdjustmentWan", c->mtuAdjustmentWan},
        {"ForcePluginDetach", c->forcePluginDetach},
        {"DisableTaskOffload", c->disableTaskOffload},
        {"IndicatePacket", c->indicatePacket},
        {"SchedulePacketReEnter", c->schedulePacketReEnter},
    };
}

}  // namespace vokhost
