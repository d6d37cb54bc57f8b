// NDIS binding, traffic of data: sends from protocols to miniports and their
// completions, receive indications from miniports to the protocols bound to
// them (as packets or as header plus lookahead), transfer-data requests on
// lookahead indications, and the return of indicated packets.
//
// Accounting, as the driver verifier keeps it:
//   - a sent packet carries, in the first word of its WrapperReserved area,
//     the open it was sent on until it is completed; a completion of a
//     packet without that mark (completed twice, or never pending) is
//     reported, and each open counts the packets still at the miniport, so a
//     packet never completed shows among the outstanding objects;
//   - an indicated packet (other than one marked NDIS_STATUS_RESOURCES)
//     carries, in the second word of its WrapperReserved area, a mark while
//     the indication runs and while any protocol keeps it: the references
//     the protocols keep, plus kIndicating while the indication runs. The
//     indication itself holds the packet, so a protocol that returns it from
//     inside its receive handler and answers that it keeps it is sound; a
//     packet indicated again before it was returned, a return of a packet
//     nobody holds and a return beyond what the protocols kept are reported.
//     A packet still kept when its indication ends is also filed, with the
//     adapter to give it back to, so that the last return finds the adapter
//     and a packet never returned stays among the outstanding objects;
//   - a transfer a miniport pends is recorded until NdisMTransferDataComplete.
// The bind lock and the traffic lock are never held while a driver's code
// runs, and the traffic lock is never taken with the bind lock held. Sends,
// completions, indications and transfers hold only their thread's stripe of
// the bind lock (BindReader), so that threads sending and receiving on
// different bindings do not meet on it.
#include "callout.h"
#include "internal.h"
#include "io_internal.h"
#include "address_table.h"
#include "ndis_bind_internal.h"
#include <platform/short_lock.h>

#include <nt/ndis_bind.h>
#include <platform/verifier.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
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
using platform::detail::toUtf8;
using platform::ndis::AdapterState;
using platform::ndis::OpenState;

namespace {

// ---- Marks and records ---------------------------------------------------------

// The open a packet was sent on, while it is at the miniport.
std::atomic_ref<PVOID> sendMark(PNDIS_PACKET packet)
{
    return std::atomic_ref<PVOID>(*reinterpret_cast<PVOID*>(packet->WrapperReserved));
}

// Marks a packet as sent on `o`; false when it is still pending at a
// miniport. Until the miniport has the packet nothing else writes the mark,
// so Release builds test and set it with a plain load and store; checked
// builds use one compare-exchange, which also tells apart two sends of the
// packet at once.
bool markSent(PNDIS_PACKET packet, NdisOpen* o)
{
#if defined(VOK_CHECKED)
    PVOID expected = nullptr;
    return sendMark(packet).compare_exchange_strong(expected, o);
#else
    if (sendMark(packet).load(std::memory_order_relaxed) != nullptr) return false;
    sendMark(packet).store(o, std::memory_order_relaxed);
    return true;
#endif
}

// Takes the sent mark off a packet the miniport is done with; answers the
// open it named (null: the packet was not pending). Only the completion of
// the send (its answer or NdisMSendComplete) takes it off, so Release
// builds read and clear it with a plain load and store; checked builds use
// one exchange, which also tells apart two completions of the packet at
// once.
NdisOpen* takeSentMark(PNDIS_PACKET packet)
{
#if defined(VOK_CHECKED)
    return static_cast<NdisOpen*>(sendMark(packet).exchange(nullptr));
#else
    auto* o = static_cast<NdisOpen*>(sendMark(packet).load(std::memory_order_relaxed));
    if (o != nullptr) sendMark(packet).store(nullptr, std::memory_order_relaxed);
    return o;
#endif
}

// The held mark of an indicated packet: 0 while nobody holds it; otherwise
// the references protocols keep, plus kIndicating while its indication runs
// (the references may then fall below 0: protocols returning it early).
constexpr LONG kIndicating = 1 << 30;
std::atomic_ref<LONG> heldMark(PNDIS_PACKET packet)
{
    return std::atomic_ref<LONG>(*reinterpret_cast<LONG*>(packet->WrapperReservedEx));
}

struct TrafficState {
    platform::ShortLock lock;
    // Packets still kept after their indication, with the adapter to give
    // them back to.
    platform::detail::AddressTable<PNDIS_PACKET, NdisAdapter*> kept;  // guarded by lock
    // By packet and the adapter it is pending at: an intermediate driver
    // forwards a protocol's transfer below with the same packet.
    std::map<std::pair<PNDIS_PACKET, NdisAdapter*>, NdisOpen*> transfers;  // guarded by lock
};

TrafficState& traffic()
{
    static TrafficState* state = new TrafficState;
    return *state;
}

// An indication made to a protocol without a ReceivePacketHandler: the
// receive context NDIS hands it, so that transfer-data requests and
// NdisGetReceivedPacket are served from the packet.
struct PacketIndication {
    PNDIS_PACKET packet;
    UINT headerSize;
    NdisOpen* open;
};
thread_local std::vector<PacketIndication*> activeIndications;

PacketIndication* packetIndication(NDIS_HANDLE context)
{
    for (PacketIndication* i : activeIndications)
        if (i == context) return i;
    return nullptr;
}

// One protocol to call on behalf of an adapter, with the handlers the call
// needs copied out of the open under the bind lock.
struct Target {
    NdisOpen* open;
    RECEIVE_PACKET_HANDLER receivePacket;
    RECEIVE_HANDLER receive;
    RECEIVE_COMPLETE_HANDLER receiveComplete;
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
    bool lookahead = false;  // a packet went to it as a lookahead: it gets a receive-complete
};

// The miniport's return handler, copied out with the targets: the adapter
// stays while the indication counts as active on it.
struct ReturnTarget {
    W_RETURN_PACKET_HANDLER handler = nullptr;
    NDIS_HANDLE context = nullptr;
    PDRIVER_OBJECT driver = nullptr;
};

// The targets of one indication, in a list kept per thread and nesting
// depth (an intermediate driver indicates up from inside the indication to
// it), so that indications allocate nothing once the lists have grown.
class TargetList {
public:
    TargetList()
    {
        Lists& l = lists();
        if (l.depth == l.byDepth.size()) l.byDepth.push_back(std::make_unique<std::vector<Target>>());
        list_ = l.byDepth[l.depth++].get();
    }
    ~TargetList()
    {
        list_->clear();
        --lists().depth;
    }
    TargetList(const TargetList&) = delete;
    TargetList& operator=(const TargetList&) = delete;
    std::vector<Target>& get() { return *list_; }

private:
    struct Lists {
        std::vector<std::unique_ptr<std::vector<Target>>> byDepth;  // each list stays where it is as this grows
        std::size_t depth = 0;
    };
    static Lists& lists()
    {
        thread_local Lists lists;
        return lists;
    }
    std::vector<Target>* list_;
};

// The open bindings of the indicating adapter, each counted active until
// releaseTargets. Null adapter (reported) when the handle is not live.
// With `giveBack`, the adapter's return handler as well.
NdisAdapter* indicationTargets(NDIS_HANDLE handle, const char* routine, std::vector<Target>* targets,
                               ReturnTarget* giveBack = nullptr)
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
        targets->push_back({o, o->chars.ReceivePacketHandler, o->chars.Ndis30Chars.ReceiveHandler,
                            o->chars.Ndis30Chars.ReceiveCompleteHandler, o->bindingContext, o->protocolDriver});
    }
    a->activeCalls.add(reader.stripe(), 1);
    if (giveBack != nullptr) *giveBack = {a->chars.ReturnPacketHandler, a->context, a->driver};
    return a;
}

// The targets' opens and the adapter are live until their counts fall:
// every close and halt waits for them.
void releaseTargets(NdisAdapter* a, const std::vector<Target>& targets)
{
    BindReader reader;
    for (const Target& t : targets) t.open->activeCalls.add(reader.stripe(), -1);
    a->activeCalls.add(reader.stripe(), -1);
}

// The bytes of a packet as one run.
std::vector<UCHAR> packetBytes(PNDIS_PACKET packet)
{
    std::vector<UCHAR> out;
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) {
        const auto* p = static_cast<const UCHAR*>(MmGetSystemAddressForMdl(b));
        out.insert(out.end(), p, p + b->ByteCount);
    }
    return out;
}

// Copies `length` bytes from `source` into the packet's buffers from its
// start; answers the bytes copied.
UINT copyIntoPacket(PNDIS_PACKET packet, const UCHAR* source, UINT length)
{
    UINT done = 0;
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr && done < length; b = b->Next) {
        const UINT n = std::min<UINT>(b->ByteCount, length - done);
        std::memcpy(MmGetSystemAddressForMdl(b), source + done, n);
        done += n;
    }
    return done;
}

// Calls the miniport's return handler for a packet no protocol holds any
// more.
void callReturnHandler(const ReturnTarget& target, PNDIS_PACKET packet)
{
    if (target.handler == nullptr) {
        platform::verifier::report("NdisMIndicateReceivePacket",
                                   "a packet indicated without NDIS_STATUS_RESOURCES by a miniport without a "
                                   "return handler");
        return;
    }
    CallOut call("MiniportReturnPacket", target.driver, DISPATCH_LEVEL);
    target.handler(target.context, packet);
}

// The same, outside the adapter's indication.
void returnToMiniport(NdisAdapter* a, PNDIS_PACKET packet)
{
    ReturnTarget target;
    {
        BindReader reader;
        if (liveAdapter(a) == nullptr) {
            platform::verifier::report("NdisReturnPackets", "the packet's adapter is gone");
            return;
        }
        target = {a->chars.ReturnPacketHandler, a->context, a->driver};
    }
    callReturnHandler(target, packet);
}

}  // namespace

// ---- Sends ------------------------------------------------------------------------

namespace {

void deliverSendComplete(NdisOpen* o, PNDIS_PACKET packet, NDIS_STATUS status)
{
    SEND_COMPLETE_HANDLER handler;
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
    {
        BindReader reader;
        if (liveOpen(o) == nullptr) {
            platform::verifier::report("NdisMSendComplete", "the binding the packet was sent on is closed");
            return;
        }
        // A close waiting for the send finishes when the call ends (below).
        o->pendingSends.add(reader.stripe(), -1);
        o->activeCalls.add(reader.stripe(), 1);
        handler = o->chars.Ndis30Chars.SendCompleteHandler;
        context = o->bindingContext;
        driver = o->protocolDriver;
    }
    if (handler == nullptr) {
        platform::verifier::report("NdisSend", "a pending send for a protocol without a completion handler");
    } else {
        CallOut call("ProtocolSendComplete", driver, DISPATCH_LEVEL);
        handler(context, packet, status);
    }
    platform::detail::openWorkEnded(o, &NdisOpen::activeCalls);
}

// A send of `o` is no longer at the miniport.
void sendEnded(NdisOpen* o) { platform::detail::openWorkEnded(o, &NdisOpen::pendingSends); }

// Where a send goes: the open it is made on and the miniport's handlers,
// copied out under the bind lock.
struct SendTarget {
    NdisOpen* open;
    W_SEND_HANDLER send;
    W_SEND_PACKETS_HANDLER sendPackets;
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
};

// Hands one packet to the miniport; answers what the miniport answered.
// An answer other than pending ends the packet's count among the open's
// pending sends when `EndNow`; otherwise the packet still counts, for the
// caller to hand to deliverSendComplete (which keeps the open until the
// protocol has heard).
template <bool EndNow>
NDIS_STATUS sendOne(const SendTarget& target, PNDIS_PACKET packet)
{
    NdisOpen* o = target.open;
    if (!markSent(packet, o)) {
        platform::verifier::report("NdisSend", "the packet is still pending at a miniport");
        if constexpr (EndNow) sendEnded(o);
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS answer;
    {
        CallOut call("MiniportSend", target.driver, DISPATCH_LEVEL);
        if (target.send != nullptr) {
            answer = target.send(target.context, packet, packet->Private.Flags);
        } else {
            NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_PENDING);
            PNDIS_PACKET array[1] = {packet};
            target.sendPackets(target.context, array, 1);
            answer = NDIS_GET_PACKET_STATUS(packet);
        }
    }
    if (answer == NDIS_STATUS_PENDING) return answer;
    if (takeSentMark(packet) != o) {
        platform::verifier::report("NdisMSendComplete", "completed a send its handler did not answer pending");
        if constexpr (!EndNow) {
            // The completion took the packet's count off already.
            BindReader reader;
            o->pendingSends.add(reader.stripe(), 1);
        }
        return answer;
    }
    if constexpr (EndNow) sendEnded(o);
    return answer;
}

// The open and the miniport's handlers for a send; counts the packets as
// pending. False (with *status set) when nothing can be sent.
bool sendTarget(NDIS_HANDLE bindingHandle, UINT count, const char* routine, SendTarget* target, NDIS_STATUS* status)
{
    *status = NDIS_STATUS_FAILURE;
    if (!platform::detail::requireIrqlAtMost(routine, DISPATCH_LEVEL)) return false;
    BindReader reader;
    NdisOpen* o = callableOpen(bindingHandle, routine, status);
    if (o == nullptr) return false;
    NdisAdapter* a = o->adapter;
    if (a->chars.Ndis30Chars.SendHandler == nullptr && a->chars.SendPacketsHandler == nullptr) {
        *status = NDIS_STATUS_NOT_SUPPORTED;
        return false;
    }
    o->pendingSends.add(reader.stripe(), static_cast<int>(count));
    *target = {o, a->chars.Ndis30Chars.SendHandler, a->chars.SendPacketsHandler, a->context, a->driver};
    return true;
}

}  // namespace

extern "C" void NTAPI NdisSend(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, PNDIS_PACKET packet)
{
    SendTarget target;
    if (!sendTarget(bindingHandle, 1, "NdisSend", &target, status)) return;
    *status = sendOne<true>(target, packet);
}

extern "C" void NTAPI NdisSendPackets(NDIS_HANDLE bindingHandle, PPNDIS_PACKET packets, UINT count)
{
    SendTarget target;
    NDIS_STATUS status;
    if (!sendTarget(bindingHandle, count, "NdisSendPackets", &target, &status)) {
        // Every packet still completes through the protocol's handler.
        for (UINT i = 0; i < count; ++i) {
            platform::detail::callUnlocked(
                bindState().lock, "ProtocolSendComplete", DISPATCH_LEVEL,
                [&] {
                    NdisOpen* open = liveOpen(bindingHandle);
                    return open == nullptr ? platform::detail::CallTarget{SEND_COMPLETE_HANDLER(nullptr), nullptr,
                                                                          PDRIVER_OBJECT(nullptr)}
                                           : platform::detail::CallTarget{open->chars.Ndis30Chars.SendCompleteHandler,
                                                                          open->bindingContext, open->protocolDriver};
                },
                [&](const auto& t) { t.handler(t.context, packets[i], status); });
        }
        return;
    }
    for (UINT i = 0; i < count; ++i) {
        const NDIS_STATUS answer = sendOne<false>(target, packets[i]);
        if (answer == NDIS_STATUS_PENDING) continue;
        // Completed at once: the protocol hears of it through its handler,
        // which ends the packet's count.
        deliverSendComplete(target.open, packets[i], answer);
    }
}

extern "C" void NTAPI NdisMSendComplete(NDIS_HANDLE handle, PNDIS_PACKET packet, NDIS_STATUS status)
{
    if (!platform::detail::requireIrqlAtMost("NdisMSendComplete", DISPATCH_LEVEL)) return;
    {
        BindReader reader;
        if (liveAdapter(handle) == nullptr) {
            platform::verifier::report("NdisMSendComplete", "the handle is not a live adapter");
            return;
        }
    }
    NdisOpen* o = takeSentMark(packet);
    if (o == nullptr) {
        platform::verifier::report("NdisMSendComplete", "the packet is not pending at the adapter (completed twice?)");
        return;
    }
    deliverSendComplete(o, packet, status);
}

// ---- Packet indications --------------------------------------------------------

namespace {

// One packet to one protocol without a ReceivePacketHandler: header plus
// the whole rest of the frame as lookahead.
void indicateAsLookahead(const Target& t, PNDIS_PACKET packet)
{
    const std::vector<UCHAR> frame = packetBytes(packet);
    UINT headerSize = NDIS_GET_PACKET_HEADER_SIZE(packet);
    if (headerSize > frame.size()) headerSize = static_cast<UINT>(frame.size());
    PacketIndication indication{packet, headerSize, t.open};
    activeIndications.push_back(&indication);
    const UINT rest = static_cast<UINT>(frame.size()) - headerSize;
    t.receive(t.context, &indication, const_cast<UCHAR*>(frame.data()), headerSize,
                                       const_cast<UCHAR*>(frame.data()) + headerSize, rest, rest);
    activeIndications.pop_back();
}

}  // namespace

namespace {

// Marks a packet as indicated; false (reported) when it still is, or is
// still kept from an earlier indication.
bool beginIndication(PNDIS_PACKET packet)
{
    std::atomic_ref<LONG> mark = heldMark(packet);
#if defined(VOK_CHECKED)
    // Also tells apart two indications of the packet at once.
    LONG expected = 0;
    const bool fresh = mark.compare_exchange_strong(expected, kIndicating, std::memory_order_relaxed);
#else
    // The packet is the miniport's: nothing else writes the mark until the
    // indication hands the packet to a protocol.
    const bool fresh = mark.load(std::memory_order_relaxed) == 0;
    if (fresh) mark.store(kIndicating, std::memory_order_relaxed);
#endif
    if (!fresh) {
        platform::verifier::report("NdisMIndicateReceivePacket",
                                   "the packet is indicated again before it was returned");
    }
    return fresh;
}

// Ends the indication of a packet the protocols answered `kept` references
// for; answers whether it goes back to the miniport now. A packet still kept
// is filed first, so that a return on another thread that takes the last
// reference the moment the mark says so finds its adapter.
bool endIndication(PNDIS_PACKET packet, int kept, NdisAdapter* a)
{
    TrafficState& t = traffic();
#if !defined(VOK_CHECKED)
    // Every reference the protocols kept was returned before the indication
    // ended (an intermediate driver that gives the packet back from inside
    // the indication, as its own indication above returns), or nobody kept
    // one: nobody holds the packet, so nobody else writes the mark, and the
    // usual cases take no locked instruction and file nothing. (Checked
    // builds take the count in one step, which also catches a stray return
    // on another thread at this very moment.) The load acquires: a protocol
    // that returned the packet on another thread (its compare-exchange
    // releases) is done with it before the miniport has it back.
    if (heldMark(packet).load(std::memory_order_acquire) == kIndicating - kept) {
        heldMark(packet).store(0, std::memory_order_relaxed);
        return true;
    }
#endif
    if (kept > 0) {
        std::lock_guard guard(t.lock);
        if (NdisAdapter** filed = t.kept.find(packet)) {
            *filed = a;
        } else {
            t.kept.insert(packet, a);
        }
    }
    const LONG change = kept - kIndicating;
    const LONG left = heldMark(packet).fetch_add(change, std::memory_order_acq_rel) + change;
    if (left > 0) return false;
    if (left < 0) {
        platform::verifier::report("NdisReturnPackets",
                                   "a protocol returned a packet it did not keep (answered 0 after returning it)");
        heldMark(packet).store(0, std::memory_order_relaxed);
    }
    if (kept > 0) {
        std::lock_guard guard(t.lock);
        t.kept.erase(packet);
    }
    return true;
}

}  // namespace

extern "C" void NTAPI NdisMIndicateReceivePacket(NDIS_HANDLE handle, PPNDIS_PACKET packets, UINT count)
{
    TargetList list;
    std::vector<Target>& targets = list.get();
    ReturnTarget giveBackTo;
    NdisAdapter* a = indicationTargets(handle, "NdisMIndicateReceivePacket", &targets, &giveBackTo);
    if (a == nullptr) return;
    for (UINT i = 0; i < count; ++i) {
        PNDIS_PACKET packet = packets[i];
        const bool resources = NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_RESOURCES;
        if (!resources && !beginIndication(packet)) continue;
        int kept = 0;
        for (Target& t : targets) {
            CallOut call(t.receivePacket != nullptr ? "ProtocolReceivePacket" : "ProtocolReceive", t.driver,
                         DISPATCH_LEVEL);
            if (t.receivePacket != nullptr) {
                const INT answer = t.receivePacket(t.context, packet);
                if (answer < 0) {
                    platform::verifier::report("ProtocolReceivePacket", "answered a negative count");
                } else if (answer > 0 && resources) {
                    platform::verifier::report("ProtocolReceivePacket",
                                               "kept a packet indicated with NDIS_STATUS_RESOURCES");
                } else {
                    kept += answer;
                }
            } else if (t.receive != nullptr) {
                indicateAsLookahead(t, packet);
                t.lookahead = true;
            }
        }
        if (resources) continue;
        if (endIndication(packet, kept, a)) callReturnHandler(giveBackTo, packet);
    }
    for (const Target& t : targets) {
        if (!t.lookahead || t.receiveComplete == nullptr) continue;
        CallOut call("ProtocolReceiveComplete", t.driver, DISPATCH_LEVEL);
        t.receiveComplete(t.context);
    }
    releaseTargets(a, targets);
}

extern "C" void NTAPI NdisReturnPackets(PPNDIS_PACKET packets, UINT count)
{
    if (!platform::detail::requireIrqlAtMost("NdisReturnPackets", DISPATCH_LEVEL)) return;
    for (UINT i = 0; i < count; ++i) {
        PNDIS_PACKET packet = packets[i];
        if (packet == nullptr) {
            platform::verifier::report("NdisReturnPackets", "null packet");
            continue;
        }
        std::atomic_ref<LONG> mark = heldMark(packet);
        LONG held = mark.load(std::memory_order_relaxed);
        bool taken = false;
        // The mark is positive exactly while the packet is held: while its
        // indication runs (kIndicating, less the early returns) or while a
        // protocol keeps it.
        while (held > 0) {
            if (mark.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            platform::verifier::report("NdisReturnPackets",
                                       "the packet is not held by a protocol (returned twice, or never indicated)");
            continue;
        }
        // The last reference, taken after the indication ended: this return
        // gives the packet back.
        if (held != 1) continue;
        NdisAdapter* giveBack = nullptr;
        {
            std::lock_guard guard(traffic().lock);
            if (NdisAdapter** filed = traffic().kept.find(packet)) {
                giveBack = *filed;
                traffic().kept.erase(packet);
            }
        }
        if (giveBack != nullptr) returnToMiniport(giveBack, packet);
    }
}

extern "C" PNDIS_PACKET NTAPI NdisGetReceivedPacket(NDIS_HANDLE, NDIS_HANDLE context)
{
    PacketIndication* indication = packetIndication(context);
    return indication != nullptr ? indication->packet : nullptr;
}

// ---- Lookahead indications -------------------------------------------------------

namespace {

void indicateLookahead(NDIS_HANDLE handle, const char* routine, NDIS_HANDLE receiveContext, PVOID header,
                       UINT headerSize, PVOID lookahead, UINT lookaheadSize, UINT packetSize)
{
    TargetList list;
    std::vector<Target>& targets = list.get();
    NdisAdapter* a = indicationTargets(handle, routine, &targets);
    if (a == nullptr) return;
    if (lookaheadSize > packetSize) platform::verifier::report(routine, "a lookahead longer than the packet");
    for (const Target& t : targets) {
        if (t.receive == nullptr) continue;
        CallOut call("ProtocolReceive", t.driver, DISPATCH_LEVEL);
        t.receive(t.context, receiveContext, header, headerSize, lookahead, lookaheadSize, packetSize);
    }
    releaseTargets(a, targets);
}

void indicateReceiveComplete(NDIS_HANDLE handle, const char* routine)
{
    TargetList list;
    std::vector<Target>& targets = list.get();
    NdisAdapter* a = indicationTargets(handle, routine, &targets);
    if (a == nullptr) return;
    for (const Target& t : targets) {
        if (t.receiveComplete == nullptr) continue;
        CallOut call("ProtocolReceiveComplete", t.driver, DISPATCH_LEVEL);
        t.receiveComplete(t.context);
    }
    releaseTargets(a, targets);
}

}  // namespace

extern "C" void NTAPI NdisMEthIndicateReceive(NDIS_HANDLE handle, NDIS_HANDLE context, PVOID header, UINT headerSize,
                                              PVOID lookahead, UINT lookaheadSize, UINT packetSize)
{
    indicateLookahead(handle, "NdisMEthIndicateReceive", context, header, headerSize, lookahead, lookaheadSize,
                      packetSize);
}

extern "C" void NTAPI NdisMEthIndicateReceiveComplete(NDIS_HANDLE handle)
{
    indicateReceiveComplete(handle, "NdisMEthIndicateReceiveComplete");
}

extern "C" void NTAPI NdisMTrIndicateReceive(NDIS_HANDLE handle, NDIS_HANDLE context, PVOID header, UINT headerSize,
                                             PVOID lookahead, UINT lookaheadSize, UINT packetSize)
{
    indicateLookahead(handle, "NdisMTrIndicateReceive", context, header, headerSize, lookahead, lookaheadSize,
                      packetSize);
}

extern "C" void NTAPI NdisMTrIndicateReceiveComplete(NDIS_HANDLE handle)
{
    indicateReceiveComplete(handle, "NdisMTrIndicateReceiveComplete");
}

extern "C" void NTAPI NdisMFddiIndicateReceive(NDIS_HANDLE handle, NDIS_HANDLE context, PVOID header,
                                               UINT headerSize, PVOID lookahead, UINT lookaheadSize, UINT packetSize)
{
    indicateLookahead(handle, "NdisMFddiIndicateReceive", context, header, headerSize, lookahead, lookaheadSize,
                      packetSize);
}

extern "C" void NTAPI NdisMFddiIndicateReceiveComplete(NDIS_HANDLE handle)
{
    indicateReceiveComplete(handle, "NdisMFddiIndicateReceiveComplete");
}

// ---- Transfer data -----------------------------------------------------------------

extern "C" void NTAPI NdisTransferData(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext,
                                       UINT byteOffset, UINT bytesToTransfer, PNDIS_PACKET packet,
                                       PUINT bytesTransferred)
{
    *status = NDIS_STATUS_FAILURE;
    *bytesTransferred = 0;
    if (!platform::detail::requireIrqlAtMost("NdisTransferData", DISPATCH_LEVEL)) return;
    if (PacketIndication* indication = packetIndication(receiveContext)) {
        // A packet indicated to a protocol without a ReceivePacketHandler:
        // NDIS serves the transfer from the packet itself.
        const std::vector<UCHAR> frame = packetBytes(indication->packet);
        const UINT start = indication->headerSize + byteOffset;
        if (start > frame.size()) return;
        const UINT n = std::min<UINT>(bytesToTransfer, static_cast<UINT>(frame.size()) - start);
        *bytesTransferred = copyIntoPacket(packet, frame.data() + start, n);
        *status = NDIS_STATUS_SUCCESS;
        return;
    }
    NdisOpen* o;
    NdisAdapter* a;
    W_TRANSFER_DATA_HANDLER handler;
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
    {
        BindReader reader;
        o = callableOpen(bindingHandle, "NdisTransferData", status);
        if (o == nullptr) return;
        a = o->adapter;
        handler = a->chars.Ndis30Chars.TransferDataHandler;
        context = a->context;
        driver = a->driver;
        o->pendingTransfers.add(reader.stripe(), 1);
    }
    if (handler == nullptr) {
        *status = NDIS_STATUS_NOT_SUPPORTED;
    } else {
        {
            std::lock_guard guard(traffic().lock);
            if (!traffic().transfers.try_emplace({packet, a}, o).second) {
                platform::verifier::report("NdisTransferData", "the packet is already in a pending transfer");
            }
        }
        NDIS_STATUS answer;
        {
            CallOut call("MiniportTransferData", driver, DISPATCH_LEVEL);
            answer = handler(packet, bytesTransferred, context, receiveContext, byteOffset, bytesToTransfer);
        }
        *status = answer;
        if (answer == NDIS_STATUS_PENDING) return;  // the open's transfer count falls at completion
        std::lock_guard guard(traffic().lock);
        traffic().transfers.erase({packet, a});
    }
    // A close that began during the transfer waited for it.
    platform::detail::openWorkEnded(o, &NdisOpen::pendingTransfers);
}

extern "C" void NTAPI NdisMTransferDataComplete(NDIS_HANDLE handle, PNDIS_PACKET packet, NDIS_STATUS status,
                                                UINT bytesTransferred)
{
    if (!platform::detail::requireIrqlAtMost("NdisMTransferDataComplete", DISPATCH_LEVEL)) return;
    NdisOpen* open;
    {
        std::lock_guard guard(traffic().lock);
        auto it = traffic().transfers.find({packet, static_cast<NdisAdapter*>(handle)});
        if (it == traffic().transfers.end()) {
            platform::verifier::report("NdisMTransferDataComplete",
                                       "the packet is not in a pending transfer of the adapter (completed twice?)");
            return;
        }
        open = it->second;
        traffic().transfers.erase(it);
    }
    TRANSFER_DATA_COMPLETE_HANDLER handler = nullptr;
    NDIS_HANDLE context = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    bool live = false;
    {
        BindReader reader;
        if (liveOpen(open) != nullptr) {
            live = true;
            handler = open->chars.Ndis30Chars.TransferDataCompleteHandler;
            context = open->bindingContext;
            driver = open->protocolDriver;
            open->activeCalls.add(reader.stripe(), 1);
        }
    }
    if (handler != nullptr) {
        CallOut call("ProtocolTransferDataComplete", driver, DISPATCH_LEVEL);
        handler(context, packet, status, bytesTransferred);
    } else {
        platform::verifier::report("NdisMTransferDataComplete", "the binding of the transfer has no completion handler");
    }
    if (!live) return;
    // The transfer still counts while the call is taken off, so the open
    // stays; the second may finish a close that waited for the transfer.
    platform::detail::openWorkEnded(open, &NdisOpen::activeCalls);
    platform::detail::openWorkEnded(open, &NdisOpen::pendingTransfers);
}

// ---- Leftovers ---------------------------------------------------------------------

namespace platform::detail {

void appendTrafficObjects(std::vector<BindingObject>& out)
{
    std::lock_guard guard(traffic().lock);
    traffic().kept.forEach([&](PNDIS_PACKET packet, NdisAdapter*) {
        out.push_back({"indicated packet", "a packet indicated by an adapter and never returned to it", packet});
    });
    for (const auto& [key, open] : traffic().transfers) {
        out.push_back({"transfer", "a transfer-data request never completed", key.first});
    }
}

}  // namespace platform::detail
