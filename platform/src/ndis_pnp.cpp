// PnP events delivered to protocols: set power per adapter, reconfigure per
// protocol. Each handler is called unlocked at PASSIVE_LEVEL, the answer is
// not used (NDIS goes on whatever a protocol answers).
#include "callout.h"
#include "internal.h"
#include "io_internal.h"
#include "ndis_bind_internal.h"

#include <nt/ndis_bind.h>
#include <platform/ndis.h>
#include <platform/ndis_world.h>
#include <platform/verifier.h>

#include <vector>

using platform::detail::bindState;
using platform::detail::CallOut;
using platform::detail::NdisAdapter;
using platform::detail::NdisOpen;

namespace platform::ndis {

// Works in two passes: the receivers are gathered under the bind lock, then called without it.
// Returns how many handlers were called, and 0 for a wrong IRQL or an unknown adapter.
std::size_t setPower(const std::string& deviceName, NDIS_DEVICE_POWER_STATE state)
{
    if (!platform::detail::requirePassive("setPower")) return 0;
    // Holds copies of what a call needs, so the second pass reads nothing from the open while the
    // lock is dropped.
    struct Target {
        NdisOpen* open;
        PNP_EVENT_HANDLER handler;
        NDIS_HANDLE context;
        PDRIVER_OBJECT driver;
    };
    std::vector<Target> targets;
    {
        std::lock_guard guard(bindState().lock);
        NdisAdapter* a = platform::detail::adapterNamed(platform::detail::toU16(deviceName));
        if (a == nullptr) return 0;
        for (NdisOpen* o : a->opens) {
            if (o->state != OpenState::Open || o->chars.PnPEventHandler == nullptr) continue;
            // Raised in the same lock hold that saw the open in state Open, so the call is already
            // counted before the lock is released.
            o->activeCalls.add(1);
            targets.push_back({o, o->chars.PnPEventHandler, o->bindingContext, o->protocolDriver});
        }
    }
    for (const Target& t : targets) {
        // A fresh copy for each handler: one that writes to its event buffer cannot change the
        // state the next one sees.
        NDIS_DEVICE_POWER_STATE buffer = state;
        NET_PNP_EVENT event{};
        event.NetEvent = NetEventSetPower;
        event.Buffer = &buffer;
        event.BufferLength = sizeof buffer;
        CallOut call("ProtocolPnPEvent", t.driver, PASSIVE_LEVEL);
        t.handler(t.context, &event);
    }
    // The counts drop only after the last handler has returned, so even the first open stays
    // counted throughout.
    std::lock_guard guard(bindState().lock);
    for (const Target& t : targets) t.open->activeCalls.add(-1);
    return targets.size();
}

bool reconfigure(const std::string& protocol)
{
    if (!platform::detail::requirePassive("reconfigure")) return false;
    std::optional<ProtocolInfo> p = findProtocol(protocol);
    if (!p || p->characteristics.PnPEventHandler == nullptr) return false;
    NET_PNP_EVENT event{};
    event.NetEvent = NetEventReconfigure;
    CallOut call("ProtocolPnPEvent", p->driver, PASSIVE_LEVEL);
    // The event concerns the protocol as a whole, not one binding, so the binding context is null.
    p->characteristics.PnPEventHandler(nullptr, &event);
    return true;
}

}  // namespace platform::ndis
