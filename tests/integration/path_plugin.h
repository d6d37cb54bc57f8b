// Plugin records for the packet-path scenes: a registration on pluginList
// whose send, send-complete, receive and release callbacks record every
// call and answer a scripted verdict, attached to AllTraffic; packets it
// makes come from the SystemHandle's pools (charged to the plugin's record).
#pragma once
#include <gtest/gtest.h>
#include <vok/plugin.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api_packet.h"
#include "context.h"
#include "frames.h"
#include "filter.h"
#include "list.h"
#include "packet_path.h"
#include "tags.h"

namespace vok_test {

enum class CallKind { Send, SendComplete, Receive, Release };

// The packet is the pointer the callback was given on entry. For Send and Receive it is read
// before the hook runs, so a replacement made by the hook does not show here.
struct PathCall {
    int plugin;
    CallKind kind;
    PNDIS_PACKET packet;
};

class PathPlugin;

// Every call, in order, over all path plugins.
struct PathLog {
    // Guards both vectors. It is not recursive and is released before any hook runs, so a hook may
    // read the log or make packets freely.
    std::mutex lock;
    std::vector<PathCall> calls;
    // A cookie is an index into this vector, so slots are nulled but not erased. Removing one
    // would shift every later id.
    std::vector<PathPlugin*> plugins;  // by cookie
    void add(const PathCall& c)
    {
        std::lock_guard guard(lock);
        calls.push_back(c);
    }
    // Returns plugin ids in call order, repeats included, so a test can compare both who was
    // called and in which order.
    std::vector<int> of(CallKind kind)
    {
        std::lock_guard guard(lock);
        std::vector<int> out;
        for (const PathCall& c : calls)
            if (c.kind == kind) out.push_back(c.plugin);
        return out;
    }
    // Drops the calls only. The plugin slots stay, because live attachments still carry their
    // index as cookie.
    void clear()
    {
        std::lock_guard guard(lock);
        calls.clear();
    }
};
// An inline function's static is one object for the whole program, so the log and the ids in it
// carry on from test to test.
inline PathLog& pathLog()
{
    static PathLog log;
    return log;
}

class PathPlugin {
public:
    // What a send or receive callback does; the default passes.
    struct SendArgs {
        PNDIS_BUFFER* header;
        PNDIS_PACKET* packet;
    };
    struct ReceiveArgs {
        PNDIS_BUFFER* header;
        PNDIS_BUFFER* data;
        PNDIS_PACKET* packet;
        PULONG dataLength;
    };
    // An empty hook means StatusPass. Hooks are assigned after the constructor has attached the
    // plugin and no lock guards them, so set them while no traffic runs.
    std::function<StatusCode(PathPlugin&, SendArgs&)> onSend;
    std::function<StatusCode(PathPlugin&, ReceiveArgs&)> onReceive;
    std::function<void(PathPlugin&, PNDIS_PACKET)> onSendComplete;
    std::function<void(PathPlugin&, PNDIS_PACKET)> onRelease;

    // Attached to `filter`, AllTraffic when null (POST_SCAN ranks last).
    explicit PathPlugin(ULONG flags = 0, FilterContext* filter = nullptr)
    {
        static const char16_t text[] = u"pathplug";
        nameText_ = text;
        // The lengths are in bytes: 8 characters of 2 bytes give 16.
        name_.Length = name_.MaximumLength = static_cast<USHORT>(nameText_.size() * 2);
        name_.Buffer = reinterpret_cast<PWSTR>(nameText_.data());
        characteristics_.version = PluginInterfaceVersion;
        characteristics_.flags = flags;
        characteristics_.callbacks[CallbackFilterSend] = reinterpret_cast<PVOID>(&Send);
        characteristics_.callbacks[CallbackFilterSendComplete] = reinterpret_cast<PVOID>(&SendComplete);
        characteristics_.callbacks[CallbackFilterReceive] = reinterpret_cast<PVOID>(&Receive);
        characteristics_.callbacks[CallbackFilterRelease] = reinterpret_cast<PVOID>(&Release);
        registration_.tag = TagPlugin;
        registration_.name = &name_;
        registration_.characteristics = &characteristics_;
        registration_.packetPool = DrvContext->systemHandle->packetPool;
        registration_.bufferPool = DrvContext->systemHandle->bufferPool;
        {
            // Taking the id and filling the slot under one lock keeps two plugins from getting the
            // same cookie.
            std::lock_guard guard(pathLog().lock);
            id_ = static_cast<int>(pathLog().plugins.size());
            pathLog().plugins.push_back(this);
        }
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListInsertTail(list, &registration_);
        WinLockRelease(&list->lock);
        if (filter == nullptr) filter = static_cast<FilterContext*>(DrvContext->allTrafficFilter);
        // Attaching comes last because callbacks may arrive from here on, and they find this
        // object through the slot filled above.
        EXPECT_EQ(FiltAttach(filter, &registration_, &attachment_, static_cast<ULONG>(id_)), StatusSuccess);
    }
    // Undoes the constructor in reverse: detach, leave the list, then empty the slot. It uses
    // DrvContext, so the plugin must go before the driver is torn down.
    ~PathPlugin()
    {
        if (attachment_ != nullptr) FiltDetach(attachment_);
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListRemove(list, &registration_);
        WinLockRelease(&list->lock);
        std::lock_guard guard(pathLog().lock);
        pathLog().plugins[id_] = nullptr;
    }
    // The plugin list and the slot hold addresses inside this object, and the record points at its
    // own members, so it must not be copied.
    PathPlugin(const PathPlugin&) = delete;
    PathPlugin& operator=(const PathPlugin&) = delete;

    int id() const { return id_; }
    PluginRegistration* get() { return &registration_; }
    PNDIS_PACKET lastHeld = nullptr;  // the packet of the last hold

    // A packet of this plugin holding a copy of `bytes`.
    PNDIS_PACKET makePacket(const std::vector<UCHAR>& bytes)
    {
        PNDIS_PACKET p = nullptr;
        EXPECT_EQ(ApiAllocatePacket(&registration_, static_cast<ULONG>(bytes.size()), &p), StatusSuccess);
        if (p != nullptr && !bytes.empty())
            ApiWritePacketData(&registration_, p, 0, static_cast<ULONG>(bytes.size()), const_cast<UCHAR*>(bytes.data()),
                               0);
        return p;
    }
    void freePacket(PNDIS_PACKET p) { EXPECT_EQ(ApiFreePacket(&registration_, p, ApiModeCopy), StatusSuccess); }

private:
    // Null for an unknown cookie or a destroyed plugin; the callbacks then still log the call, and
    // Send and Receive pass.
    static PathPlugin* of(ULONG cookie)
    {
        std::lock_guard guard(pathLog().lock);
        return cookie < pathLog().plugins.size() ? pathLog().plugins[cookie] : nullptr;
    }
    static StatusCode VOK_STDCALL Send(ULONG cookie, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER* header,
                                       PNDIS_PACKET* packet)
    {
        PathPlugin* me = of(cookie);
        // Logged before the hook, so a hook that faults still leaves its entry.
        pathLog().add({static_cast<int>(cookie), CallKind::Send, *packet});
        if (me == nullptr || !me->onSend) return StatusPass;
        SendArgs args{header, packet};
        const StatusCode verdict = me->onSend(*me, args);
        // Read after the hook, so if the hook swapped the packet and then held it, this is the
        // swapped one.
        if (verdict == StatusPending) me->lastHeld = *packet;
        return verdict;
    }
    static void VOK_STDCALL SendComplete(ULONG cookie, PVOID, FilterContext*, ULONG, PNDIS_PACKET packet)
    {
        PathPlugin* me = of(cookie);
        pathLog().add({static_cast<int>(cookie), CallKind::SendComplete, packet});
        if (me != nullptr && me->onSendComplete) me->onSendComplete(*me, packet);
    }
    static StatusCode VOK_STDCALL Receive(ULONG cookie, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER* header,
                                          PNDIS_BUFFER* data, PNDIS_PACKET* packet, PULONG dataLength)
    {
        PathPlugin* me = of(cookie);
        pathLog().add({static_cast<int>(cookie), CallKind::Receive, *packet});
        if (me == nullptr || !me->onReceive) return StatusPass;
        ReceiveArgs args{header, data, packet, dataLength};
        return me->onReceive(*me, args);
    }
    static void VOK_STDCALL Release(ULONG cookie, PVOID, FilterContext*, ULONG, PNDIS_PACKET packet)
    {
        PathPlugin* me = of(cookie);
        pathLog().add({static_cast<int>(cookie), CallKind::Release, packet});
        if (me != nullptr && me->onRelease) me->onRelease(*me, packet);
    }

    std::u16string nameText_;
    UNICODE_STRING name_{};
    PluginCharacteristics characteristics_{};
    PluginRegistration registration_{};
    FilterAttachment* attachment_ = nullptr;
    int id_ = 0;
};

// What ApiResumePacket does for a held send packet, until it exists: marks
// the verdict and re-enters the walk through the packet's walk origin.
inline NDIS_STATUS resumeHeld(PNDIS_PACKET held, ULONG decided)
{
    PacketContext* c = PktContext(held);
    c->packetFlags |= PacketFlagResumed | decided;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The walk may free the packet, so neither `held` nor `c` is touched after this call.
    const NDIS_STATUS status = MacSendThroughFilters(c->walkOrigin, held);
    KeLowerIrql(old);
    return status;
}

}  // namespace vok_test
