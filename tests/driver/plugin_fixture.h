// Plugin records for the driver's unit tests: a PluginRegistration with its
// PluginCharacteristics and name, put on pluginList under its lock while the
// record lives, and a recorder for AttachHandler calls.
#pragma once
#include <gtest/gtest.h>
#include <vok/plugin.h>

#include <string>
#include <vector>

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

}  // namespace vok_test
