// NDIS binding inside the platform: adapters (miniport instances, ordinary
// and virtual), the opens of protocols on them, bind and unbind contexts,
// configuration handles, and NDIS's own worker thread.
//
// One lock guards every record here; it is never held while a driver's code
// runs. Records copy what they need of the registrations (characteristics,
// names, driver objects), so that a registration released under them
// leaves nothing dangling.
#pragma once
#include <nt/ndis.h>
#include <platform/ndis_world.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <platform/short_lock.h>

namespace platform::detail {

struct NdisOpen;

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
    int activeCalls = 0;            // calls into protocols on behalf of this adapter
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
    int outstandingRequests = 0;  // issued and not completed (requests and transfers)
    bool closeWaits = false;      // a close pends until its requests and sends are done
    int activeCalls = 0;          // indications being delivered to it
    int pendingSends = 0;         // sent packets the miniport has not completed yet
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
    platform::ShortLock lock;
    std::uint64_t nextId = 1;
    std::vector<NdisAdapter*> adapters;
    std::vector<NdisOpen*> opens;
    std::unordered_set<const void*> openHandles;  // the same opens, for handle checks on every call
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
NdisBindState& bindState();

// Caller holds bindState().lock.
NdisAdapter* liveAdapter(NDIS_HANDLE handle);
NdisOpen* liveOpen(NDIS_HANDLE handle);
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
// With the bind lock held, after a request, transfer or send of `o` ended:
// whether the close waiting for them may complete now (the caller then
// calls finishDeferredClose without the lock).
inline bool closeMayFinishLocked(NdisOpen* o)
{
    if (!o->closeWaits || o->outstandingRequests != 0 || o->pendingSends != 0) return false;
    o->closeWaits = false;
    return true;
}
// A request, transfer, send or call of `o` has ended: takes one off the
// count (`count` is one of the open's counters) under the bind lock and
// finishes a close that waited for it.
void openWorkEnded(NdisOpen* o, int NdisOpen::*count);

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
