// Emulated adapters and their miniport driver.
#include <world/adapter.h>

#include <nt/ndis_bind.h>
#include <platform/loader.h>
#include <platform/ndis_world.h>
#include <platform/text.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "gathered_frame.h"

namespace world {

namespace {

// The context NDIS passes to the handlers below is the Adapter pointer that initialize()
// registered with NdisMSetAttributesEx, so the cast is valid once initialization has succeeded.
Adapter* adapterOf(NDIS_HANDLE context) { return static_cast<Adapter*>(context); }

NDIS_STATUS NTAPI wnInitialize(PNDIS_STATUS openError, PUINT selected, PNDIS_MEDIUM media, UINT count,
                               NDIS_HANDLE handle, NDIS_HANDLE)
{
    *openError = NDIS_STATUS_SUCCESS;
    // No miniport context is registered at this point, so the Adapter comes from the host context
    // that start() gave to addAdapter().
    auto* a = static_cast<Adapter*>(platform::ndis::adapterHostContext(handle));
    if (a == nullptr) return NDIS_STATUS_FAILURE;
    return a->initialize(handle, media, count, selected);
}

void NTAPI wnHalt(NDIS_HANDLE context) { adapterOf(context)->halt(); }

NDIS_STATUS NTAPI wnQuery(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                          PULONG needed)
{
    return adapterOf(context)->request(false, oid, buffer, length, written, needed);
}

NDIS_STATUS NTAPI wnSet(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return adapterOf(context)->request(true, oid, buffer, length, read, needed);
}

NDIS_STATUS NTAPI wnReset(PBOOLEAN addressingReset, NDIS_HANDLE context)
{
    *addressingReset = FALSE;
    // The adapter keeps its filter and lookahead settings across a reset, so NDIS is told above
    // that it need not set them again.
    return adapterOf(context)->reset();
}

// The send slot: for a WAN miniport NDIS calls it as WanSendHandler, with
// the link handle and the WAN packet in the places of the packet and flags.
NDIS_STATUS NTAPI wnSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT flags)
{
    Adapter* a = adapterOf(context);
    if (a->wanMiniport())
        return a->wanSend(reinterpret_cast<NDIS_HANDLE>(packet),
                          reinterpret_cast<PNDIS_WAN_PACKET>(static_cast<std::uintptr_t>(flags)));
    return a->send(packet);
}

NDIS_STATUS NTAPI wnTransferData(PNDIS_PACKET packet, PUINT transferred, NDIS_HANDLE context,
                                 NDIS_HANDLE receiveContext, UINT offset, UINT count)
{
    return adapterOf(context)->transferData(packet, transferred, receiveContext, offset, count);
}

void NTAPI wnReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet) { adapterOf(context)->packetReturned(packet); }

// Runs `work` at DISPATCH_LEVEL, as an adapter's interrupt path would.
template <typename F>
void atDispatch(F work)
{
    // The inline forms: an indication per frame raises and lowers once.
    const KIRQL old = KfRaiseIrqlInline(DISPATCH_LEVEL);
    // The IRQL is lowered by a plain statement after the call, so the work must return normally:
    // an exception would skip the lowering.
    work();
    KfLowerIrqlInline(old);
}

// Aims a buffer descriptor of the adapter's own at `length` bytes at
// `bytes`, as NdisAllocateBuffer would describe them, unchained.
void aimBuffer(PNDIS_BUFFER buffer, PUCHAR bytes, UINT length)
{
    // The address is split into a page start and an offset. With 4096-byte pages, bytes at
    // 0x12345678 give StartVa 0x12345000 and ByteOffset 0x678.
    const auto va = reinterpret_cast<ULONG_PTR>(bytes);
    // The descriptor may still be linked to the next piece of an earlier frame. Chaining it again
    // without clearing this would bring those buffers along.
    buffer->Next = nullptr;
    buffer->Size = sizeof(MDL);
    // With this flag MmGetSystemAddressForMdl answers MappedSystemVa directly and maps nothing,
    // which is why MappedSystemVa must be filled in too.
    buffer->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    buffer->Process = nullptr;
    buffer->MappedSystemVa = bytes;
    buffer->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    buffer->ByteCount = length;
    buffer->ByteOffset = va & (PAGE_SIZE - 1);
}

// Set by worldNicEntry when the miniport driver loads. It is shared by the whole process, not held
// per MiniportDriver.
NDIS_HANDLE wrapperHandle = nullptr;

NTSTATUS NTAPI worldNicEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NdisInitializeWrapper(&wrapperHandle, driver, registryPath, nullptr);
    if (wrapperHandle == nullptr) return STATUS_UNSUCCESSFUL;
    // Zeroed first, so that the handlers not named below stay null. The 5.0 table begins with the
    // 4.0 one, which begins with the 3.0 one; `c` writes into that innermost part.
    NDIS50_MINIPORT_CHARACTERISTICS chars{};
    NDIS30_MINIPORT_CHARACTERISTICS& c = chars.Ndis40Chars.Ndis30Chars;
    c.MajorNdisVersion = 5;
    c.MinorNdisVersion = 0;
    c.InitializeHandler = wnInitialize;
    c.HaltHandler = wnHalt;
    c.QueryInformationHandler = wnQuery;
    c.SetInformationHandler = wnSet;
    c.ResetHandler = wnReset;
    c.SendHandler = wnSend;
    c.TransferDataHandler = wnTransferData;
    chars.Ndis40Chars.ReturnPacketHandler = wnReturnPacket;
    const NDIS_STATUS status =
        NdisMRegisterMiniport(wrapperHandle, reinterpret_cast<PNDIS_MINIPORT_CHARACTERISTICS>(&chars), sizeof chars);
    if (status != NDIS_STATUS_SUCCESS) {
        // The wrapper was already initialized, so a failed registration has to release it before
        // the load is reported as failed.
        NdisTerminateWrapper(wrapperHandle, nullptr);
        return status;
    }
    return STATUS_SUCCESS;
}

// Appends the value low byte first, the layout in which a query's ULONG is read: 1500 (0x5DC)
// becomes DC 05 00 00.
void putUlong(std::vector<UCHAR>& out, ULONG v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<UCHAR>(v >> (8 * i)));
}

// Copies the object's memory as it stands, so T must be a plain structure that can be copied
// bytewise.
template <typename T>
std::vector<UCHAR> bytesOf(const T& value)
{
    std::vector<UCHAR> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// Numbers the default device names. It runs on across scenes in one process, so a later scene does
// not start again at 1.
std::atomic<int> adapterCounter{0};

}  // namespace

// The largest data part of a frame, without its header. The Adapter constructor adds headerBytes()
// for the total size: 1500 + 14 = 1514 for 802.3, 4082 + 14 = 4096 for 802.5.
ULONG usualFrameSize(NDIS_MEDIUM medium)
{
    switch (medium) {
    case NdisMedium802_5: return 4082;
    case NdisMediumFddi: return 4352;
    case NdisMediumArcnet878_2: return 504;
    default: return 1500;
    }
}

// Where indicate() divides a frame into header and data. A medium not listed has a header of 0
// bytes, so its whole frame counts as data.
ULONG headerBytes(NDIS_MEDIUM medium)
{
    switch (medium) {
    case NdisMedium802_3:
    case NdisMediumDix:
    case NdisMediumWan: return 14;
    case NdisMedium802_5: return 14;
    case NdisMediumFddi: return 13;
    case NdisMediumArcnet878_2: return 3;
    default: return 0;
    }
}

// Answers string literals, which the caller must not free.
const char* mediumName(NDIS_MEDIUM medium)
{
    switch (medium) {
    case NdisMedium802_3: return "802.3";
    case NdisMedium802_5: return "802.5";
    case NdisMediumFddi: return "FDDI";
    case NdisMediumWan: return "WAN";
    case NdisMediumDix: return "DIX";
    case NdisMediumArcnetRaw: return "ARCNET raw";
    case NdisMediumArcnet878_2: return "ARCNET 878.2";
    case NdisMediumWirelessWan: return "wireless WAN";
    default: return "other";
    }
}

// ---- The miniport driver ---------------------------------------------------------

MiniportDriver::MiniportDriver()
{
    const NTSTATUS status = platform::loader::loadDriver("VokWorldNic", worldNicEntry, &driver_);
    // Throwing here means that an existing MiniportDriver has a loaded driver, so the destructor
    // can unload without a check.
    if (!NT_SUCCESS(status)) throw std::runtime_error("the world miniport driver does not load");
}

// The adapters must be gone by now. Scene sees to that by declaring its miniport before its
// adapters, since members are destroyed in reverse order.
MiniportDriver::~MiniportDriver() { platform::loader::unloadDriver(driver_); }

// ---- Adapters ---------------------------------------------------------------------

Adapter::Adapter(MiniportDriver& driver, AdapterConfig config) : driver_(driver), config_(std::move(config))
{
    if (config_.deviceName.empty()) {
        config_.deviceName = "\\Device\\{WORLD-" + std::to_string(++adapterCounter) + "}";
    }
    // Zero in these three settings means "derive it". The frame size comes first because the other
    // two are computed from it: an 802.3 adapter left at zero gets 1500, 1514 and a lookahead of
    // 1500.
    if (config_.maxFrameSize == 0) config_.maxFrameSize = usualFrameSize(config_.medium);
    if (config_.maxTotalSize == 0) config_.maxTotalSize = config_.maxFrameSize + headerBytes(config_.medium);
    if (config_.lookahead == 0) config_.lookahead = config_.maxFrameSize;
    // The working value, which a set of OID_GEN_CURRENT_LOOKAHEAD changes; the configured one
    // stays as it was.
    lookahead_ = config_.lookahead;
}

Adapter::~Adapter()
{
    // Removal comes before the worker is stopped, because halt() waits for the worker to finish
    // the queued jobs.
    if (started()) remove();
    {
        // Changed under the lock so that the worker cannot test its wait condition, miss the
        // change and then sleep through the notification.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread exists only if something was posted. It empties the queue before it ends, so the
    // join also waits for jobs still queued.
    if (workerStarted_) pthread_join(worker_, nullptr);
}

NDIS_STATUS Adapter::start()
{
    // The open behaviour is recorded under the device name before the adapter is added, so that it
    // already applies to the first open.
    platform::ndis::setOpenBehaviour(config_.deviceName, {config_.pendOpen, config_.pendClose, config_.failOpen});
    NDIS_HANDLE handle = nullptr;
    // Passing `this` as host context is what lets wnInitialize find the Adapter.
    const NDIS_STATUS status = platform::ndis::addAdapter(driver_.driver(), config_.deviceName, this, &handle);
    // Stored only after addAdapter() has returned. Code that runs during initialization therefore
    // uses the handle given to initialize(), kept in initHandle_.
    handle_ = handle;
    return status;
}

void Adapter::remove()
{
    // Makes a second removal, or one without a start, do nothing.
    if (handle_ == nullptr) return;
    platform::ndis::removeAdapter(handle_);
    handle_ = nullptr;
}

NDIS_STATUS Adapter::initialize(NDIS_HANDLE handle, PNDIS_MEDIUM media, UINT count, PUINT selected)
{
    // Looks for the adapter's own medium in the array NDIS offers and answers its index: an 802.3
    // adapter offered {802.5, 802.3} selects 1.
    UINT i = 0;
    while (i < count && media[i] != config_.medium) ++i;
    if (i == count) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    *selected = i;
    initHandle_ = handle;
    // Clears the mark of an earlier halt, so that returned packets are kept for reuse again.
    halted_.store(false, std::memory_order_release);
    // From here on NDIS passes `this` to the handlers. A deserialized miniport may be called on
    // several threads at once, so the adapter guards its state with its own locks.
    NdisMSetAttributesEx(handle, this, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceInternal);
    return NDIS_STATUS_SUCCESS;
}

void Adapter::halt()
{
    // Queued completions use initHandle_, so they must have run before it is cleared below.
    settle();
    if (prepared_ != nullptr && !preparedOut_) {
        PNDIS_BUFFER buffer = nullptr;
        // Freeing a packet does not free the buffers chained to it, so the buffer is taken off and
        // freed on its own.
        NdisUnchainBufferAtFront(prepared_, &buffer);
        if (buffer != nullptr) NdisFreeBuffer(buffer);
        NdisFreePacket(prepared_);
        prepared_ = nullptr;
    }
    // Set before the spare packets are freed: a packet that comes back later finds the mark in
    // packetReturned() and is freed there instead of being kept.
    halted_.store(true, std::memory_order_release);
    freeSparePackets();
    const bool allBack = packetsOut() == 0;
    std::lock_guard guard(lock_);
    initHandle_ = nullptr;
    // Packets still out stay with their pools, for the verifier to report.
    if (allBack) {
        if (packetPool_ != nullptr) NdisFreePacketPool(packetPool_);
        if (bufferPool_ != nullptr) NdisFreeBufferPool(bufferPool_);
        // Null pools make makePools() allocate new ones if the adapter is initialized and
        // indicates again.
        packetPool_ = bufferPool_ = nullptr;
    }
    // The addresses of these frames served as receive contexts. A transfer request that still
    // names one now finds no match and fails.
    recentFrames_.clear();
}

// There is no hardware state to restore, so a reset finishes at once and never pends.
NDIS_STATUS Adapter::reset() { return NDIS_STATUS_SUCCESS; }

void Adapter::setAnswer(NDIS_OID oid, NDIS_STATUS status, std::vector<UCHAR> data)
{
    std::lock_guard guard(lock_);
    // Replaces the built-in answer, for queries and sets alike, and any earlier one for the same
    // OID. The data matters only to a successful query; a successful set reports its whole length
    // as read.
    answersByOid_[oid] = {status, std::move(data)};
}

void Adapter::setAnswerMode(NDIS_OID oid, Answer mode)
{
    std::lock_guard guard(lock_);
    // A mode set for one OID takes precedence over the general mode, including one set later
    // through setAnswers().
    config_.answerModes[oid] = mode;
}

void Adapter::setAnswers(Answer mode)
{
    std::lock_guard guard(lock_);
    config_.answers = mode;
}

std::vector<RequestSeen> Adapter::requests() const
{
    std::lock_guard guard(lock_);
    // Answers a copy, so the caller can walk it while further requests are logged.
    return log_;
}

void Adapter::clearRequests()
{
    std::lock_guard guard(lock_);
    log_.clear();
}

// Logs the request, then answers it in one of three ways: at once, from the worker thread, or when
// releaseHeld() is called. In the last two cases the caller's buffer and count pointers must stay
// valid until the completion.
NDIS_STATUS Adapter::request(bool set, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done, PULONG needed)
{
    Answer mode;
    std::size_t index;
    {
        std::lock_guard guard(lock_);
        auto m = config_.answerModes.find(oid);
        mode = m == config_.answerModes.end() ? config_.answers : m->second;
        // The logged status stays pending until the answer is known; the last field tells whether
        // the request was pended at all.
        RequestSeen seen{set, oid, length, {}, NDIS_STATUS_PENDING, mode != Answer::Immediate};
        // A set's data is copied on arrival, because the buffer belongs to the caller again once
        // the request completes.
        if (set && buffer != nullptr) {
            seen.data.assign(static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + length);
        }
        log_.push_back(std::move(seen));
        // The entry is found again by index, since other requests may be appended, and move the
        // entries, while the lock is released.
        index = log_.size() - 1;
    }
    if (mode == Answer::Immediate) {
        // answer() takes lock_ itself, so it has to run outside the scope above.
        const NDIS_STATUS status = answer(set, oid, buffer, length, done, needed);
        std::lock_guard guard(lock_);
        log_[index].status = status;
        return status;
    }
    const Held held{set, oid, buffer, length, done, needed, index};
    if (mode == Answer::Held) {
        std::lock_guard guard(lock_);
        held_ = held;
    } else {
        // The worker may complete the request before this call has returned pending, as a real
        // adapter's interrupt can.
        post([this, held] { complete(held); });
    }
    return NDIS_STATUS_PENDING;
}

void Adapter::complete(const Held& held)
{
    // The answer is worked out at completion, not on arrival, so a setAnswer() made while the
    // request was held still takes effect.
    const NDIS_STATUS status = answer(held.set, held.oid, held.buffer, held.length, held.done, held.needed);
    NDIS_HANDLE handle;
    {
        std::lock_guard guard(lock_);
        log_[held.logIndex].status = status;
        // Read under the lock but used after it is released: the completion may lead NDIS straight
        // into the next request, which needs the same lock.
        handle = initHandle_;
    }
    KIRQL old;
    // NDIS expects these completions at DISPATCH_LEVEL, and the worker thread does not run there
    // by itself.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (held.set) {
        NdisMSetInformationComplete(handle, status);
    } else {
        NdisMQueryInformationComplete(handle, status);
    }
    KeLowerIrql(old);
}

// Completes the held request on the worker and waits until that is done; answers false when
// nothing was held. It must not be called from a job, since settle() would then wait for the very
// job that is calling it.
bool Adapter::releaseHeld()
{
    std::optional<Held> held;
    {
        std::lock_guard guard(lock_);
        // Taking the request and emptying the slot is one step, so two callers cannot complete the
        // same request.
        held.swap(held_);
    }
    if (!held) return false;
    post([this, h = *held] { complete(h); });
    settle();
    return true;
}

bool Adapter::holding() const
{
    std::lock_guard guard(lock_);
    return held_.has_value();
}

// The thread's stack: completions run driver code, which is written for a
// kernel stack of a few pages; the default 8 MB per thread would exhaust a
// 32-bit address space at a few hundred adapters.
constexpr std::size_t kWorkerStackBytes = 512 * 1024;

// pthread_create needs a plain function, so `this` travels as its argument. The thread is made
// with pthreads because std::thread offers no way to set the stack size.
void* Adapter::workerMain(void* self)
{
    static_cast<Adapter*>(self)->workerLoop();
    return nullptr;
}

void Adapter::post(std::function<void()> job)
{
    std::lock_guard guard(lock_);
    // The thread is made at the first job, so an adapter that answers everything at once costs no
    // thread.
    if (!workerStarted_) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
        const int error = pthread_create(&worker_, &attributes, workerMain, this);
        pthread_attr_destroy(&attributes);
        // Thrown before the job is queued and with workerStarted_ still false: this job is lost to
        // the caller, but the next post() tries to make the thread again.
        if (error != 0) throw std::system_error(error, std::generic_category(), "adapter thread");
        workerStarted_ = true;
    }
    jobs_.push_back(std::move(job));
    wake_.notify_all();
}

// Waits until the queue is empty and no job is running, including jobs posted in the meantime. It
// returns at once if nothing was ever posted.
void Adapter::settle()
{
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return jobs_.empty() && !busy_; });
}

void Adapter::workerLoop()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        // Reached with an empty queue only when stopping, so every queued job still runs before
        // the thread ends.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock that took the job off the queue. Otherwise settle() could see an
        // empty queue and return while the job was still to run.
        busy_ = true;
        // Jobs call into NDIS and may post more jobs or send again, all of which take this lock.
        guard.unlock();
        job();
        guard.lock();
        busy_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

// The answers of a real adapter of the medium.
NDIS_STATUS Adapter::answer(bool set, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done, PULONG needed)
{
    *done = 0;
    *needed = 0;
    std::vector<UCHAR> data;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    const NDIS_MEDIUM medium = config_.medium;
    // NDISWAN's protocol-side adapters answer the Ethernet OIDs too: the
    // protocols above see them as Ethernet.
    const bool ndiswan = medium == NdisMediumWan && config_.deviceName.rfind("\\Device\\NDISWAN", 0) == 0;
    // Decides whether the 802.3 address and list-size queries are answered or refused as not
    // supported.
    const bool ethernetAddress =
        medium == NdisMedium802_3 || medium == NdisMediumDix || medium == NdisMediumWirelessWan || ndiswan;
    {
        std::lock_guard guard(lock_);
        auto it = answersByOid_.find(oid);
        if (it != answersByOid_.end()) {
            status = it->second.first;
            data = it->second.second;
            // A configured answer skips the tables below but still passes the length check at the
            // end.
            goto answered;
        }
    }
    if (set) {
        switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
        case OID_GEN_CURRENT_LOOKAHEAD:
            if (length < 4) {
                *needed = 4;
                return NDIS_STATUS_INVALID_LENGTH;
            }
            // Both targets are ULONGs, and the length check above makes sure that four bytes are
            // there to read.
            std::memcpy(oid == OID_GEN_CURRENT_LOOKAHEAD ? &lookahead_ : &packetFilter_, buffer, 4);
            *done = 4;
            return NDIS_STATUS_SUCCESS;
        case OID_PNP_SET_POWER:
            if (length < 4) {
                *needed = 4;
                return NDIS_STATUS_INVALID_LENGTH;
            }
            std::memcpy(&power_, buffer, 4);
            *done = 4;
            return NDIS_STATUS_SUCCESS;
        case OID_GEN_NETWORK_LAYER_ADDRESSES:
            // The address list is accepted or refused by configuration; its contents are not
            // looked at.
            if (!config_.networkAddresses) return NDIS_STATUS_NOT_SUPPORTED;
            *done = length;
            return NDIS_STATUS_SUCCESS;
        case OID_TCP_TASK_OFFLOAD:
            if (!config_.taskOffload) return NDIS_STATUS_NOT_SUPPORTED;
            *done = length;
            return NDIS_STATUS_SUCCESS;
        case OID_802_3_MULTICAST_LIST:
        case OID_GEN_PROTOCOL_OPTIONS:
        case OID_GEN_VLAN_ID:
            *done = length;
            return NDIS_STATUS_SUCCESS;
        default:
            return NDIS_STATUS_NOT_SUPPORTED;
        }
    }
    switch (oid) {
    case OID_GEN_CURRENT_LOOKAHEAD: putUlong(data, lookahead_); break;
    case OID_GEN_MAXIMUM_LOOKAHEAD: putUlong(data, config_.maxFrameSize); break;
    case OID_GEN_MAXIMUM_FRAME_SIZE: putUlong(data, config_.maxFrameSize); break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE: putUlong(data, config_.maxTotalSize); break;
    case OID_GEN_LINK_SPEED: putUlong(data, config_.linkSpeed); break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE: putUlong(data, static_cast<ULONG>(medium)); break;
    // NDIS counts 0 as connected and 1 as disconnected.
    case OID_GEN_MEDIA_CONNECT_STATUS: putUlong(data, config_.connected ? 0 : 1); break;
    case OID_GEN_HARDWARE_STATUS: putUlong(data, 0); break;
    case OID_GEN_MAC_OPTIONS: putUlong(data, 0); break;
    case OID_GEN_MAXIMUM_SEND_PACKETS: putUlong(data, 1); break;
    case OID_GEN_CURRENT_PACKET_FILTER: putUlong(data, packetFilter_); break;
    case OID_GEN_VENDOR_ID: putUlong(data, 0x00005e02); break;
    // Two bytes, low one first: 0x0500 stands for NDIS 5.0, the version worldNicEntry registers
    // with.
    case OID_GEN_DRIVER_VERSION: data = {0x00, 0x05}; break;
    case OID_GEN_VENDOR_DRIVER_VERSION: putUlong(data, 0x00010000); break;
    case OID_GEN_VENDOR_DESCRIPTION: {
        const char text[] = "Emulated network adapter";
        // sizeof counts the terminating null, so the text goes out as a complete C string.
        data.assign(text, text + sizeof text);
        break;
    }
    case OID_802_3_CURRENT_ADDRESS:
    case OID_802_3_PERMANENT_ADDRESS:
        if (!ethernetAddress) return NDIS_STATUS_NOT_SUPPORTED;
        data.assign(config_.mac.begin(), config_.mac.end());
        break;
    case OID_802_3_MAXIMUM_LIST_SIZE:
        if (!ethernetAddress) return NDIS_STATUS_NOT_SUPPORTED;
        putUlong(data, 32);
        break;
    case OID_802_5_CURRENT_ADDRESS:
    case OID_802_5_PERMANENT_ADDRESS:
        if (medium != NdisMedium802_5) return NDIS_STATUS_NOT_SUPPORTED;
        data.assign(config_.mac.begin(), config_.mac.end());
        break;
    case OID_FDDI_LONG_CURRENT_ADDR:
    case OID_FDDI_LONG_PERMANENT_ADDR:
        if (medium != NdisMediumFddi) return NDIS_STATUS_NOT_SUPPORTED;
        data.assign(config_.mac.begin(), config_.mac.end());
        break;
    case OID_ARCNET_CURRENT_ADDRESS:
    case OID_ARCNET_PERMANENT_ADDRESS:
        if (medium != NdisMediumArcnet878_2 && medium != NdisMediumArcnetRaw) return NDIS_STATUS_NOT_SUPPORTED;
        // An ARCNET address is a single byte; the last byte of the configured address serves.
        data = {config_.mac[5]};
        break;
    case OID_WAN_CURRENT_ADDRESS:
    case OID_WAN_PERMANENT_ADDRESS:
        if (medium != NdisMediumWan) return NDIS_STATUS_NOT_SUPPORTED;
        data.assign(config_.mac.begin(), config_.mac.end());
        break;
    case OID_WAN_GET_INFO:
        if (medium != NdisMediumWan) return NDIS_STATUS_NOT_SUPPORTED;
        data = bytesOf(config_.wanInfo);
        break;
    case OID_WAN_MEDIUM_SUBTYPE:
        if (medium != NdisMediumWan) return NDIS_STATUS_NOT_SUPPORTED;
        putUlong(data, 0);
        break;
    case OID_PNP_CAPABILITIES:
        if (!config_.powerManagement) return NDIS_STATUS_NOT_SUPPORTED;
        data = bytesOf(config_.pnp);
        break;
    // Success without data tells that the adapter can go to the power state asked about.
    case OID_PNP_QUERY_POWER: return NDIS_STATUS_SUCCESS;
    case OID_TCP_TASK_OFFLOAD: {
        if (!config_.taskOffload) return NDIS_STATUS_NOT_SUPPORTED;
        NDIS_TASK_OFFLOAD_HEADER header{};
        // Starts from the caller's header, when there is one, so that the fields not overwritten
        // below go back as they were asked.
        if (length >= sizeof header && buffer != nullptr) std::memcpy(&header, buffer, sizeof header);
        header.Version = NDIS_TASK_OFFLOAD_VERSION;
        header.Size = sizeof header;
        // An offset of 0 says that no task follows: the adapter answers the query but offers no
        // offload.
        header.OffsetFirstTask = 0;
        data = bytesOf(header);
        break;
    }
    default: return NDIS_STATUS_NOT_SUPPORTED;
    }
answered:
    // A configured failure goes out with both counts at 0.
    if (status != NDIS_STATUS_SUCCESS) return status;
    // Only a configured answer brings a set here, since each case of the set table returns by
    // itself.
    if (set) {
        *done = length;
        return status;
    }
    // Nothing is copied in part. A ULONG asked for with a 2-byte buffer answers invalid length,
    // with 4 bytes needed and 0 written.
    if (length < data.size() || (buffer == nullptr && !data.empty())) {
        *needed = static_cast<ULONG>(data.size());
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Only the real data is copied. overReportBytes raises the reported count alone, so a test can
    // make the adapter claim more than it wrote.
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    *done = static_cast<ULONG>(data.size()) + config_.overReportBytes;
    return NDIS_STATUS_SUCCESS;
}

// ---- Frames ------------------------------------------------------------------------

void Adapter::addSendSink(SendSink sink) { sendSinks_.push_back(std::move(sink)); }

// Shows the frame to the sinks, records it if asked, then finishes the send as configured: at once
// with the configured status, from the worker, or at completeHeldSends().
NDIS_STATUS Adapter::send(PNDIS_PACKET packet)
{
    // The sinks run before the lock is taken, so they may call back into the adapter. Gathering
    // the frame is skipped when nobody looks at it.
    if (!sendSinks_.empty()) {
        const GatheredFrame frame(packet);
        for (const SendSink& sink : sendSinks_) sink(frame.bytes());
    }
    Answer mode;
    NDIS_STATUS status;
    {
        std::lock_guard guard(lock_);
        mode = config_.sends;
        // A send completed by the worker keeps the status read here, even if the configuration
        // changes before then.
        status = config_.sendStatus;
        if (config_.recordWire) {
            SentFrame frame{{}, {}, packet->Private.Flags};
            // Copies the bytes in chain order and notes each buffer's length, so that a test can
            // check how the frame was cut as well as what it held.
            for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) {
                const auto* p = static_cast<const UCHAR*>(MmGetSystemAddressForMdl(b));
                frame.bytes.insert(frame.bytes.end(), p, p + b->ByteCount);
                frame.bufferLengths.push_back(b->ByteCount);
            }
            wire_.push_back(std::move(frame));
        }
        // Joins the list under the same lock that read the mode, so that a send seen as held is
        // also there for completeHeldSends().
        if (mode == Answer::Held) heldSends_.push_back(packet);
    }
    if (mode == Answer::Immediate) return status;
    if (mode == Answer::Pending) {
        // Posted outside the scope above, because post() takes lock_ too.
        post([this, packet, status] {
            atDispatch([&] { NdisMSendComplete(initHandle_, packet, status); });
        });
    }
    return NDIS_STATUS_PENDING;
}

bool Adapter::wanMiniport() const
{
    // An adapter with an NDISWAN device name is NDISWAN's protocol side and takes ordinary
    // packets, although its medium is WAN as well.
    return config_.medium == NdisMediumWan && config_.deviceName.rfind("\\Device\\NDISWAN", 0) != 0;
}

NDIS_STATUS Adapter::wanSend(NDIS_HANDLE link, PNDIS_WAN_PACKET packet)
{
    Answer mode;
    NDIS_STATUS status;
    {
        std::lock_guard guard(lock_);
        mode = config_.sends;
        status = config_.sendStatus;
        if (config_.recordWire) {
            // A WAN packet is one contiguous piece, so a single length is recorded, with flags 0
            // and the link it was sent on.
            wire_.push_back({std::vector<UCHAR>(packet->CurrentBuffer, packet->CurrentBuffer + packet->CurrentLength),
                             {packet->CurrentLength}, 0, link});
        }
    }
    if (mode == Answer::Immediate) return status;
    // Any mode other than Immediate completes from the worker; WAN sends are not put on the held
    // list.
    post([this, packet, status] { atDispatch([&] { NdisMWanSendComplete(initHandle_, packet, status); }); });
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS Adapter::wanIndicate(NDIS_HANDLE linkContext, const std::vector<UCHAR>& frame)
{
    // NDIS takes a writable pointer, so the receivers get a copy and the caller's frame stays
    // unchanged. The copy lasts only for the indication.
    std::vector<UCHAR> bytes = frame;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    atDispatch([&] {
        NdisMWanIndicateReceive(&status, initHandle_, linkContext, bytes.data(), static_cast<UINT>(bytes.size()));
        NdisMWanIndicateReceiveComplete(initHandle_, linkContext);
    });
    return status;
}

std::vector<SentFrame> Adapter::wire() const
{
    std::lock_guard guard(lock_);
    return wire_;
}

void Adapter::clearWire()
{
    std::lock_guard guard(lock_);
    wire_.clear();
}

std::size_t Adapter::sendsHeld() const
{
    std::lock_guard guard(lock_);
    return heldSends_.size();
}

void Adapter::setSends(Answer mode)
{
    std::lock_guard guard(lock_);
    config_.sends = mode;
}

std::size_t Adapter::completeHeldSends()
{
    std::vector<PNDIS_PACKET> held;
    NDIS_STATUS status;
    {
        std::lock_guard guard(lock_);
        // Takes the whole list at once: a send made from inside a completion goes to the new list
        // and waits for the next call.
        held.swap(heldSends_);
        status = config_.sendStatus;
    }
    // Completes the sends in the order they were made, at one raise of the IRQL and without the
    // lock, since a completion may send again.
    atDispatch([&] {
        for (PNDIS_PACKET p : held) NdisMSendComplete(initHandle_, p, status);
    });
    return held.size();
}

bool Adapter::indicate(const std::vector<UCHAR>& frame, const IndicateOptions& options)
{
    return indicate(std::span<const UCHAR>(frame), options);
}

// Answers false only when a packet, buffer or pool could not be made. A true result does not mean
// that a protocol took the frame.
bool Adapter::indicate(std::span<const UCHAR> frame, const IndicateOptions& options)
{
    // A frame shorter than the header is all header: 10 bytes on 802.3 give a header of 10 and no
    // data.
    const UINT headerSize = std::min<UINT>(headerBytes(config_.medium), static_cast<UINT>(frame.size()));
    if (options.how == Indication::Lookahead) {
        LookaheadFrame* f;
        {
            auto owned = std::make_unique<LookaheadFrame>(LookaheadFrame{{frame.begin(), frame.end()}, headerSize});
            // The address of this copy is the receive context by which transferData() finds the
            // frame again.
            f = owned.get();
            std::lock_guard guard(lock_);
            recentFrames_.push_back(std::move(owned));
            // Only the latest kRecentFrames frames can still be transferred; a request for an
            // older one fails.
            if (recentFrames_.size() > kRecentFrames) recentFrames_.pop_front();
        }
        const UINT size = static_cast<UINT>(frame.size()) - headerSize;
        // A lookahead of 0, or one larger than the data, means all of it. For a 1514-byte 802.3
        // frame, 128 gives a lookahead of 128 out of 1500, and 2000 gives 1500.
        const UINT look = options.lookahead == 0 || options.lookahead > size ? size : options.lookahead;
        PUCHAR bytes = f->bytes.data();
        atDispatch([&] {
            switch (config_.medium) {
            case NdisMedium802_5:
                NdisMTrIndicateReceive(initHandle_, f, bytes, headerSize, bytes + headerSize, look, size);
                NdisMTrIndicateReceiveComplete(initHandle_);
                break;
            case NdisMediumFddi:
                NdisMFddiIndicateReceive(initHandle_, f, bytes, headerSize, bytes + headerSize, look, size);
                NdisMFddiIndicateReceiveComplete(initHandle_);
                break;
            // The other media, ARCNET and WAN among them, are indicated through the Ethernet path,
            // with the header length of their own medium.
            default:
                NdisMEthIndicateReceive(initHandle_, f, bytes, headerSize, bytes + headerSize, look, size);
                NdisMEthIndicateReceiveComplete(initHandle_);
                break;
            }
        });
        return true;
    }
    if (!makePools()) return false;
    NDIS_STATUS status;
    // Counts the packet as out from here on, so each failure below has to give the record back.
    IndicatedPacket* record = takeRecord();
    // A new record has no packet, and neither has one whose packet was freed at a halt. Otherwise
    // the packet of an earlier frame is used again.
    if (record->packet == nullptr) {
        NdisAllocatePacket(&status, &record->packet, packetPool_);
        if (status != NDIS_STATUS_SUCCESS) {
            record->packet = nullptr;
            giveRecord(record, false);
            return false;
        }
        *reinterpret_cast<IndicatedPacket**>(record->packet->MiniportReserved) = record;
    }
    PNDIS_PACKET packet = record->packet;
    // The usual frame: one piece into the record's first buffer, made for
    // an earlier frame.
    if (options.cuts.empty() && !record->buffers.empty()) {
        const UINT length = static_cast<UINT>(frame.size());
        PUCHAR bytes = record->place(length);
        std::copy(frame.begin(), frame.end(), bytes);
        PNDIS_BUFFER buffer = record->buffers.front();
        // The descriptor must be aimed anew for each frame, because place() may answer a different
        // address than last time.
        aimBuffer(buffer, bytes, length);
        NdisChainBufferAtBack(packet, buffer);
        return indicateMade(packet, headerSize, options.how == Indication::PacketResources);
    }
    // One buffer from each cut to the next (cuts out of order or outside
    // the frame are left out).
    ULONG from = 0;
    // Appends the bytes from the last cut up to `to`. With 100 bytes and cuts 14, 10, 60 the
    // pieces are 0-14, 14-60 and 60-100; the 10 is passed over because it does not lie beyond 14.
    auto piece = [&](ULONG to) {
        const std::size_t index = record->used;  // the piece place() hands out
        const UINT length = static_cast<UINT>(to - from);
        PUCHAR bytes = record->place(length);
        std::copy(frame.begin() + from, frame.begin() + to, bytes);
        from = to;
        PNDIS_BUFFER buffer = index < record->buffers.size() ? record->buffers[index] : nullptr;
        if (buffer != nullptr) {
            aimBuffer(buffer, bytes, length);
        } else {
            NdisAllocateBuffer(&status, &buffer, bufferPool_, bytes, length);
            if (status != NDIS_STATUS_SUCCESS) return false;
            record->buffers.resize(index + 1, nullptr);
            // The record keeps the descriptor for later frames; freeSparePackets() frees it.
            record->buffers[index] = buffer;
        }
        NdisChainBufferAtBack(packet, buffer);
        return true;
    };
    bool made = true;
    for (ULONG c : options.cuts)
        if (made && c > from && c < frame.size()) made = piece(c);
    // The last piece runs to the end of the frame, so even a frame without usable cuts has one
    // buffer.
    if (!made || !piece(static_cast<ULONG>(frame.size()))) {
        // Takes off the pieces chained so far, so that the record's next frame starts with an
        // empty packet.
        emptyPacket(packet);
        giveRecord(record, false);
        return false;
    }
    return indicateMade(packet, headerSize, options.how == Indication::PacketResources);
}

bool Adapter::indicateMade(PNDIS_PACKET packet, UINT headerSize, bool resources)
{
    NDIS_SET_PACKET_HEADER_SIZE(packet, headerSize);
    // With success the protocols may keep the packet and return it later; with
    // NDIS_STATUS_RESOURCES they must copy it before the indication returns.
    NDIS_SET_PACKET_STATUS(packet, resources ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS);
    // A packet indicated with success may already be back, and in use for another frame, when this
    // call returns. It must not be touched afterwards.
    atDispatch([&] { NdisMIndicateReceivePacket(initHandle_, &packet, 1); });
    // NDIS does not return a packet marked with resources, so the adapter takes it back itself.
    if (resources) packetReturned(packet);
    return true;
}

// Pools for indications are made at the first one: most adapters of a large
// scene never indicate.
bool Adapter::makePools()
{
    NDIS_STATUS status;
    // Each pool is tested by itself, so a call after a partial failure makes only the one that is
    // missing.
    if (packetPool_ == nullptr) {
        NdisAllocatePacketPool(&status, &packetPool_, 256, 16);
        if (status != NDIS_STATUS_SUCCESS) return false;
    }
    if (bufferPool_ == nullptr) {
        NdisAllocateBufferPool(&status, &bufferPool_, 1024);
        if (status != NDIS_STATUS_SUCCESS) return false;
    }
    return true;
}

void Adapter::emptyPacket(PNDIS_PACKET packet)
{
    // Drops the buffer chain without freeing the buffers, which still belong to the record.
    NdisReinitializePacket(packet);
    // Reinitializing leaves the flags alone, so they are cleared here to keep them out of the next
    // frame.
    packet->Private.Flags = 0;
}

void Adapter::freeSparePackets()
{
    std::lock_guard guard(recordLock_);
    // The records stay in the spare list without packet and buffers, so a second call finds
    // nothing to free and a later indicate() can fill them again.
    for (IndicatedPacket* record : spareRecords_) {
        for (PNDIS_BUFFER b : record->buffers)
            if (b != nullptr) NdisFreeBuffer(b);
        record->buffers.clear();
        if (record->packet != nullptr) NdisFreePacket(record->packet);
        record->packet = nullptr;
    }
}

// Builds one packet that indicatePrepared() can indicate again and again without allocating or
// copying. It belongs to no record and is freed by halt().
bool Adapter::prepare(const std::vector<UCHAR>& frame)
{
    if (!makePools()) return false;
    NDIS_STATUS status;
    // The buffer describes this member's memory, so the member must not change while the packet is
    // in use.
    preparedFrame_ = frame;
    NdisAllocatePacket(&status, &prepared_, packetPool_);
    if (status != NDIS_STATUS_SUCCESS) return false;
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(&status, &buffer, bufferPool_, preparedFrame_.data(), UINT(preparedFrame_.size()));
    if (status != NDIS_STATUS_SUCCESS) return false;
    NdisChainBufferAtBack(prepared_, buffer);
    NDIS_SET_PACKET_HEADER_SIZE(prepared_, headerBytes(config_.medium));
    return true;
}

bool Adapter::indicatePrepared()
{
    // Set before the indication, because the packet may be returned from inside it.
    preparedOut_ = true;
    NDIS_SET_PACKET_STATUS(prepared_, NDIS_STATUS_SUCCESS);
    PNDIS_PACKET packet = prepared_;
    atDispatch([&] { NdisMIndicateReceivePacket(initHandle_, &packet, 1); });
    // True when the packet came back during the indication; false while a receiver still holds it,
    // and then it must not be indicated again.
    return !preparedOut_;
}

void Adapter::packetReturned(PNDIS_PACKET packet)
{
    // Tested first, because the prepared packet has no record in its reserved area.
    if (packet == prepared_ && packet != nullptr) {
        preparedOut_ = false;
        return;
    }
    IndicatedPacket* record = *reinterpret_cast<IndicatedPacket**>(packet->MiniportReserved);
    emptyPacket(packet);
    // The packet must be emptied before this call: once the record is among the spares, another
    // thread may take it.
    giveRecord(record, true);
    // After a halt nobody will use the spare again. The check follows giveRecord() because only
    // packets in the spare list are freed.
    if (__builtin_expect(halted_.load(std::memory_order_acquire), 0)) freeSparePackets();
}

PUCHAR Adapter::IndicatedPacket::place(std::size_t size)
{
    // Adding a piece may move the vectors, but not the memory they hold, so buffers already aimed
    // at earlier pieces stay valid.
    if (used == pieces.size()) pieces.emplace_back();
    std::vector<UCHAR>& piece = pieces[used++];
    // Grown to exactly the size asked for, so that the bytes end where the
    // allocation does.
    if (piece.size() < size) piece = std::vector<UCHAR>(size);
    // Answers the tail of the piece: 60 bytes in a piece of 1500 start at offset 1440, so reading
    // past the frame leaves the allocation and a memory checker can notice it.
    return piece.data() + piece.size() - size;
}

Adapter::IndicatedPacket* Adapter::takeRecord()
{
    std::lock_guard guard(recordLock_);
    // The writers hold recordLock_, so a separate load and store lose no count. The counter is
    // atomic for packetsOut(), which reads it without the lock.
    packetsOut_.store(packetsOut_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (spareRecords_.empty()) {
        // records_ owns the records for the adapter's whole life; the spare list holds plain
        // pointers to them.
        records_.push_back(std::make_unique<IndicatedPacket>());
        return records_.back().get();
    }
    // The record returned last is taken first, as its memory is the most likely to be still in the
    // cache.
    IndicatedPacket* record = spareRecords_.back();
    spareRecords_.pop_back();
    return record;
}

void Adapter::giveRecord(IndicatedPacket* record, bool returned)
{
    // Lets place() hand out the pieces from the first one again. It comes before the record joins
    // the spares, where others can take it.
    record->used = 0;
    std::lock_guard guard(recordLock_);
    // Pairs with the acquire in packetsOut(): a thread that reads the lowered count also sees what
    // was done to the packet before it.
    packetsOut_.store(packetsOut_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    // Records given back after a failed indication are not counted as returned packets.
    returned_ += returned ? 1 : 0;
    spareRecords_.push_back(record);
}

std::size_t Adapter::packetsOut() const { return packetsOut_.load(std::memory_order_acquire); }

std::size_t Adapter::packetsReturned() const
{
    std::lock_guard guard(recordLock_);
    return returned_;
}

NDIS_STATUS Adapter::transferData(PNDIS_PACKET packet, PUINT transferred, NDIS_HANDLE receiveContext, UINT offset,
                                  UINT count)
{
    *transferred = 0;
    const LookaheadFrame* f = nullptr;
    Answer mode;
    {
        std::lock_guard guard(lock_);
        // The context is only compared with the frames still kept and not followed, so one whose
        // frame is gone leads to a failure, not to freed memory.
        for (const auto& r : recentFrames_)
            if (r.get() == receiveContext) f = r.get();
        mode = config_.transfers;
    }
    if (f == nullptr) return NDIS_STATUS_FAILURE;
    const UINT size = static_cast<UINT>(f->bytes.size()) - f->headerSize;
    // The offset counts from the end of the header. With 1500 bytes of data, offset 128 and count
    // 2000 give 1372; an offset of 1500 or more gives 0 instead of wrapping around.
    const UINT n = offset >= size ? 0 : std::min(count, size - offset);
    const UCHAR* from = f->bytes.data() + f->headerSize + offset;
    UINT done = 0;
    // Spreads the data over the packet's buffers and stops when they are full, so fewer bytes than
    // asked for may be reported.
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr && done < n; b = b->Next) {
        const UINT piece = std::min<UINT>(b->ByteCount, n - done);
        std::memcpy(MmGetSystemAddressForMdl(b), from + done, piece);
        done += piece;
    }
    if (mode == Answer::Immediate) {
        *transferred = done;
        return NDIS_STATUS_SUCCESS;
    }
    // The data is already in place; only the completion comes later, and it carries the byte
    // count. The count answered directly stays 0.
    post([this, packet, done] {
        atDispatch([&] { NdisMTransferDataComplete(initHandle_, packet, NDIS_STATUS_SUCCESS, done); });
    });
    return NDIS_STATUS_PENDING;
}

// ---- Status ------------------------------------------------------------------------

void Adapter::indicateStatus(NDIS_STATUS status, const void* buffer, UINT size, bool complete)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // NDIS takes a writable buffer, and a receiver may write its answer into it, so a caller that
    // expects one must pass memory that can be written.
    NdisMIndicateStatus(handle_, status, const_cast<void*>(buffer), size);
    // Leaving this out lets a caller indicate several statuses and close them together with
    // indicateStatusComplete().
    if (complete) NdisMIndicateStatusComplete(handle_);
    KeLowerIrql(old);
}

void Adapter::indicateStatusComplete()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMIndicateStatusComplete(handle_);
    KeLowerIrql(old);
}

void Adapter::mediaConnect()
{
    // Changed before the indication, so that a protocol asking for the connect status from its
    // status handler gets the new state.
    config_.connected = true;
    indicateStatus(NDIS_STATUS_MEDIA_CONNECT);
}

void Adapter::mediaDisconnect()
{
    config_.connected = false;
    indicateStatus(NDIS_STATUS_MEDIA_DISCONNECT);
}

void Adapter::resetStart() { indicateStatus(NDIS_STATUS_RESET_START); }
void Adapter::resetEnd() { indicateStatus(NDIS_STATUS_RESET_END); }

void Adapter::wanLineUp(const LineUp& l)
{
    // The structure below points into this name and into the copied protocol buffer, so both must
    // live until indicateStatus() returns.
    std::u16string name = platform::utf16(l.deviceName);
    std::vector<UCHAR> protocolBuffer = l.protocolBuffer;
    NDIS_WAN_LINE_UP up{};
    up.LinkSpeed = l.linkSpeed;
    up.MaximumTotalSize = l.maximumTotalSize;
    up.Quality = NdisWanRaw;
    up.SendWindow = l.sendWindow;
    std::memcpy(up.RemoteAddress, l.remote.data(), 6);
    std::memcpy(up.LocalAddress, l.local.data(), 6);
    up.ProtocolBufferLength = static_cast<ULONG>(protocolBuffer.size());
    up.ProtocolBuffer = protocolBuffer.empty() ? nullptr : protocolBuffer.data();
    up.ProtocolType = l.protocolType;
    // Lengths are in bytes of UTF-16 without a terminator: a name of 10 characters gives 20.
    up.DeviceName.Length = static_cast<USHORT>(name.size() * 2);
    up.DeviceName.MaximumLength = static_cast<USHORT>(name.size() * 2);
    up.DeviceName.Buffer = name.empty() ? nullptr : name.data();
    // The structure is local, so whatever a receiver writes into it is gone when this returns.
    indicateStatus(NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
}

void Adapter::wanLineDown(const std::array<UCHAR, 6>& remote, const std::array<UCHAR, 6>& local)
{
    // The two addresses are all that names the link here; the other fields stay zero.
    NDIS_WAN_LINE_DOWN down{};
    std::memcpy(down.RemoteAddress, remote.data(), 6);
    std::memcpy(down.LocalAddress, local.data(), 6);
    indicateStatus(NDIS_STATUS_WAN_LINE_DOWN, &down, sizeof down);
}

}  // namespace world
