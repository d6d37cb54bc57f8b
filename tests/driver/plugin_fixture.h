// Plugin records for the driver's unit tests: a PluginRegistration with its
// PluginCharacteristics and name, put on pluginList under its lock while the
// record lives (TestPlugin) or registered through the service
// (PluginRecord), and a recorder for AttachHandler calls.
#pragma once
#include <gtest/gtest.h>
#include <vok/plugin.h>

#include <string>
#include <vector>

#include "api.h"
#include "context.h"
#include "list.h"
#include "tags.h"

namespace vok_test {

// One AttachHandler call as the plugin saw it.
struct AttachCall {
    ULONG pluginValue;  // read through the pointer the driver passed
    PVOID filter;
    ULONG event;
    bool chainLockHeld;
};

inline std::vector<AttachCall>& attachCalls()
{
    static std::vector<AttachCall> calls;
    return calls;
}

inline void __attribute__((stdcall)) RecordAttach(PVOID pluginValue, PVOID filter, ULONG event)
{
    const bool held = WinLockHeld(&DrvContext->filterChainList->lock);
    attachCalls().push_back({*static_cast<ULONG*>(pluginValue), filter, event, held});
}

class TestPlugin {
public:
    // A registered plugin named `name` whose characteristics carry `version`
    // and, when `attachHandler` is set, the recording AttachHandler.
    explicit TestPlugin(const std::u16string& name, ULONG version = PluginInterfaceVersion,
                        bool attachHandler = true)
        : units_(name)
    {
        nameString_.Length = static_cast<USHORT>(units_.size() * sizeof(WCHAR));
        nameString_.MaximumLength = nameString_.Length;
        nameString_.Buffer = reinterpret_cast<PWSTR>(units_.data());
        characteristics_.version = version;
        if (attachHandler) characteristics_.callbacks[CallbackAttach] = reinterpret_cast<PVOID>(&RecordAttach);
        registration_.tag = TagPlugin;
        registration_.name = &nameString_;
        registration_.characteristics = &characteristics_;
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListInsertHead(list, &registration_);
        WinLockRelease(&list->lock);
    }
    ~TestPlugin()
    {
        if (DrvContext == nullptr || DrvContext->pluginList == nullptr) return;
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        for (PVOID e = nullptr; ListNext(&e, list, e, ListForward) != nullptr;) {
            if (e == &registration_) {
                ListRemove(list, e);
                break;
            }
        }
        WinLockRelease(&list->lock);
    }
    TestPlugin(const TestPlugin&) = delete;
    TestPlugin& operator=(const TestPlugin&) = delete;

    PluginRegistration* get() { return &registration_; }
    PluginRegistration* operator->() { return &registration_; }

private:
    std::u16string units_;
    UNICODE_STRING nameString_{};
    PluginCharacteristics characteristics_{};
    PluginRegistration registration_{};
};

// A plugin's records, registered through ApiRegisterPlugin on demand and
// deregistered (if still registered) when the record goes.
class PluginRecord {
public:
    explicit PluginRecord(const std::u16string& name = u"probe", ULONG version = PluginInterfaceVersion)
        : units_(name)
    {
        nameString_.Length = static_cast<USHORT>(units_.size() * sizeof(WCHAR));
        nameString_.MaximumLength = nameString_.Length;
        nameString_.Buffer = reinterpret_cast<PWSTR>(units_.data());
        characteristics.version = version;
        characteristics.packetPoolSize = 8;
        characteristics.bufferPoolSize = 16;
        registration.tag = TagPlugin;
        registration.name = &nameString_;
        registration.characteristics = &characteristics;
    }
    ~PluginRecord()
    {
        if (DrvContext != nullptr && DrvContext->pluginList != nullptr) ApiDeregisterPlugin(&registration);
    }
    PluginRecord(const PluginRecord&) = delete;
    PluginRecord& operator=(const PluginRecord&) = delete;

    StatusCode registerIt() { return ApiRegisterPlugin(&registration); }
    const ServiceTable* services() const { return static_cast<const Wedge*>(registration.wedge)->serviceTable; }
    PluginRegistration* get() { return &registration; }
    template <typename Fn>
    void set(ULONG entry, Fn handler)
    {
        characteristics.callbacks[entry] = reinterpret_cast<PVOID>(handler);
    }

    PluginCharacteristics characteristics{};
    PluginRegistration registration{};

private:
    std::u16string units_;
    UNICODE_STRING nameString_{};
};

// Whether `plugin` is on pluginList.
inline bool onPluginList(PluginRegistration* plugin)
{
    List* list = DrvContext->pluginList;
    bool found = false;
    WinLockAcquire(&list->lock);
    for (PVOID e = nullptr; ListNext(&e, list, e, ListForward) != nullptr;)
        if (e == plugin) found = true;
    WinLockRelease(&list->lock);
    return found;
}

}  // namespace vok_test
