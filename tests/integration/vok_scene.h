// VOK loaded into a world of emulated adapters and protocols, and plugin
// records that watch what the driver tells plugins.
#pragma once
#include <gtest/gtest.h>
#include <platform/ndis_world.h>
#include <platform/system.h>
#include <platform/registry.h>
#include <vok/plugin.h>
#include <world/scene.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "binding.h"
#include "context.h"
#include "entry.h"
#include "handlers.h"
#include "list.h"
#include "tags.h"

namespace vok_test {

// A plugin record on pluginList whose NotifyHandler records every call and
// answers `answer` (StatusSuccess unless a test wants to suppress).
class WatchingPlugin {
public:
    // The bytes are copied out during the notice, so a test can compare them later, whatever the
    // driver has done with its own buffer since.
    struct Call {
        PVOID binding;
        ULONG code;
        std::vector<UCHAR> buffer;
    };

    // Reads DrvContext->pluginList, so the driver must be loaded first: construct a watcher after
    // start(), and let it go out of scope before TearDown unloads the driver.
    explicit WatchingPlugin(StatusCode answer = StatusSuccess) : answer_(answer)
    {
        // Lengths are in bytes: five UTF-16 units make 10, and the terminator in nameText_ is not
        // counted.
        name_.Length = name_.MaximumLength = 10;
        name_.Buffer = nameText_;
        characteristics_.version = PluginInterfaceVersion;
        characteristics_.callbacks[CallbackNotify] = reinterpret_cast<PVOID>(&Notify);
        registration_.tag = TagPlugin;
        registration_.name = &name_;
        registration_.characteristics = &characteristics_;
        // Set before the record is linked, because a notice may arrive as soon as the list lock is
        // released, and Notify finds its object through this pointer.
        self() = this;
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListInsertTail(list, &registration_);
        WinLockRelease(&list->lock);
    }
    // Leaves pluginList: the driver refuses to unload while plugins remain.
    ~WatchingPlugin()
    {
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListRemove(list, &registration_);
        WinLockRelease(&list->lock);
        self() = nullptr;
    }
    // The list holds the address of registration_ and self() the address of the object, so a copy
    // would be a watcher that neither of them knows.
    WatchingPlugin(const WatchingPlugin&) = delete;
    WatchingPlugin& operator=(const WatchingPlugin&) = delete;

    std::vector<Call> calls(ULONG code) const
    {
        std::lock_guard guard(lock_);
        std::vector<Call> out;
        for (const Call& c : calls_)
            if (c.code == code) out.push_back(c);
        return out;
    }
    void answerWith(StatusCode answer) { answer_ = answer; }
    // Called inside the NotifyHandler, at the moment of each notice.
    std::function<void(PVOID binding, ULONG code)> onNotify;

private:
    // Notify receives no context argument, so the current watcher is kept in a static. It has room
    // for one: a second live watcher would take over the notices of the first.
    static WatchingPlugin*& self()
    {
        static WatchingPlugin* current = nullptr;
        return current;
    }
    static StatusCode __attribute__((stdcall)) Notify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
    {
        WatchingPlugin* me = self();
        if (me == nullptr) return StatusSuccess;
        // Runs before the lock is taken and before the notice is recorded. A callback can
        // therefore use calls() without deadlocking, but it won't find the current notice there
        // yet.
        if (me->onNotify) me->onNotify(binding, code);
        std::lock_guard guard(me->lock_);
        const UCHAR* bytes = static_cast<const UCHAR*>(buffer);
        // A null buffer is recorded as an empty vector, whatever length says.
        me->calls_.push_back({binding, code, bytes ? std::vector<UCHAR>(bytes, bytes + length) : std::vector<UCHAR>{}});
        return me->answer_;
    }

    WCHAR nameText_[6] = u"watch";
    UNICODE_STRING name_{};
    PluginCharacteristics characteristics_{};
    PluginRegistration registration_{};
    StatusCode answer_;
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

class VokScene : public ::testing::Test {
protected:
    std::unique_ptr<world::Scene> scene;

    void SetUp() override
    {
        platform::registry::reset();
        platform::ndis::resetBehaviour();
        platform::ndis::clearRecords();
        scene = std::make_unique<world::Scene>();
    }
    void TearDown() override
    {
        // The order matters: leftovers are read after the teardown but while the scene still
        // exists, and the null DrvContext then shows that the driver really unloaded.
        scene->teardown();
        for (const std::string& left : scene->leftovers()) ADD_FAILURE() << "left behind: " << left;
        scene.reset();
        EXPECT_EQ(DrvContext, nullptr);
        platform::ndis::resetBehaviour();
        platform::registry::reset();
    }
    void loadRegistry(const std::string& body)
    {
        auto error = platform::registry::loadText("Windows Registry Editor Version 5.00\n\n" + body, "scene.reg");
        ASSERT_FALSE(error) << error->message();
    }
    void start() { ASSERT_EQ(scene->loadDriver("VOK", DriverEntry), STATUS_SUCCESS); }

    // The Bindings on bindingList, in list order.
    static std::vector<Binding*> bindings()
    {
        // The lock covers the walk alone. The returned pointers are not references, so they are
        // good for as long as the bindings themselves stay up.
        std::vector<Binding*> out;
        List* list = DrvContext->bindingList;
        WinLockAcquire(&list->lock);
        PVOID e = nullptr;
        for (ListFirst(&e, list); e != nullptr; ListNext(&e, list, e, ListForward)) out.push_back((Binding*)e);
        WinLockRelease(&list->lock);
        return out;
    }
    // The final status of VOK's bind of `adapter`.
    static NDIS_STATUS bindStatus(const std::string& adapter)
    {
        // PENDING is also the answer when no record matches. With several binds of the same
        // adapter the last record wins, since the loop doesn't stop at the first.
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        for (const auto& record : platform::ndis::bindRecords())
            if (record.protocol == "VOK" && record.adapter == adapter) status = record.status;
        return status;
    }
    static Binding* bindingFor(const std::string& lowerName)
    {
        // Compares the lower adapter's name, not the virtual one that protocols bind to. Null
        // means no such binding, so callers check it before use.
        for (Binding* b : bindings())
            if (std::string(b->lowerNameNarrow) == lowerName) return b;
        return nullptr;
    }
};

}  // namespace vok_test
