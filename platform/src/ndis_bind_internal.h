// NDIS binding inside the platform: adapters (miniport instances, ordinary
// and virtual), the opens of protocols on them, bind and unbind contexts,
// configuration handles, and NDIS's own worker thread.
//
// One lock guards every record here (BindLock below); it is never held
// while a driver's code runs. Records copy what they need of the
// registrations (characteristics, names, driver objects), so that a
// registration released under them leaves nothing dangling.
#pragma once
#include <nt/ndis.h>
#include <platform/ndis_world.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <platform/short_lock.h>

#include "address_table.h"

namespace platform::detail {

struct NdisOpen;

// ---- The bind lock -------------------------------------------------------------

// The calls every packet makes (sends, their completions, indications) only
// read the records, apart from the counts a close or a halt waits for; the
// rest (opens, closes, binds, requests, state changes) is rare. So the lock
// has a reader side per thread and a writer side for everything else.
//
// Each thread that reads gets a stripe of its own (up to kBindStripes
// threads at once; a stripe is given back when its thread ends), on a cache
// line of its own. A reader (BindReader) marks its stripe inside with a
// plain store and then looks for a writer: none, and it reads on; one, and
// it steps out and waits for the writer to finish. A writer (lock()/unlock(),
// for std::lock_guard; one at a time) raises the writer flag, makes every
// thread fence (platform::host::heavyFence), and waits until no stripe is
// inside. The heavy fence stands for the full fence each reader would need
// between marking itself inside and looking for a writer, so a reader costs
// two plain stores and a load, no locked instruction: either the reader sees
// the flag or the writer sees the reader inside. Where the host has no
// asymmetric fence, readers fence for themselves. A thread that finds every
// stripe taken reads under the writer side.
//
// A reader must not take the lock again, shared or exclusive, before it
// steps out.
constexpr unsigned kBindStripes = 64;
constexpr unsigned kNoStripe = kBindStripes;  // every stripe taken: the thread reads under the writer side

// The calling thread's stripe: kNoStripe when every stripe is taken (such a
// thread asks again next time), and from the moment its stripe went back as
// the thread ends.
extern __thread unsigned bindStripeTag __attribute__((tls_model("initial-exec")));  // stripe + 1; 0: none yet
unsigned assignBindStripe();
inline unsigned bindStripe()
{
    const unsigned tag = bindStripeTag;
    return __builtin_expect(tag != 0, 1) ? tag - 1 : assignBindStripe();
}

class BindLock {
public:
    BindLock();
    // The writer side.
    void lock();
    void unlock();
    // The reader side, on the calling thread's stripe (not kNoStripe).
    void lockStripe(unsigned stripe)
    {
        Stripe& s = stripes_[stripe];
        for (;;) {
            s.inside.store(true, std::memory_order_relaxed);
            if (__builtin_expect(asymmetric_, 1)) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                std::atomic_thread_fence(std::memory_order_seq_cst);
            }
            if (__builtin_expect(!writer_.load(std::memory_order_acquire), 1)) return;
            s.inside.store(false, std::memory_order_release);
            waitForWriter();
        }
    }
    void unlockStripe(unsigned stripe) { stripes_[stripe].inside.store(false, std::memory_order_release); }
    // Takes a free stripe for the calling thread; kNoStripe when none is.
    unsigned takeStripe();
    void giveBackStripe(unsigned stripe);

private:
    void waitForWriter();

    struct alignas(64) Stripe {
        std::atomic<bool> inside{false};  // written by the stripe's thread only
        std::atomic<bool> taken{false};   // a live thread has it
    };
    Stripe stripes_[kBindStripes];
    // Read by every reader, written by writers only.
    alignas(64) std::atomic<bool> writer_{false};
    bool asymmetric_;              // the host has asymmetric fences
    platform::ShortLock writers_;  // one writer at a time
};

// A count that per-packet calls change under their stripe of the bind lock:
// each changes its own stripe's part (one may add on one stripe and take
// off on another, so a part may be negative); the count is the sum of the
// parts, read with the lock held exclusive. The parts of one count lie side
// by side (sixteen stripes to a line): they are written by plain stores,
// never by locked instructions.
class StripedCount {
public:
    // The caller holds the bind lock, its stripe or the writer side.
    void add(int n) { parts_[bindStripe()] += n; }
    void add(unsigned stripe, int n) { parts_[stripe] += n; }
    // The caller holds the bind lock exclusive.
    int total() const
    {
        int sum = 0;
        for (int part : parts_) sum += part;
        return sum;
    }

private:
    int parts_[kBindStripes + 1] = {};  // the last: threads without a stripe, under the writer side
};

struct NdisAdapter {
    std::uint64_t id;        // never reused: tells a new adapter of the same name from an old one
    std::u16string name;     // device name
    std::u16string lookupName;  // nameKey(name): what lookups compare
    PDRIVER_OBJECT driver;   // the miniport's driver
    NDIS_HANDLE driverHandle;  // its miniport registration (compared, never followed)
    NDIS40_MINIPORT_CHARACTERISTICS chars;
    bool isVirtual;
    NDIS_HANDLE deviceContext = nullptr;  // virtual adapters
    void* hostContext = nullptr;           // ordinary adapters
    platform::ndis::AdapterState state;
    NDIS_HANDLE context = nullptr;  // MiniportAdapterContext
    bool attributesSet = false;
    ULONG attributeFlags = 0;
    NDIS_MEDIUM medium = NdisMediumMax;
    std::vector<NDIS_MEDIUM> offered;
    std::vector<NdisOpen*> opens;

    // Requests reach the miniport one at a time.
    struct Pending {
        NdisOpen* open;
        PNDIS_REQUEST request;
    };
    std::deque<Pending> queued;
    bool busy = false;              // a request is at the miniport
    Pending current{};
    bool inHandler = false;         // the query or set handler is still running
    bool completedEarly = false;    // ...and the miniport already completed it
    NDIS_STATUS earlyStatus = 0;

    bool resetInProgress = false;
    NdisOpen* resetOpen = nullptr;  // the open whose NdisReset is in progress
    StripedCount activeCalls{};     // calls into protocols on behalf of this adapter
};

struct NdisOpen {
    NdisAdapter* adapter;
    NDIS_HANDLE protocolHandle;
    std::u16string protocolName;
    PDRIVER_OBJECT protocolDriver;
    NDIS40_PROTOCOL_CHARACTERISTICS chars;
    NDIS_HANDLE bindingContext;
    platform::ndis::OpenState state;
    NDIS_MEDIUM medium;
    int outstandingRequests = 0;  // requests issued and not completed
    bool closeWaits = false;      // a close pends until its requests, transfers and sends are done
    StripedCount activeCalls{};       // indications and completions being delivered to it
    StripedCount pendingSends{};      // sent packets the miniport has not completed yet
    StripedCount pendingTransfers{};  // transfer-data requests not completed yet
    bool unbinding = false;
};

// A bind or unbind offered to a protocol: completed by the handler's
// answer or by NdisComplete(Un)bindAdapter.
struct NdisHandlerContext {
    bool unbind;
    std::mutex lock;
    std::condition_variable done;
    bool pended = false;     // the handler answered pending; guarded by lock
    bool completed = false;  // NdisComplete... was called; guarded by lock
    NDIS_STATUS status = 0;  // guarded by lock
};

struct NdisBindState {
    BindLock lock;
    std::uint64_t nextId = 1;
    std::vector<NdisAdapter*> adapters;
    AddressTable<const void*, bool> adapterHandles;  // the same adapters, for handle checks on every call
    std::vector<NdisOpen*> opens;
    AddressTable<const void*, bool> openHandles;  // the same opens, for handle checks on every call
    std::vector<NdisHandlerContext*> contexts;
    std::vector<void*> configurations;
    // (protocol handle, adapter id) pairs offered to a bind handler.
    std::vector<std::pair<NDIS_HANDLE, std::uint64_t>> offered;
    // Behaviour, by name key.
    std::map<std::u16string, platform::ndis::OpenBehaviour> openBehaviour;
    std::map<std::u16string, std::vector<NDIS_MEDIUM>> instanceMedia;
    bool deferInstances = false;
    bool cancelTooLate = false;  // cancelling a deferred instance starts it instead
    NDIS_STATUS failNextInstance = 0;
    // Records.
    std::vector<platform::ndis::BindRecord> binds;
    std::vector<platform::ndis::InstanceRecord> instances;
};
inline NdisBindState& bindState()
{
    static NdisBindState* s = new NdisBindState;  // never destroyed: NDIS's thread may outlive static destruction
    return *s;
}

// Holds the calling thread's stripe of the bind lock: enough to read every
// record and to change the StripedCounts.
class BindReader {
public:
    BindReader() : stripe_(bindStripe())
    {
        if (__builtin_expect(stripe_ != kNoStripe, 1)) {
            bindState().lock.lockStripe(stripe_);
        } else {
            bindState().lock.lock();
        }
    }
    ~BindReader()
    {
        if (__builtin_expect(stripe_ != kNoStripe, 1)) {
            bindState().lock.unlockStripe(stripe_);
        } else {
            bindState().lock.unlock();
        }
    }
    BindReader(const BindReader&) = delete;
    BindReader& operator=(const BindReader&) = delete;
    unsigned stripe() const { return stripe_; }

private:
    unsigned stripe_;
};

// Caller holds bindState().lock (a stripe or all).
inline NdisAdapter* liveAdapter(NDIS_HANDLE handle)
{
    return bindState().adapterHandles.find(handle) != nullptr ? static_cast<NdisAdapter*>(handle) : nullptr;
}
inline NdisOpen* liveOpen(NDIS_HANDLE handle)
{
    return bindState().openHandles.find(handle) != nullptr ? static_cast<NdisOpen*>(handle) : nullptr;
}
// Files and unfiles an adapter record; caller holds bindState().lock exclusive.
void addAdapterRecord(NdisAdapter* adapter);
void eraseAdapterRecord(NdisAdapter* adapter);
// The open behind a protocol's binding handle when a call can go through it
// now. Reports a handle that is not an open binding (answers null, *status
// untouched); answers null with NDIS_STATUS_CLOSING while the open or its
// adapter is closing or not running.
NdisOpen* callableOpen(NDIS_HANDLE handle, const char* routine, NDIS_STATUS* status);
NdisAdapter* adapterNamed(const std::u16string& name);

// Runs `work` in NDIS's own thread, after everything posted before it.
void ndisPost(std::function<void()> work);
void ndisWaitIdle();

// Raises to DISPATCH_LEVEL for a call that NDIS makes at that level, and
// restores the caller's level afterwards.
class AtDispatch {
public:
    AtDispatch();
    ~AtDispatch();
    AtDispatch(const AtDispatch&) = delete;
    AtDispatch& operator=(const AtDispatch&) = delete;

private:
    KIRQL old_;
    bool raised_;
};

// Binding steps shared between the files of the module.
// Unbinds one open through its protocol's unbind handler and waits for the
// unbind to finish. PASSIVE_LEVEL.
void unbindOpen(NdisOpen* open);
// Unbinds every open of the adapter, waits for its requests, halts it and
// frees it. PASSIVE_LEVEL.
void haltAdapter(NdisAdapter* adapter);
// Runs the initialize handler of a recorded adapter; on failure the record
// is freed. Answers the initialisation status.
NDIS_STATUS initializeAdapter(NdisAdapter* adapter, NDIS_HANDLE wrapperContext);
// Delivers a status indication (or, with `complete`, a status-complete) to
// every open binding of the adapter.
void indicateStatusToOpens(NdisAdapter* adapter, bool complete, NDIS_STATUS status, PVOID buffer, UINT size);
// Finishes a close that waited for requests: frees the open, tells its protocol.
void finishDeferredClose(NdisOpen* open);
// With the bind lock held exclusive, after a request, transfer or send of
// `o` ended: whether the close waiting for them may complete now (the
// caller then calls finishDeferredClose without the lock).
inline bool closeMayFinishLocked(NdisOpen* o)
{
    if (!o->closeWaits || o->outstandingRequests != 0 || o->pendingSends.total() != 0 ||
        o->pendingTransfers.total() != 0)
        return false;
    o->closeWaits = false;
    return true;
}
// A request of `o` has ended: takes one off its count under the bind lock
// and finishes a close that waited for it.
void openWorkEnded(NdisOpen* o, int NdisOpen::*count);
// A send, transfer or call of `o` has ended (`count` is pendingSends,
// pendingTransfers or activeCalls): takes one off under the thread's stripe of the bind lock
// while no close waits (closeWaits changes only with the lock exclusive, so
// a close begun after this sums the part taken off), and otherwise under the
// lock exclusive, where it finishes the close that waited for it. The open
// stays while the one being taken off is counted, so reading closeWaits
// first is sound.
void openWorkEnded(NdisOpen* o, StripedCount NdisOpen::*count);

// Leftovers of a driver for the loader, and their release.
std::vector<std::string> ndisBindingLeftovers(PDRIVER_OBJECT driver);
void ndisBindingReclaim(PDRIVER_OBJECT driver);
// For the verifier's list of held objects.
struct BindingObject {
    std::string kind;
    std::string description;
    const void* address;
};
std::vector<BindingObject> ndisBindingObjects();
// The traffic still in flight: indicated packets not yet returned and
// transfers not yet completed. Takes the traffic lock only (never with the
// bind lock held).
void appendTrafficObjects(std::vector<BindingObject>& out);

}  // namespace platform::detail
