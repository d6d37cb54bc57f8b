// NDIS WAN traffic: frames sent by link from protocols to WAN miniports and
// their completions, and frames WAN miniports indicate on a link.
//
// Accounting, as for other sends: a WAN packet at a miniport is recorded
// with the open it was sent on until it is completed, a completion of a
// packet not recorded (completed twice, or never pending) is reported, and
// the open counts it among its sends at the miniport, so a close waits for
// it and a packet never completed shows among the outstanding objects.
// The bind lock is never held while a driver's code runs; these calls hold
// only their thread's stripe of it.
#include "callout.h"
#include "internal.h"
#include "ndis_bind_internal.h"

#include <nt/ndis_wan.h>
#include <platform/verifier.h>

#include <map>
#include <mutex>
#include <vector>

using platform::detail::BindReader;
using platform::detail::CallOut;
using platform::detail::NdisAdapter;
using platform::detail::NdisOpen;
using platform::detail::bindState;
using platform::detail::liveAdapter;
using platform::detail::callableOpen;
using platform::detail::liveOpen;
using platform::ndis::AdapterState;
using platform::ndis::OpenState;

// ndis_wan_i386.S: the calls of the WAN forms of shared handler slots.
extern "C" NDIS_STATUS PlatformCallWanReceive(WAN_RECEIVE_HANDLER handler, NDIS_HANDLE link, PUCHAR frame,
                                              ULONG size);
extern "C" ULONG PlatformCallStdcall3(const void* routine, ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);

namespace {

struct WanState {
    std::mutex lock;
    // By packet and the miniport it is at: an intermediate driver passes a
    // protocol's WAN packet on below as it is.
    std::map<std::pair<PNDIS_WAN_PACKET, NdisAdapter*>, NdisOpen*> pending;  // guarded by lock
};

WanState& wan()
{
    static WanState* state = new WanState;
    return *state;
}

// A WAN send of `o` is no longer at the miniport.
void sendEnded(NdisOpen* o) { platform::detail::openWorkEnded(o, &NdisOpen::pendingSends); }

// One protocol bound to the indicating WAN miniport.
struct WanTarget {
    NdisOpen* open;
    WAN_RECEIVE_HANDLER receive;
    RECEIVE_COMPLETE_HANDLER receiveComplete;
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
};

// The open bindings of the adapter, each counted active until
// releaseTargets. Null (reported) when the handle is not a live adapter.
NdisAdapter* wanTargets(NDIS_HANDLE handle, const char* routine, std::vector<WanTarget>* targets)
{
    if (!platform::detail::requireIrqlAtMost(routine, DISPATCH_LEVEL)) return nullptr;
    BindReader reader;
    NdisAdapter* a = liveAdapter(handle);
    if (a == nullptr) {
        platform::verifier::report(routine, "the handle is not a live adapter");
        return nullptr;
    }
    for (NdisOpen* o : a->opens) {
        if (o->state != OpenState::Open) continue;
        o->activeCalls.add(reader.stripe(), 1);
        targets->push_back({o, o->chars.Ndis30Chars.WanReceiveHandler, o->chars.Ndis30Chars.ReceiveCompleteHandler,
                            o->bindingContext, o->protocolDriver});
    }
    a->activeCalls.add(reader.stripe(), 1);
    return a;
}

void releaseTargets(NdisAdapter* a, const std::vector<WanTarget>& targets)
{
    BindReader reader;
    for (const WanTarget& t : targets) t.open->activeCalls.add(reader.stripe(), -1);
    a->activeCalls.add(reader.stripe(), -1);
}

}  // namespace

extern "C" void NTAPI NdisWanSend(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, NDIS_HANDLE linkHandle,
                                  PNDIS_WAN_PACKET packet)
{
    *status = NDIS_STATUS_FAILURE;
    if (!platform::detail::requireIrqlAtMost("NdisWanSend", DISPATCH_LEVEL)) return;
    NdisOpen* o;
    NdisAdapter* a;
    WM_SEND_HANDLER handler;
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
    {
        BindReader reader;
        o = callableOpen(bindingHandle, "NdisWanSend", status);
        if (o == nullptr) return;
        a = o->adapter;
        if (a->medium != NdisMediumWan || a->chars.Ndis30Chars.WanSendHandler == nullptr) {
            *status = NDIS_STATUS_NOT_SUPPORTED;
            return;
        }
        handler = a->chars.Ndis30Chars.WanSendHandler;
        context = a->context;
        driver = a->driver;
        o->pendingSends.add(reader.stripe(), 1);
    }
    {
        std::lock_guard guard(wan().lock);
        if (!wan().pending.try_emplace({packet, a}, o).second) {
            platform::verifier::report("NdisWanSend", "the WAN packet is still pending at a miniport");
            sendEnded(o);
            return;
        }
    }
    NDIS_STATUS answer;
    {
        CallOut call("MiniportWanSend", driver, DISPATCH_LEVEL);
        answer = static_cast<NDIS_STATUS>(PlatformCallStdcall3(reinterpret_cast<const void*>(handler),
                                                               reinterpret_cast<ULONG_PTR>(context),
                                                               reinterpret_cast<ULONG_PTR>(linkHandle),
                                                               reinterpret_cast<ULONG_PTR>(packet)));
    }
    *status = answer;
    if (answer == NDIS_STATUS_PENDING) return;
    bool recorded;
    {
        std::lock_guard guard(wan().lock);
        recorded = wan().pending.erase({packet, a}) != 0;
    }
    if (!recorded) {
        platform::verifier::report("NdisMWanSendComplete", "completed a WAN send its handler did not answer pending");
        return;
    }
    sendEnded(o);
}

extern "C" void NTAPI NdisMWanSendComplete(NDIS_HANDLE handle, PNDIS_WAN_PACKET packet, NDIS_STATUS status)
{
    if (!platform::detail::requireIrqlAtMost("NdisMWanSendComplete", DISPATCH_LEVEL)) return;
    {
        BindReader reader;
        if (liveAdapter(handle) == nullptr) {
            platform::verifier::report("NdisMWanSendComplete", "the handle is not a live adapter");
            return;
        }
    }
    NdisOpen* o = nullptr;
    {
        std::lock_guard guard(wan().lock);
        auto it = wan().pending.find({packet, static_cast<NdisAdapter*>(handle)});
        if (it != wan().pending.end()) {
            o = it->second;
            wan().pending.erase(it);
        }
    }
    if (o == nullptr) {
        platform::verifier::report("NdisMWanSendComplete",
                                   "the WAN packet is not pending at the adapter (completed twice?)");
        return;
    }
    WAN_SEND_COMPLETE_HANDLER handler;
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
    {
        BindReader reader;
        if (liveOpen(o) == nullptr) {
            platform::verifier::report("NdisMWanSendComplete", "the binding the packet was sent on is closed");
            return;
        }
        o->activeCalls.add(reader.stripe(), 1);
        handler = o->chars.Ndis30Chars.WanSendCompleteHandler;
        context = o->bindingContext;
        driver = o->protocolDriver;
    }
    if (handler == nullptr) {
        platform::verifier::report("NdisWanSend", "a pending WAN send for a protocol without a completion handler");
    } else {
        CallOut call("ProtocolWanSendComplete", driver, DISPATCH_LEVEL);
        PlatformCallStdcall3(reinterpret_cast<const void*>(handler), reinterpret_cast<ULONG_PTR>(context),
                             reinterpret_cast<ULONG_PTR>(packet), static_cast<ULONG_PTR>(status));
    }
    // The send still counts while the call is taken off, so the open stays.
    platform::detail::openWorkEnded(o, &NdisOpen::activeCalls);
    sendEnded(o);
}

extern "C" void NTAPI NdisMWanIndicateReceive(PNDIS_STATUS status, NDIS_HANDLE handle, NDIS_HANDLE linkContext,
                                              PUCHAR buffer, UINT size)
{
    *status = NDIS_STATUS_FAILURE;
    std::vector<WanTarget> targets;
    NdisAdapter* a = wanTargets(handle, "NdisMWanIndicateReceive", &targets);
    if (a == nullptr) return;
    for (const WanTarget& t : targets) {
        if (t.receive == nullptr) continue;
        CallOut call("ProtocolWanReceive", t.driver, DISPATCH_LEVEL);
        *status = PlatformCallWanReceive(t.receive, linkContext, buffer, size);
    }
    releaseTargets(a, targets);
}

extern "C" void NTAPI NdisMWanIndicateReceiveComplete(NDIS_HANDLE handle, NDIS_HANDLE)
{
    std::vector<WanTarget> targets;
    NdisAdapter* a = wanTargets(handle, "NdisMWanIndicateReceiveComplete", &targets);
    if (a == nullptr) return;
    for (const WanTarget& t : targets) {
        if (t.receiveComplete == nullptr) continue;
        CallOut call("ProtocolReceiveComplete", t.driver, DISPATCH_LEVEL);
        t.receiveComplete(t.context);
    }
    releaseTargets(a, targets);
}
