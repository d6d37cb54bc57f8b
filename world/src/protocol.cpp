// The emulated upper protocol.
#include <world/protocol.h>

#include <nt/ndis_bind.h>
#include <platform/text.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "gathered_frame.h"

namespace world {

namespace {

// Plays the part of an NDIS protocol driver above the adapters: it registers handlers, opens
// adapters when NDIS offers them, issues requests, sends frames and records what comes up. The
// free handler functions turn the context NDIS passes back into a Binding and hand the call to its
// owner. Calls that pend are matched to their completions through flags and a map in the Binding,
// or through the tables of outstanding packets. The protocol's lock_ guards the records and
// tables, each Binding's own lock guards its completions, and protocolsLock guards the list of
// live protocols. Waits for completions and sends give up after the ten seconds set here.
constexpr auto kWait = std::chrono::seconds(10);

// Handlers that get no binding context (a bind, a WAN receive) find their protocol through this
// list.
std::mutex protocolsLock;
std::vector<UpperProtocol*> liveProtocols;  // guarded by protocolsLock

// The UTF-8 of a name NDIS passes.
std::string narrow(PCUNICODE_STRING s)
{
    // Length counts bytes and the string is built from 16-bit units, hence the halving: a Length
    // of 8 gives 4 characters. A null string or buffer gives an empty name.
    if (s == nullptr || s->Buffer == nullptr) return {};
    return platform::utf8(std::u16string(s->Buffer, s->Length / 2));
}

// The protocol a bind is for: NDIS names it as the last component of the
// configuration path it passes.
UpperProtocol* protocolForSection(const std::string& section)
{
    // With no backslash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as
    // the name; a path ending in \Parameters\Proto gives Proto.
    const std::string name = section.substr(section.rfind('\\') + 1);
    std::lock_guard guard(protocolsLock);
    for (UpperProtocol* p : liveProtocols) {
        // Both names are lowered in copies, so the match ignores case and the configured name
        // stays as written. The first match in list order wins.
        std::string a = p->config().name, b = name;
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
        std::transform(b.begin(), b.end(), b.begin(), ::tolower);
        if (a == b) return p;
    }
    return nullptr;
}

}  // namespace

// One opened adapter. Its address is the context given to NdisOpenAdapter and comes back in every
// handler that takes a binding context, so the record lives on the heap and only its owning
// pointer moves between lists.
struct UpperProtocol::Binding {
    UpperProtocol* owner;
    std::string adapter;
    NDIS_HANDLE handle = nullptr;
    // NdisMediumMax stands for no medium until the open succeeds; mediumOf gives the same value
    // for an adapter that is not bound.
    NDIS_MEDIUM medium = NdisMediumMax;
    UINT selected = 0;
    std::mutex lock;
    std::condition_variable done;
    // Set by the completion handlers and waited on in bindAdapter and unbindAdapter. A flag apart
    // from the status is needed because a status of 0 is also a valid outcome.
    bool openDone = false, closeDone = false;            // guarded by lock
    NDIS_STATUS openStatus = 0, closeStatus = 0;         // guarded by lock
    // Pended requests completed, by request: several may be in flight.
    std::map<PNDIS_REQUEST, NDIS_STATUS> requestsDone;  // guarded by lock
    std::vector<StatusSeen> statuses;                               // guarded by owner's lock_
    std::size_t statusCompletes = 0;                                // guarded by owner's lock_
    std::vector<Reception> received;                                // guarded by owner's lock_
    // Counted without the owner's lock: every send through an intermediate
    // driver ends in a receive-complete, on many bindings at once.
    std::atomic<std::size_t> receiveCompletes{0};
};

// A packet of the protocol's own at the adapter: a send, or the packet of a
// transfer-data request.
struct UpperProtocol::Outstanding {
    // Tells the two kinds apart in the one table: finishSend accepts only sends, transferCompleted
    // only transfers, and a packet of the wrong kind is left in place.
    bool send;
    std::vector<std::vector<UCHAR>> pieces;  // the memory its buffers describe
    Binding* binding = nullptr;              // transfer: where the frame came from
    std::vector<UCHAR> header;               // transfer: the indicated header
};

// A WAN frame of the protocol's own at the miniport.
struct UpperProtocol::WanOutstanding {
    // The descriptor lies inside its record, so its address is both the key in wanOutstanding_ and
    // what the miniport holds; erasing the record frees descriptor and bytes together.
    NDIS_WAN_PACKET packet{};
    std::vector<UCHAR> bytes;
};

namespace {

using Binding = UpperProtocol::Binding;

// The flag and the status change under one hold of the lock, so a waiter that sees the flag also
// sees the status belonging to it.
void signal(Binding* b, bool& flag, NDIS_STATUS& slot, NDIS_STATUS status)
{
    std::lock_guard guard(b->lock);
    flag = true;
    slot = status;
    b->done.notify_all();
}

// Returns false when the time runs out. The flag is tested before sleeping, so a completion that
// came before the wait began is not lost.
bool waitFor(Binding* b, bool& flag)
{
    std::unique_lock guard(b->lock);
    return b->done.wait_for(guard, kWait, [&] { return flag; });
}

// The second status, the open error, is not kept: bindAdapter reports only the open status.
void NTAPI upOpenComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS)
{
    auto* b = static_cast<Binding*>(context);
    signal(b, b->openDone, b->openStatus, status);
}

void NTAPI upCloseComplete(NDIS_HANDLE context, NDIS_STATUS status)
{
    auto* b = static_cast<Binding*>(context);
    signal(b, b->closeDone, b->closeStatus, status);
}

void NTAPI upRequestComplete(NDIS_HANDLE context, PNDIS_REQUEST request, NDIS_STATUS status)
{
    auto* b = static_cast<Binding*>(context);
    std::lock_guard guard(b->lock);
    // Stored by the request's address, which issue looks for; every waiter on the binding is
    // woken, since several requests may be waiting and each must check for its own.
    b->requestsDone[request] = status;
    b->done.notify_all();
}

void NTAPI upResetComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NTAPI upSendComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status)
{
    static_cast<Binding*>(context)->owner->sendCompleted(packet, status);
}
void NTAPI upTransferDataComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes)
{
    // The last argument marks the transfer as pended; receiveLookahead passes false when
    // NdisTransferData finished at once.
    static_cast<Binding*>(context)->owner->transferCompleted(packet, status, bytes, true);
}
NDIS_STATUS NTAPI upReceive(NDIS_HANDLE context, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                            PVOID lookahead, UINT lookaheadSize, UINT packetSize)
{
    auto* b = static_cast<Binding*>(context);
    b->owner->receiveLookahead(b, receiveContext, header, headerSize, lookahead, lookaheadSize, packetSize);
    // Success is returned whatever became of the frame, also when receiveLookahead could not get a
    // packet for the transfer and dropped it.
    return NDIS_STATUS_SUCCESS;
}
void NTAPI upWanSendComplete(NDIS_HANDLE context, PNDIS_WAN_PACKET packet, NDIS_STATUS status)
{
    static_cast<Binding*>(context)->owner->wanSendCompleted(packet, status);
}
// Declared ahead because the definition, which searches the protocol list, comes further down.
NDIS_STATUS NTAPI upWanReceive(NDIS_HANDLE link, PUCHAR frame, ULONG size);
void NTAPI upReceiveComplete(NDIS_HANDLE context)
{
    auto* b = static_cast<Binding*>(context);
    b->owner->receiveCompleted(b);
}
INT NTAPI upReceivePacket(NDIS_HANDLE context, PNDIS_PACKET packet)
{
    auto* b = static_cast<Binding*>(context);
    // The value returned is the number of references kept on the packet: 0 gives it back at once,
    // 1 keeps it until returnPackets hands it to NdisReturnPackets.
    return b->owner->receivePacket(b, packet);
}

// Walks the packet's buffer chain and copies at most limit bytes. With a limit of 20 and buffers
// of 14 and 46 bytes it takes 14, then 6, and stops; the default limit takes the whole frame.
std::vector<UCHAR> bytesOfPacket(PNDIS_PACKET packet, UINT limit = ~0u)
{
    std::vector<UCHAR> out;
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr && out.size() < limit; b = b->Next) {
        const auto* p = static_cast<const UCHAR*>(MmGetSystemAddressForMdl(b));
        out.insert(out.end(), p, p + std::min<std::size_t>(b->ByteCount, limit - out.size()));
    }
    return out;
}

// Runs work at DISPATCH_LEVEL and then restores the level it found. work must return normally: an
// exception would skip the lowering and leave the thread raised.
template <typename F>
void atDispatch(F work)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    work();
    KeLowerIrql(old);
}

void NTAPI upBind(PNDIS_STATUS status, NDIS_HANDLE bindContext, PNDIS_STRING deviceName, PVOID section, PVOID)
{
    // A bind carries no protocol context, so the configuration path is the only way to tell which
    // of several registered protocols it is for.
    UpperProtocol* p = protocolForSection(narrow(static_cast<PCUNICODE_STRING>(section)));
    if (p == nullptr) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    p->bindAdapter(status, bindContext, deviceName, section);
}

void NTAPI upUnbind(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE unbindContext)
{
    auto* b = static_cast<Binding*>(context);
    b->owner->unbindAdapter(status, b, unbindContext);
}

}  // namespace

namespace {

// A WAN receive names only the protocol's link context.
NDIS_STATUS NTAPI upWanReceive(NDIS_HANDLE link, PUCHAR frame, ULONG size)
{
    // The lock is held only for the search, not while the frame is handed on. With several WAN
    // protocols alive, the first in the list gets every frame.
    UpperProtocol* wan = nullptr;
    {
        std::lock_guard guard(protocolsLock);
        for (UpperProtocol* p : liveProtocols) {
            if (p->config().wan) {
                wan = p;
                break;
            }
        }
    }
    if (wan == nullptr) return NDIS_STATUS_FAILURE;
    wan->wanReceive(link, frame, size);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

void NTAPI upStatus(NDIS_HANDLE context, NDIS_STATUS status, PVOID buffer, UINT size);
void NTAPI upStatusComplete(NDIS_HANDLE context);

UpperProtocol::UpperProtocol(UpperProtocolConfig config) : config_(std::move(config))
{
    // Widened one char to one 16-bit unit, which keeps ASCII names intact. The text is a member
    // because the characteristics point into it rather than hold a copy.
    nameText_.assign(config_.name.begin(), config_.name.end());
    NDIS40_PROTOCOL_CHARACTERISTICS chars{};
    chars.Ndis30Chars.MajorNdisVersion = 4;
    chars.Ndis30Chars.OpenAdapterCompleteHandler = upOpenComplete;
    chars.Ndis30Chars.CloseAdapterCompleteHandler = upCloseComplete;
    chars.Ndis30Chars.SendCompleteHandler = upSendComplete;
    chars.Ndis30Chars.TransferDataCompleteHandler = upTransferDataComplete;
    chars.Ndis30Chars.ResetCompleteHandler = upResetComplete;
    chars.Ndis30Chars.RequestCompleteHandler = upRequestComplete;
    chars.Ndis30Chars.ReceiveHandler = upReceive;
    chars.Ndis30Chars.ReceiveCompleteHandler = upReceiveComplete;
    chars.Ndis30Chars.StatusHandler = upStatus;
    chars.Ndis30Chars.StatusCompleteHandler = upStatusComplete;
    // Counted strings measure in bytes, two to a character, so a name of 5 characters has a Length
    // of 10; no terminator is counted.
    chars.Ndis30Chars.Name.Length = static_cast<USHORT>(nameText_.size() * 2);
    chars.Ndis30Chars.Name.MaximumLength = static_cast<USHORT>(nameText_.size() * 2);
    chars.Ndis30Chars.Name.Buffer = nameText_.data();
    if (config_.wan) {
        // In the NDIS layout the WAN handlers share their slots with the ordinary send-complete
        // and receive handlers, so they are set after those and replace them.
        chars.Ndis30Chars.WanSendCompleteHandler = upWanSendComplete;
        chars.Ndis30Chars.WanReceiveHandler = upWanReceive;
    } else if (config_.receivePackets) {
        // Without this handler the adapter's packets come up through upReceive as header and
        // lookahead, which is how the transfer path gets used.
        chars.ReceivePacketHandler = upReceivePacket;
    }
    chars.BindAdapterHandler = upBind;
    chars.UnbindAdapterHandler = upUnbind;
    {
        std::lock_guard guard(protocolsLock);
        // Listed before registering: NDIS may call the bind handler from within
        // NdisRegisterProtocol, and upBind fails a bind whose protocol it cannot find in the list.
        liveProtocols.push_back(this);
    }
    NdisRegisterProtocol(&registration_, &handle_, &chars, sizeof chars);
    NDIS_STATUS status;
    // Asks for 256 packets with 16 reserved bytes each. Sends and transfers draw on the same pool,
    // so either kind left unfinished leaves fewer for the other.
    NdisAllocatePacketPool(&status, &packetPool_, 256, 16);
    NdisAllocateBufferPool(&status, &bufferPool_, 1024);
}

UpperProtocol::~UpperProtocol()
{
    // Kept packets belong to the adapters below and must go back while the bindings they came from
    // can still take them.
    returnPackets();
    {
        std::lock_guard guard(lock_);
        // Packets the adapter never gave back stay with the pools, for the
        // verifier to report.
        if (outstanding_.empty()) {
            if (packetPool_ != nullptr) NdisFreePacketPool(packetPool_);
            if (bufferPool_ != nullptr) NdisFreeBufferPool(bufferPool_);
        }
    }
    if (handle_ != nullptr) {
        NDIS_STATUS status;
        NdisDeregisterProtocol(&status, handle_);
    }
    std::lock_guard guard(protocolsLock);
    // Removed only after deregistration, so handlers that search the list during it still find
    // this protocol.
    liveProtocols.erase(std::remove(liveProtocols.begin(), liveProtocols.end(), this), liveProtocols.end());
}

void UpperProtocol::bindAdapter(PNDIS_STATUS status, NDIS_HANDLE bindContext, PNDIS_STRING deviceName,
                                PVOID section)
{
    auto binding = std::make_unique<Binding>();
    // The raw pointer stays valid after the owning one is moved into bindings_, since the object
    // itself does not move.
    Binding* b = binding.get();
    b->owner = this;
    b->adapter = narrow(deviceName);
    BindResult result{b->adapter, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE, false, 0,
                      narrow(static_cast<PCUNICODE_STRING>(section))};
    NDIS_STATUS openStatus, openError;
    // NdisOpenAdapter is given this list and answers with an index into it. With two media
    // offered, a selected index of 1 means the second was chosen.
    std::vector<NDIS_MEDIUM> media = config_.media;
    NdisOpenAdapter(&openStatus, &openError, &b->handle, &b->selected, media.data(), static_cast<UINT>(media.size()),
                    handle_, b, deviceName, 0, nullptr);
    if (openStatus == NDIS_STATUS_PENDING) {
        result.openPended = true;
        // upOpenComplete stores the status from whichever thread completes the open; an open that
        // does not complete in time is recorded as a failure.
        openStatus = waitFor(b, b->openDone) ? b->openStatus : NDIS_STATUS_FAILURE;
    }
    result.openStatus = openStatus;
    result.selectedMediumIndex = b->selected;
    if (openStatus == NDIS_STATUS_SUCCESS) {
        b->medium = media[b->selected];
        std::lock_guard guard(lock_);
        // Only a successful open is listed. After a failed one the record is destroyed on return,
        // and the adapter counts as not bound.
        bindings_.push_back(std::move(binding));
    }
    result.status = openStatus;
    {
        std::lock_guard guard(lock_);
        // Failed binds are recorded as well as successful ones, so binds() tells every attempt in
        // the order they finished opening.
        binds_.push_back(result);
    }
    if (!config_.pendBinds) {
        *status = openStatus;
        return;
    }
    *status = NDIS_STATUS_PENDING;
    // The bind is completed from another thread while this call is still in progress. Joining it
    // ensures the completion call has returned before the handler does.
    std::thread([bindContext, openStatus] { NdisCompleteBindAdapter(bindContext, openStatus, NDIS_STATUS_SUCCESS); })
        .join();
}

void UpperProtocol::unbindAdapter(PNDIS_STATUS status, Binding* b, NDIS_HANDLE)
{
    // What it keeps of the binding goes back before the binding closes.
    returnPackets(b);
    NDIS_STATUS closeStatus;
    NdisCloseAdapter(&closeStatus, b->handle);
    // The close status lives in the binding, so a pended close must be waited for here, before the
    // record changes lists.
    if (closeStatus == NDIS_STATUS_PENDING) closeStatus = waitFor(b, b->closeDone) ? b->closeStatus : NDIS_STATUS_FAILURE;
    std::lock_guard guard(lock_);
    // The record is kept until the protocol goes: a request still waiting on
    // the binding (answered by the unbind itself) reads it after this.
    auto it = std::find_if(bindings_.begin(), bindings_.end(), [b](const auto& p) { return p.get() == b; });
    if (it != bindings_.end()) {
        // Only the owning pointer moves, so pointers that find gave out earlier stay usable. The
        // adapter drops out of every lookup, since find searches bindings_ alone.
        unbound_.push_back(std::move(*it));
        bindings_.erase(it);
    }
    *status = closeStatus;
}

// The pointer is used after the lock is released. That works because unbinding moves the record to
// unbound_ instead of destroying it.
UpperProtocol::Binding* UpperProtocol::find(const std::string& adapter) const
{
    std::lock_guard guard(lock_);
    for (const auto& b : bindings_) {
        if (b->adapter == adapter) return b.get();
    }
    return nullptr;
}

std::vector<UpperProtocol::BindResult> UpperProtocol::binds() const
{
    std::lock_guard guard(lock_);
    return binds_;
}

std::vector<std::string> UpperProtocol::boundAdapters() const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& b : bindings_) out.push_back(b->adapter);
    return out;
}

bool UpperProtocol::boundTo(const std::string& adapter) const { return find(adapter) != nullptr; }

NDIS_MEDIUM UpperProtocol::mediumOf(const std::string& adapter) const
{
    Binding* b = find(adapter);
    return b == nullptr ? NdisMediumMax : b->medium;
}

RequestResult UpperProtocol::query(const std::string& adapter, NDIS_OID oid, ULONG length)
{
    // A query sends a zeroed buffer of the length asked for; a length of 0 sends a null pointer,
    // which suits asking how many bytes are needed.
    return issue(adapter, false, oid, std::vector<UCHAR>(length));
}

RequestResult UpperProtocol::set(const std::string& adapter, NDIS_OID oid, const std::vector<UCHAR>& data)
{
    return issue(adapter, true, oid, data);
}

// Issues a query or a set and waits for its answer, so to the caller it is synchronous. An adapter
// that is not bound gives back a default result with nothing issued.
RequestResult UpperProtocol::issue(const std::string& adapter, bool set, NDIS_OID oid, std::vector<UCHAR> buffer)
{
    RequestResult result;
    Binding* b = find(adapter);
    if (b == nullptr) return result;
    NDIS_REQUEST request{};
    request.RequestType = set ? NdisRequestSetInformation : NdisRequestQueryInformation;
    // The query member is filled for sets too: in NDIS_REQUEST the query and set forms overlap,
    // with the same object identifier, buffer, length and byte counts in the same places.
    request.DATA.QUERY_INFORMATION.Oid = oid;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
    request.DATA.QUERY_INFORMATION.InformationBufferLength = static_cast<UINT>(buffer.size());
    NDIS_STATUS status;
    NdisRequest(&status, b->handle, &request);
    if (status == NDIS_STATUS_PENDING) {
        result.pended = true;
        {
            std::unique_lock wait(b->lock);
            // The request is on this stack frame and its address is the key. If the completion
            // came before this wait, the entry is already in the map and the wait ends at once.
            if (b->done.wait_for(wait, kWait, [&] { return b->requestsDone.count(&request) != 0; })) {
                status = b->requestsDone[&request];
                // Erased because a later request may reuse the same stack address and would
                // otherwise find this old answer.
                b->requestsDone.erase(&request);
            } else {
                status = NDIS_STATUS_FAILURE;
            }
        }
        std::lock_guard guard(lock_);
        // Counted for each request that pended, whatever its outcome.
        ++asyncCompletions_;
    }
    result.status = status;
    result.bytesDone = request.DATA.QUERY_INFORMATION.BytesWritten;
    result.bytesNeeded = request.DATA.QUERY_INFORMATION.BytesNeeded;
    if (!set && status == NDIS_STATUS_SUCCESS) {
        // Trimmed to what was written and never grown: a 64-byte buffer with 6 bytes done gives 6
        // bytes of data, and a count above 64 still gives 64.
        buffer.resize(std::min<std::size_t>(result.bytesDone, buffer.size()));
        result.data = buffer;
    }
    return result;
}

std::size_t UpperProtocol::asyncCompletions() const
{
    std::lock_guard guard(lock_);
    return asyncCompletions_;
}

std::vector<StatusSeen> UpperProtocol::statuses(const std::string& adapter) const
{
    // find takes lock_ itself, so it must have returned before the lock is taken here; the other
    // accessors that look up an adapter keep the same order.
    Binding* b = find(adapter);
    std::lock_guard guard(lock_);
    return b == nullptr ? std::vector<StatusSeen>{} : b->statuses;
}

std::size_t UpperProtocol::statusCompletes(const std::string& adapter) const
{
    Binding* b = find(adapter);
    std::lock_guard guard(lock_);
    return b == nullptr ? 0 : b->statusCompletes;
}

void UpperProtocol::clearStatuses()
{
    std::lock_guard guard(lock_);
    for (auto& b : bindings_) {
        b->statuses.clear();
        b->statusCompletes = 0;
    }
}

void UpperProtocol::statusIndicated(Binding* b, NDIS_STATUS status, PVOID buffer, UINT size)
{
    StatusSeen seen{status, {}};
    // The bytes are copied into the record, so it does not depend on the indicator's buffer after
    // the call; a null buffer leaves them empty whatever the size.
    if (buffer != nullptr) seen.buffer.assign(static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + size);
    {
        std::lock_guard guard(lock_);
        b->statuses.push_back(std::move(seen));
    }
    // Called after the lock is released, so the callback may ask this protocol for its statuses,
    // which already include this one.
    if (config_.onStatus) config_.onStatus(status, buffer, size);
}

void UpperProtocol::statusCompleted(Binding* b)
{
    std::lock_guard guard(lock_);
    ++b->statusCompletes;
}

// ---- Frames -------------------------------------------------------------------------

void UpperProtocol::freePacket(PNDIS_PACKET packet)
{
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr;) {
        // The link is read first, because the descriptor may not be touched once NdisFreeBuffer
        // has it.
        PNDIS_BUFFER next = b->Next;
        NdisFreeBuffer(b);
        b = next;
    }
    NdisFreePacket(packet);
}

// Builds a packet whose buffers split the frame at the given offsets and sends it at
// DISPATCH_LEVEL. With scatter each piece has memory of its own; without it all the buffers
// describe parts of one copy.
NDIS_STATUS UpperProtocol::send(const std::string& adapter, const std::vector<UCHAR>& frame,
                                const std::vector<ULONG>& cuts, bool scatter)
{
    Binding* b = find(adapter);
    if (b == nullptr) return NDIS_STATUS_FAILURE;
    auto record = std::make_unique<Outstanding>();
    record->send = true;
    // Edges rise strictly from 0, and cuts out of order or at or past the end are skipped: a
    // 60-byte frame with cuts 14, 10, 34, 60 gives edges 0, 14, 34, 60 and buffers of 14, 20 and
    // 26 bytes.
    std::vector<ULONG> edges{0};
    for (ULONG c : cuts)
        if (c > edges.back() && c < frame.size()) edges.push_back(c);
    edges.push_back(static_cast<ULONG>(frame.size()));
    if (!scatter) record->pieces.push_back(frame);
    PNDIS_PACKET packet = nullptr;
    NDIS_STATUS status;
    NdisAllocatePacket(&status, &packet, packetPool_);
    if (status != NDIS_STATUS_SUCCESS) return status;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        PUCHAR at;
        if (scatter) {
            record->pieces.emplace_back(frame.begin() + edges[i], frame.begin() + edges[i + 1]);
            // Adding later pieces may move the vectors but not the bytes they own, so an address
            // already given to a buffer stays good.
            at = record->pieces.back().data();
        } else {
            at = record->pieces.front().data() + edges[i];
        }
        PNDIS_BUFFER buffer = nullptr;
        NdisAllocateBuffer(&status, &buffer, bufferPool_, at, edges[i + 1] - edges[i]);
        if (status != NDIS_STATUS_SUCCESS) {
            freePacket(packet);
            return status;
        }
        NdisChainBufferAtBack(packet, buffer);
    }
    {
        std::lock_guard guard(lock_);
        // Filed before the packet goes down, because the completion may arrive before the send
        // call returns and finishSend must find it. The record also keeps the frame's memory alive
        // meanwhile.
        outstanding_.emplace(packet, std::move(record));
    }
    if (config_.sendPackets) {
        atDispatch([&] { NdisSendPackets(b->handle, &packet, 1); });
        // NdisSendPackets returns no status, so the outcome is reported as pending and arrives
        // through upSendComplete.
        return NDIS_STATUS_PENDING;
    }
    atDispatch([&] { NdisSend(&status, b->handle, packet); });
    // An immediate status brings no completion call, so the send is finished here by the same
    // path. Either way the packet may already be freed and is not touched afterwards.
    if (status != NDIS_STATUS_PENDING) finishSend(packet, status);
    return status;
}

void UpperProtocol::finishSend(PNDIS_PACKET packet, NDIS_STATUS status)
{
    {
        std::lock_guard guard(lock_);
        auto it = outstanding_.find(packet);
        if (it == outstanding_.end() || !it->second->send) {
            sendResults_.push_back(NDIS_STATUS_INVALID_DATA);  // a completion of nothing sent
            return;
        }
        // Taken out under the lock, so a second completion of the same packet finds nothing and is
        // filed as NDIS_STATUS_INVALID_DATA instead of freeing the packet twice.
        outstanding_.erase(it);
        sendResults_.push_back(status);
    }
    freePacket(packet);
    sendsDone_.notify_all();
}

void UpperProtocol::sendCompleted(PNDIS_PACKET packet, NDIS_STATUS status) { finishSend(packet, status); }

NDIS_STATUS UpperProtocol::wanSend(const std::string& adapter, NDIS_HANDLE link, const std::vector<UCHAR>& frame)
{
    Binding* b = find(adapter);
    if (b == nullptr) return NDIS_STATUS_FAILURE;
    auto record = std::make_unique<WanOutstanding>();
    record->bytes = frame;
    PNDIS_WAN_PACKET packet = &record->packet;
    // The frame fills its buffer exactly: start and current point at the first byte and the end
    // just past the last, which leaves no headroom or tailroom for the miniport.
    packet->StartBuffer = packet->CurrentBuffer = record->bytes.data();
    packet->CurrentLength = static_cast<ULONG>(record->bytes.size());
    packet->EndBuffer = record->bytes.data() + record->bytes.size();
    {
        std::lock_guard guard(lock_);
        wanOutstanding_.emplace(packet, std::move(record));
    }
    NDIS_STATUS status;
    atDispatch([&] { NdisWanSend(&status, b->handle, link, packet); });
    if (status != NDIS_STATUS_PENDING) wanSendCompleted(packet, status);
    return status;
}

void UpperProtocol::wanSendCompleted(PNDIS_WAN_PACKET packet, NDIS_STATUS status)
{
    {
        std::lock_guard guard(lock_);
        // erase gives the number of records removed: 1 files the status and frees the packet with
        // its bytes, 0 marks a completion of nothing outstanding.
        wanSendResults_.push_back(wanOutstanding_.erase(packet) != 0 ? status : NDIS_STATUS_INVALID_DATA);
    }
    sendsDone_.notify_all();
}

std::vector<NDIS_STATUS> UpperProtocol::wanSendResults() const
{
    std::lock_guard guard(lock_);
    return wanSendResults_;
}

void UpperProtocol::wanReceive(NDIS_HANDLE link, PUCHAR frame, ULONG size)
{
    std::lock_guard guard(lock_);
    // The frame is copied, since the buffer belongs to the miniport once the handler returns.
    if (config_.recordFrames) wanReceived_.push_back({link, std::vector<UCHAR>(frame, frame + size)});
}

std::vector<UpperProtocol::WanReception> UpperProtocol::wanReceived() const
{
    std::lock_guard guard(lock_);
    return wanReceived_;
}

std::vector<NDIS_STATUS> UpperProtocol::sendResults() const
{
    std::lock_guard guard(lock_);
    return sendResults_;
}

void UpperProtocol::clearSendResults()
{
    std::lock_guard guard(lock_);
    sendResults_.clear();
}

std::size_t UpperProtocol::sendsOutstanding() const
{
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    // The table also holds transfer packets, which are not sends and are left out; WAN sends have
    // a table of their own and are added below.
    for (const auto& [p, o] : outstanding_) n += o->send ? 1 : 0;
    return n + wanOutstanding_.size();
}

bool UpperProtocol::waitForSends() const
{
    std::unique_lock guard(lock_);
    // True once no send of either kind is outstanding, at once if there is none; false when the
    // time runs out. Pending transfers do not hold it up.
    return sendsDone_.wait_for(guard, kWait, [this] {
        for (const auto& [p, o] : outstanding_)
            if (o->send) return false;
        return wanOutstanding_.empty();
    });
}

void UpperProtocol::addReceiveSink(ReceiveSink sink) { receiveSinks_.push_back(std::move(sink)); }

void UpperProtocol::deliver(const Binding* b, std::span<const UCHAR> frame) const
{
    // Sinks run in the order added, on the thread that brought the frame, and get a view of the
    // caller's bytes: one that needs them later must copy them.
    for (const ReceiveSink& sink : receiveSinks_) sink(b->adapter, frame);
}

INT UpperProtocol::receivePacket(Binding* b, PNDIS_PACKET packet)
{
    // With this status the driver below wants its packet back as soon as the handler returns, so
    // such a packet is recorded but not kept.
    const bool resources = NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_RESOURCES;
    // The gathered frame is a temporary that lives until deliver returns, so its bytes hold for
    // all the sinks. No lock is held, so a sink may send.
    if (!receiveSinks_.empty()) deliver(b, GatheredFrame(packet).bytes());
    // A protocol that neither records nor keeps has nothing to file.
    if (!config_.recordFrames && (resources || !config_.keepPackets)) return 0;
    std::lock_guard guard(lock_);
    if (config_.recordFrames) {
        Reception r;
        r.bytes = bytesOfPacket(packet);
        r.asPacket = true;
        r.resources = resources;
        b->received.push_back(std::move(r));
    }
    if (resources || !config_.keepPackets) return 0;
    // The binding is filed with the packet so that unbinding one adapter returns only that
    // adapter's packets.
    kept_.push_back({packet, b});
    return 1;
}

void UpperProtocol::receiveLookahead(Binding* b, NDIS_HANDLE context, PVOID header, UINT headerSize, PVOID lookahead,
                                     UINT lookaheadSize, UINT packetSize)
{
    const auto* h = static_cast<const UCHAR*>(header);
    const auto* l = static_cast<const UCHAR*>(lookahead);
    // The lookahead already holds all the data, so no transfer is needed unless the configuration
    // forces one. Only packetSize bytes are taken: a 14-byte header, a 128-byte lookahead and a
    // packetSize of 46 make a 60-byte frame.
    if (lookaheadSize >= packetSize && !config_.alwaysTransfer) {
        if (!config_.recordFrames && receiveSinks_.empty()) return;
        Reception r;
        r.bytes.assign(h, h + headerSize);
        r.bytes.insert(r.bytes.end(), l, l + packetSize);
        deliver(b, r.bytes);
        if (!config_.recordFrames) return;
        std::lock_guard guard(lock_);
        b->received.push_back(std::move(r));
        return;
    }
    // The rest of the frame: the whole data part transferred into a packet.
    auto record = std::make_unique<Outstanding>();
    record->send = false;
    record->binding = b;
    // The header is copied now because a pended transfer completes after this indication, when the
    // driver's header may be gone; the transfer brings only the data behind it.
    record->header.assign(h, h + headerSize);
    record->pieces.emplace_back(packetSize);
    PNDIS_PACKET packet = nullptr;
    NDIS_STATUS status;
    NdisAllocatePacket(&status, &packet, packetPool_);
    if (status != NDIS_STATUS_SUCCESS) return;
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(&status, &buffer, bufferPool_, record->pieces.front().data(), packetSize);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreePacket(packet);
        return;
    }
    NdisChainBufferAtBack(packet, buffer);
    {
        std::lock_guard guard(lock_);
        // Filed before the transfer starts, so that a completion arriving during NdisTransferData
        // finds the record.
        outstanding_.emplace(packet, std::move(record));
    }
    UINT bytes = 0;
    NdisTransferData(&status, b->handle, context, 0, packetSize, packet, &bytes);
    // A pended transfer completes through the handler, possibly before
    // NdisTransferData has returned here.
    if (status != NDIS_STATUS_PENDING) transferCompleted(packet, status, bytes, false);
}

// Ends a transfer by either path: joins the saved header to the data, delivers and records the
// frame, then frees the packet. A packet that is unknown or is a send is ignored.
void UpperProtocol::transferCompleted(PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes, bool pended)
{
    Reception r;
    Binding* from;
    bool made = false;
    {
        std::lock_guard guard(lock_);
        auto it = outstanding_.find(packet);
        if (it == outstanding_.end() || it->second->send) return;
        Outstanding& o = *it->second;
        from = o.binding;
        if (status == NDIS_STATUS_SUCCESS && (config_.recordFrames || !receiveSinks_.empty())) {
            r.bytes = o.header;
            const std::vector<UCHAR>& data = o.pieces.front();
            // The count reported is capped by the buffer's size: a 14-byte header with 60 of 100
            // bytes transferred makes a 74-byte frame, and a count above 100 still adds only 100.
            r.bytes.insert(r.bytes.end(), data.begin(), data.begin() + std::min<std::size_t>(bytes, data.size()));
            r.transferred = true;
            r.transferPended = pended;
            made = true;
        }
    }
    // Sinks are called without the protocol's lock: one that sends at once
    // (a TAP device's stack answering) must not find it held.
    if (made) deliver(from, r.bytes);
    {
        // The frame is recorded before the transfer stops being outstanding:
        // a test that waits for the transfers then finds it.
        std::lock_guard guard(lock_);
        if (made && config_.recordFrames) from->received.push_back(std::move(r));
        outstanding_.erase(packet);
    }
    freePacket(packet);
}

void UpperProtocol::receiveCompleted(Binding* b)
{
    // Relaxed order is enough for a bare count: no other data is published through it.
    b->receiveCompletes.fetch_add(1, std::memory_order_relaxed);
}

std::vector<Reception> UpperProtocol::received(const std::string& adapter) const
{
    Binding* b = find(adapter);
    std::lock_guard guard(lock_);
    return b == nullptr ? std::vector<Reception>{} : b->received;
}

std::size_t UpperProtocol::receiveCompletes(const std::string& adapter) const
{
    Binding* b = find(adapter);
    return b == nullptr ? 0 : b->receiveCompletes.load(std::memory_order_relaxed);
}

void UpperProtocol::clearReceived()
{
    std::lock_guard guard(lock_);
    for (auto& b : bindings_) {
        // Only adapters bound at present are cleared; records moved to unbound_ keep what they
        // had.
        b->received.clear();
        b->receiveCompletes = 0;
    }
}

// Gives kept packets back to the drivers that own them and returns how many went: those of one
// binding, or all of them when only is null.
std::size_t UpperProtocol::returnPackets(const Binding* only)
{
    std::vector<PNDIS_PACKET> kept;
    {
        std::lock_guard guard(lock_);
        // Packets that stay are moved to the front in their old order, and the rest are returned.
        // With A1, B1, A2 kept and A given, B1 stays and A1 and A2 go back.
        auto going = std::stable_partition(kept_.begin(), kept_.end(),
                                           [only](const auto& k) { return only != nullptr && k.second != only; });
        for (auto it = going; it != kept_.end(); ++it) kept.push_back(it->first);
        kept_.erase(going, kept_.end());
    }
    // The packets leave kept_ under the lock but are returned outside it, so a driver that
    // indicates again from within the call can enter receivePacket, which takes the same lock.
    if (!kept.empty()) atDispatch([&] { NdisReturnPackets(kept.data(), static_cast<UINT>(kept.size())); });
    return kept.size();
}

std::size_t UpperProtocol::packetsKept() const
{
    std::lock_guard guard(lock_);
    return kept_.size();
}

std::size_t UpperProtocol::transfersOutstanding() const
{
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    // The complement of the count in sendsOutstanding: a transfer stays in the table until its
    // frame has been delivered and recorded, so 0 means those frames can be read.
    for (const auto& [p, o] : outstanding_) n += o->send ? 0 : 1;
    return n;
}

void NTAPI upStatus(NDIS_HANDLE context, NDIS_STATUS status, PVOID buffer, UINT size)
{
    auto* b = static_cast<UpperProtocol::Binding*>(context);
    b->owner->statusIndicated(b, status, buffer, size);
}

void NTAPI upStatusComplete(NDIS_HANDLE context)
{
    auto* b = static_cast<UpperProtocol::Binding*>(context);
    b->owner->statusCompleted(b);
}

}  // namespace world
