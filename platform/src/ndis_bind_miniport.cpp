// NDIS binding, miniport side: ordinary miniport registration, adapters and
// their initialisation and halt, attributes, the virtual adapters of
// intermediate drivers, and NDIS's own worker thread.
//
// An adapter is initialised in the thread that starts it (the host for an
// ordinary adapter, the caller of NdisIMInitializeDeviceInstanceEx for a
// virtual one, unless the host defers those), halted in the thread that
// removes it. Before the halt every protocol bound to the adapter is
// unbound and its requests are done.
#include "callout.h"
#include "host.h"
#include "internal.h"
#include "io_internal.h"
#include "ndis_bind_internal.h"
#include "ndis_internal.h"

#include <nt/ndis_bind.h>
#include <platform/ndis_world.h>
#include <platform/verifier.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using platform::detail::AtDispatch;
using platform::detail::CallOut;
using platform::detail::NdisAdapter;
using platform::detail::NdisBindState;
using platform::detail::NdisMiniportDriver;
using platform::detail::NdisOpen;
using platform::detail::bindState;
using platform::detail::nameKey;
using platform::detail::toU16;
using platform::detail::toUtf8;
using platform::ndis::AdapterState;

namespace {

// ---- NDIS's worker thread ---------------------------------------------------

struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    // Signalled when a job has ended and none is queued.
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;  // guarded by lock
    // Needed beside the queue: the last job has already left the queue while it runs, so an empty
    // queue alone does not mean idle.
    bool running = false;                     // a job is running; guarded by lock
    bool started = false;                     // guarded by lock

    // Runs jobs one at a time in the order posted and does not return. The lock is dropped around
    // each job, so a job may post another. A job must not wait for idle: `running` stays set until
    // it returns, so it would wait for itself.
    void loop()
    {
        std::unique_lock guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return !queue.empty(); });
            auto job = std::move(queue.front());
            queue.pop_front();
            running = true;
            guard.unlock();
            job();
            guard.lock();
            running = false;
            if (queue.empty()) idle.notify_all();
        }
    }
};

Worker& worker()
{
    static Worker* w = new Worker;  // never destroyed: its thread outlives static destruction
    return *w;
}

// The media offered to an adapter for which the host has set no list: each value from 0 up to, not
// including, NdisMediumMax.
std::vector<NDIS_MEDIUM> everyMedium()
{
    std::vector<NDIS_MEDIUM> media;
    for (int m = 0; m < NdisMediumMax; ++m) media.push_back(static_cast<NDIS_MEDIUM>(m));
    return media;
}

template <typename T>
void eraseOne(std::vector<T*>& v, const T* item)
{
    v.erase(std::remove(v.begin(), v.end(), item), v.end());
}

// The miniport registration of `driverHandle` when it is live and of the
// given kind; copies what an adapter keeps.
bool miniportRegistration(NDIS_HANDLE driverHandle, PDRIVER_OBJECT driver, bool layered, NDIS_HANDLE* handle,
                          PDRIVER_OBJECT* owner, NDIS40_MINIPORT_CHARACTERISTICS* chars)
{
    auto& r = platform::detail::ndisRegistry();
    std::lock_guard guard(r.lock);
    for (NdisMiniportDriver* m : r.miniports) {
        // A given handle is only compared with the registered records, so a stale one simply
        // matches nothing. Without a handle the driver object decides, and the loop goes on past
        // registrations of the other kind, since one driver may have both.
        if ((driverHandle != nullptr && m == driverHandle) || (driverHandle == nullptr && m->driver == driver)) {
            if (m->layered != layered) continue;
            *handle = m;
            *owner = m->driver;
            *chars = m->characteristics;
            return true;
        }
    }
    return false;
}

// Polls `done` with the bind lock held exclusive, which lets it sum StripedCounts. The lock is
// free between looks, so that the work waited for can end. After 30 seconds it reports `what` and
// returns, and the caller carries on as if the wait had succeeded.
void waitUntil(const std::function<bool()>& done, const char* routine, const std::string& what)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(30);
    while (true) {
        {
            std::lock_guard guard(bindState().lock);
            if (done()) return;
        }
        if (steady_clock::now() > deadline) {
            platform::verifier::report(routine, what);
            return;
        }
        std::this_thread::sleep_for(microseconds(50));
    }
}

}  // namespace

namespace platform::detail {

__thread unsigned bindStripeTag __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// Gives the thread's stripe back when the thread ends. A read after that
// (from the end of a thread-local record made before the stripe was taken)
// goes under the writer side: a stripe taken then would never come back.
struct StripeOwner {
    unsigned stripe = kNoStripe;
    ~StripeOwner()
    {
        // Comes before the stripe goes back, since another thread may take it at once. The tag
        // becomes 65, which bindStripe() reads as 64, kNoStripe, without coming back to
        // assignBindStripe().
        bindStripeTag = kNoStripe + 1;
        if (stripe != kNoStripe) bindState().lock.giveBackStripe(stripe);
    }
};

// Waits until `flag` is clear: spins a while, then gives the processor up
// between looks (the thread it waits for may have been preempted).
void waitWhileSet(const std::atomic<bool>& flag)
{
    for (unsigned spins = 0; flag.load(std::memory_order_acquire); ++spins) {
        // The first 64 looks only pause, as a reader is normally inside for a short time.
        if (spins < 64) {
            platform::host::spinPause();
        } else {
            platform::host::yieldProcessor();
        }
    }
}

}  // namespace

// The slow path of bindStripe(), taken while the thread's tag is 0. The thread-local owner is
// constructed on the first call, and its destructor returns the stripe at thread end. Stripe 0 is
// stored as tag 1, so that 0 can mean none yet.
unsigned assignBindStripe()
{
    thread_local StripeOwner owner;
    const unsigned stripe = bindState().lock.takeStripe();
    if (stripe == kNoStripe) return kNoStripe;  // asks again next time
    owner.stripe = stripe;
    bindStripeTag = stripe + 1;
    return stripe;
}

BindLock::BindLock() : asymmetric_(platform::host::asymmetricFences()) {}

void BindLock::lock()
{
    // Taken first, so that the flag has one owner at a time.
    writers_.lock();
    writer_.store(true, std::memory_order_relaxed);
    // Every reader that has not seen the flag is seen inside below. (Where
    // the host has no asymmetric fence this is a full fence of this thread
    // alone, which the readers' own fences pair with.)
    platform::host::heavyFence();
    // Seeing a stripe clear also makes visible what its reader wrote to the StripedCounts, since
    // the reader clears it with a release store. A reader may mark a stripe again after this look,
    // but it then sees the flag and steps out without reading a record.
    for (Stripe& s : stripes_) waitWhileSet(s.inside);
}

void BindLock::unlock()
{
    // The flag goes down before the next writer is let in. In the other order this store could
    // clear the flag that the next writer had just raised, and readers would enter beside it.
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
}

void BindLock::waitForWriter() { waitWhileSet(writer_); }

unsigned BindLock::takeStripe()
{
    for (unsigned i = 0; i < kBindStripes; ++i) {
        bool expected = false;
        // The plain look skips taken stripes without a locked instruction; the exchange then
        // decides between threads after the same one. Its acquire pairs with the release in
        // giveBackStripe(), so the new owner sees the counts the former thread left in this
        // stripe's parts.
        if (!stripes_[i].taken.load(std::memory_order_relaxed) &&
            stripes_[i].taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return i;
        }
    }
    return kNoStripe;
}

void BindLock::giveBackStripe(unsigned stripe) { stripes_[stripe].taken.store(false, std::memory_order_release); }

// The list and the handle table must hold the same adapters: the list serves walks and name
// lookups, the table the handle checks.
void addAdapterRecord(NdisAdapter* a)
{
    bindState().adapters.push_back(a);
    bindState().adapterHandles.insert(a, true);
}

// Only unfiles the record; the caller deletes it, under the same hold of the lock, so that
// liveAdapter() cannot answer a freed adapter.
void eraseAdapterRecord(NdisAdapter* a)
{
    eraseOne(bindState().adapters, a);
    if (bindState().adapterHandles.find(a) != nullptr) bindState().adapterHandles.erase(a);
}

NdisOpen* callableOpen(NDIS_HANDLE handle, const char* routine, NDIS_STATUS* status)
{
    // Looks the handle up before anything behind it is read, so a stale or foreign pointer is not
    // followed. The caller holds the bind lock, a stripe or all of it.
    NdisOpen* o = liveOpen(handle);
    if (o == nullptr) {
        platform::verifier::report(routine, "the handle is not an open binding");
        return nullptr;
    }
    if (o->state != platform::ndis::OpenState::Open || o->adapter->state != platform::ndis::AdapterState::Running) {
        *status = NDIS_STATUS_CLOSING;
        return nullptr;
    }
    return o;
}

// Finds an adapter in whatever state it is, so a name stays taken from filing until the record is
// erased, also while the adapter is deferred or halting. The caller holds the bind lock.
NdisAdapter* adapterNamed(const std::u16string& name)
{
    const std::u16string key = nameKey(name);
    for (NdisAdapter* a : bindState().adapters) {
        if (a->lookupName == key) return a;
    }
    return nullptr;
}

void ndisPost(std::function<void()> work)
{
    Worker& w = worker();
    std::lock_guard guard(w.lock);
    if (!w.started) {
        w.started = true;
        // The thread starts with the first job. Its loop needs the lock held here, so it cannot
        // look at the queue before the job is in it.
        std::thread([&w] { w.loop(); }).detach();
    }
    w.queue.push_back(std::move(work));
    w.wake.notify_one();
}

void ndisWaitIdle()
{
    Worker& w = worker();
    std::unique_lock guard(w.lock);
    // Returns at once when nothing was ever posted. Jobs that others post during the wait prolong
    // it.
    w.idle.wait(guard, [&] { return w.queue.empty() && !w.running; });
}

// A caller already at DISPATCH_LEVEL or above is left where it is, and the destructor then lowers
// nothing.
AtDispatch::AtDispatch() : old_(KeGetCurrentIrql()), raised_(old_ < DISPATCH_LEVEL)
{
    if (raised_) KfRaiseIrql(DISPATCH_LEVEL);
}

AtDispatch::~AtDispatch()
{
    if (raised_) KfLowerIrql(old_);
}

// Takes an adapter from Initializing to Running, or unfiles and frees it. After any status but
// success the caller must not touch `a` again.
NDIS_STATUS initializeAdapter(NdisAdapter* a, NDIS_HANDLE wrapperContext)
{
    std::vector<NDIS_MEDIUM> media;
    {
        std::lock_guard guard(bindState().lock);
        a->state = AdapterState::Initializing;
        // Copied because the handler runs without the lock and takes a plain array.
        media = a->offered;
    }
    NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
    // Lies outside any offered array, so a handler that succeeds without choosing a medium is
    // caught by the check below.
    UINT selected = 0xFFFFFFFF;
    NDIS_STATUS status;
    {
        CallOut call("MiniportInitialize", a->driver, PASSIVE_LEVEL);
        status = a->chars.Ndis30Chars.InitializeHandler(&openError, &selected, media.data(),
                                                        static_cast<UINT>(media.size()), a, wrapperContext);
    }
    // With three media offered, index 3 is already outside. The success is turned into a failure
    // here because media[selected] is read further down.
    if (status == NDIS_STATUS_SUCCESS && selected >= media.size()) {
        platform::verifier::report("MiniportInitialize",
                                   "succeeded with a selected medium index outside the offered array");
        status = NDIS_STATUS_FAILURE;
    }
    // Only reported: the adapter still goes to Running, with its context left null.
    if (status == NDIS_STATUS_SUCCESS && !a->attributesSet) {
        platform::verifier::report("MiniportInitialize", "succeeded without calling NdisMSetAttributesEx");
    }
    auto& s = bindState();
    std::lock_guard guard(s.lock);
    if (a->isVirtual) {
        // Recorded before the failure path below deletes the adapter, whose name it uses.
        s.instances.push_back({toUtf8(a->name), status, openError,
                               status == NDIS_STATUS_SUCCESS ? media[selected] : NdisMediumMax});
    }
    if (status != NDIS_STATUS_SUCCESS) {
        platform::detail::eraseAdapterRecord(a);
        delete a;
        return status;
    }
    a->medium = media[selected];
    a->state = AdapterState::Running;
    return status;
}

void haltAdapter(NdisAdapter* a)
{
    std::vector<NdisOpen*> opens;
    {
        std::lock_guard guard(bindState().lock);
        // Set before the unbinding starts: from here on callableOpen() answers NDIS_STATUS_CLOSING
        // for every open on this adapter.
        a->state = AdapterState::Halting;
        // A copy, since the adapter's own list has to empty while the opens are unbound.
        opens = a->opens;
    }
    for (NdisOpen* o : opens) unbindOpen(o);
    // The halt handler should find no request at the miniport or queued, no call into a protocol
    // under way and no open left.
    waitUntil([a] { return !a->busy && a->queued.empty() && a->activeCalls.total() == 0 && a->opens.empty(); },
              "MiniportHalt", toUtf8(a->name) + ": requests or bindings still outstanding at halt");
    {
        CallOut call("MiniportHalt", a->driver, PASSIVE_LEVEL);
        a->chars.Ndis30Chars.HaltHandler(a->context);
    }
    auto& s = bindState();
    std::lock_guard guard(s.lock);
    platform::detail::eraseAdapterRecord(a);
    // Drops the pairs that say this adapter was offered to a protocol. Ids are not reused, so
    // nothing would match them again.
    s.offered.erase(std::remove_if(s.offered.begin(), s.offered.end(),
                                   [a](const auto& p) { return p.second == a->id; }),
                    s.offered.end());
    delete a;
}

}  // namespace platform::detail

// ---- Registration and attributes ------------------------------------------------

extern "C" NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE wrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS chars,
                                                   UINT length)
{
    platform::detail::requirePassive("NdisMRegisterMiniport");
    const UCHAR major = chars->Ndis30Chars.MajorNdisVersion;
    const UCHAR minor = chars->Ndis30Chars.MinorNdisVersion;
    const UINT needed = platform::detail::miniportCharacteristicsBytes(major, minor, true);
    if (needed == 0) return NDIS_STATUS_BAD_VERSION;
    if (length < needed) return NDIS_STATUS_BAD_CHARACTERISTICS;
    // Registration proper is the layered one's, given the 4.0 part (or the
    // 3.0 part of a 3.0 driver); the record is then marked ordinary.
    NDIS40_MINIPORT_CHARACTERISTICS copy{};
    // Copies no more than the driver's version has: the 3.0 part for major version 3, otherwise
    // the 4.0 part, also when a later version passes a longer structure.
    std::memcpy(&copy, chars, major == 3 ? sizeof(NDIS30_MINIPORT_CHARACTERISTICS) : sizeof copy);
    // A 5.x driver is registered as 4.0 and gets its own version back below: 5.1 goes in as 4.0
    // and the record ends up saying 5.1.
    if (major == 5) {
        copy.Ndis30Chars.MajorNdisVersion = 4;
        copy.Ndis30Chars.MinorNdisVersion = 0;
    }
    NDIS_HANDLE handle = nullptr;
    const NDIS_STATUS status = NdisIMRegisterLayeredMiniport(
        wrapperHandle, &copy, major == 3 ? sizeof(NDIS30_MINIPORT_CHARACTERISTICS) : sizeof copy, &handle);
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto& r = platform::detail::ndisRegistry();
    std::lock_guard guard(r.lock);
    auto* m = static_cast<NdisMiniportDriver*>(handle);
    // This is what lets addAdapter() find the registration, and what keeps
    // NdisIMInitializeDeviceInstanceEx from accepting it.
    m->layered = false;
    m->characteristics.Ndis30Chars.MajorNdisVersion = major;
    m->characteristics.Ndis30Chars.MinorNdisVersion = minor;
    return NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisMSetAttributesEx(NDIS_HANDLE handle, NDIS_HANDLE context, UINT, ULONG flags,
                                           NDIS_INTERFACE_TYPE)
{
    std::lock_guard guard(bindState().lock);
    NdisAdapter* a = platform::detail::liveAdapter(handle);
    // The state check ties the call to the time the initialize handler runs: initializeAdapter()
    // sets Initializing before it and leaves that state after it.
    if (a == nullptr || a->state != AdapterState::Initializing) {
        platform::verifier::report("NdisMSetAttributesEx",
                                   "not called from the initialize handler of a live adapter");
        return;
    }
    // Handed back to the miniport in its halt handler.
    a->context = context;
    a->attributeFlags = flags;
    a->attributesSet = true;
}

extern "C" void NTAPI NdisMSetAttributes(NDIS_HANDLE handle, NDIS_HANDLE context, BOOLEAN busMaster,
                                         NDIS_INTERFACE_TYPE type)
{
    NdisMSetAttributesEx(handle, context, 0, busMaster ? NDIS_ATTRIBUTE_BUS_MASTER : 0, type);
}

// ---- Virtual adapters ----------------------------------------------------------------

extern "C" NDIS_STATUS NTAPI NdisIMInitializeDeviceInstanceEx(NDIS_HANDLE driverHandle, PNDIS_STRING instance,
                                                              NDIS_HANDLE deviceContext)
{
    if (!platform::detail::requirePassive("NdisIMInitializeDeviceInstanceEx")) return NDIS_STATUS_FAILURE;
    // Private to this call until it is filed, so each failure before that deletes it directly.
    auto* a = new NdisAdapter{};
    if (!miniportRegistration(driverHandle, nullptr, true, &a->driverHandle, &a->driver, &a->chars)) {
        delete a;
        platform::verifier::report("NdisIMInitializeDeviceInstanceEx",
                                   "the driver handle is not a registered layered miniport");
        return NDIS_STATUS_FAILURE;
    }
    if (instance == nullptr || instance->Length == 0) {
        delete a;
        return NDIS_STATUS_FAILURE;
    }
    a->name = toU16(instance);
    a->lookupName = nameKey(a->name);
    a->isVirtual = true;
    a->deviceContext = deviceContext;
    bool defer;
    {
        auto& s = bindState();
        std::lock_guard guard(s.lock);
        // Works once: the status is answered and cleared. It is looked at before the name, so an
        // instance whose name is already taken uses it up too.
        if (s.failNextInstance != NDIS_STATUS_SUCCESS) {
            const NDIS_STATUS status = s.failNextInstance;
            s.failNextInstance = NDIS_STATUS_SUCCESS;
            delete a;
            return status;
        }
        // Checked under the same hold of the lock that files the adapter, so two threads cannot
        // both file one name.
        if (platform::detail::adapterNamed(a->name) != nullptr) {
            delete a;
            return NDIS_STATUS_FAILURE;
        }
        auto media = s.instanceMedia.find(nameKey(a->name));
        a->offered = media == s.instanceMedia.end() ? everyMedium() : media->second;
        a->id = s.nextId++;
        defer = s.deferInstances;
        a->state = AdapterState::Deferred;
        platform::detail::addAdapterRecord(a);
    }
    // The initialize handler's status goes into the instance record, not to the caller: once the
    // adapter is filed this call answers success, whether initialisation runs now or later.
    if (!defer) platform::detail::initializeAdapter(a, nullptr);
    return NDIS_STATUS_SUCCESS;
}

extern "C" NDIS_STATUS NTAPI NdisIMInitializeDeviceInstance(NDIS_HANDLE driverHandle, PNDIS_STRING instance)
{
    return NdisIMInitializeDeviceInstanceEx(driverHandle, instance, nullptr);
}

extern "C" NDIS_STATUS NTAPI NdisIMCancelInitializeDeviceInstance(NDIS_HANDLE driverHandle, PNDIS_STRING instance)
{
    if (!platform::detail::requirePassive("NdisIMCancelInitializeDeviceInstance")) return NDIS_STATUS_FAILURE;
    if (instance == nullptr) return NDIS_STATUS_FAILURE;
    auto& s = bindState();
    std::lock_guard guard(s.lock);
    NdisAdapter* a = platform::detail::adapterNamed(toU16(instance));
    // Only an instance that has not begun to initialise can be cancelled, and only through the
    // driver handle it was created with.
    if (a == nullptr || !a->isVirtual || a->driverHandle != driverHandle || a->state != AdapterState::Deferred) {
        return NDIS_STATUS_FAILURE;
    }
    if (s.cancelTooLate) {
        a->state = AdapterState::Initializing;  // begun: not started a second time
        // Posted because the bind lock is held here and initializeAdapter() takes it itself. The
        // failure answered below tells the driver that the instance is coming up after all.
        platform::detail::ndisPost([a] { platform::detail::initializeAdapter(a, nullptr); });
        return NDIS_STATUS_FAILURE;
    }
    platform::detail::eraseAdapterRecord(a);
    delete a;
    return NDIS_STATUS_SUCCESS;
}

extern "C" NDIS_STATUS NTAPI NdisIMDeInitializeDeviceInstance(NDIS_HANDLE handle)
{
    if (!platform::detail::requirePassive("NdisIMDeInitializeDeviceInstance")) return NDIS_STATUS_FAILURE;
    NdisAdapter* a;
    {
        std::lock_guard guard(bindState().lock);
        a = platform::detail::liveAdapter(handle);
        if (a == nullptr || !a->isVirtual || a->state != AdapterState::Running) {
            platform::verifier::report("NdisIMDeInitializeDeviceInstance",
                                       "the handle is not a running virtual adapter");
            return NDIS_STATUS_FAILURE;
        }
    }
    // Called without the lock: haltAdapter() takes it again and runs driver code.
    platform::detail::haltAdapter(a);
    return NDIS_STATUS_SUCCESS;
}

extern "C" NDIS_HANDLE NTAPI NdisIMGetDeviceContext(NDIS_HANDLE handle)
{
    std::lock_guard guard(bindState().lock);
    NdisAdapter* a = platform::detail::liveAdapter(handle);
    if (a == nullptr || !a->isVirtual) {
        platform::verifier::report("NdisIMGetDeviceContext", "the handle is not a virtual adapter");
        return nullptr;
    }
    // May be null for a good handle too: instances made through NdisIMInitializeDeviceInstance
    // have no context.
    return a->deviceContext;
}

// ---- Host side ---------------------------------------------------------------------

namespace platform::ndis {

// Drops a leading "\device\" in any letter case and keeps the case of the rest: "\DEVICE\Net1"
// with protocol "Proto" ends in "\Services\Net1\Parameters\Proto". A name without the prefix is
// used whole.
std::string protocolConfigurationPath(const std::string& deviceName, const std::string& protocol)
{
    std::string tail = deviceName;
    const std::string prefix = "\\device\\";
    if (tail.size() >= prefix.size()) {
        std::string head = tail.substr(0, prefix.size());
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (head == prefix) tail = tail.substr(prefix.size());
    }
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + tail + "\\Parameters\\" + protocol;
}

// Adds an ordinary adapter and initialises it in the calling thread. *adapter stays null unless
// that succeeds, because a failed initialisation has already freed the record.
NDIS_STATUS addAdapter(PDRIVER_OBJECT driver, const std::string& deviceName, void* hostContext,
                       NDIS_HANDLE* adapter)
{
    *adapter = nullptr;
    if (!platform::detail::requirePassive("addAdapter")) return NDIS_STATUS_FAILURE;
    auto* a = new NdisAdapter{};
    if (!miniportRegistration(nullptr, driver, false, &a->driverHandle, &a->driver, &a->chars)) {
        delete a;
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    a->name = toU16(deviceName);
    a->lookupName = nameKey(a->name);
    a->isVirtual = false;
    a->hostContext = hostContext;
    a->offered = everyMedium();
    {
        auto& s = bindState();
        std::lock_guard guard(s.lock);
        if (deviceName.empty() || platform::detail::adapterNamed(a->name) != nullptr) {
            delete a;
            return NDIS_STATUS_FAILURE;
        }
        a->id = s.nextId++;
        a->state = AdapterState::Deferred;
        platform::detail::addAdapterRecord(a);
    }
    // An ordinary adapter is its own wrapper context; virtual ones are given null.
    const NDIS_STATUS status = platform::detail::initializeAdapter(a, a);
    if (status == NDIS_STATUS_SUCCESS) *adapter = a;
    return status;
}

void removeAdapter(NDIS_HANDLE handle)
{
    if (!platform::detail::requirePassive("removeAdapter")) return;
    NdisAdapter* a;
    {
        std::lock_guard guard(bindState().lock);
        a = platform::detail::liveAdapter(handle);
        if (a == nullptr || a->state != AdapterState::Running) {
            platform::verifier::report("removeAdapter", "not a running adapter");
            return;
        }
    }
    platform::detail::haltAdapter(a);
}

// Null can mean a handle that is not live, a virtual adapter, or an adapter added with a null
// context.
void* adapterHostContext(NDIS_HANDLE handle)
{
    std::lock_guard guard(bindState().lock);
    NdisAdapter* a = platform::detail::liveAdapter(handle);
    return a == nullptr ? nullptr : a->hostContext;
}

void waitForIdle() { platform::detail::ndisWaitIdle(); }

void setOpenBehaviour(const std::string& deviceName, const OpenBehaviour& behaviour)
{
    std::lock_guard guard(bindState().lock);
    bindState().openBehaviour[nameKey(toU16(deviceName))] = behaviour;
}

void setInstanceMedia(const std::string& instanceName, const std::vector<NDIS_MEDIUM>& media)
{
    std::lock_guard guard(bindState().lock);
    // Read when an instance of that name is created; adapters already filed keep the list they
    // have. With an empty list no index is valid, so even a handler that reports success ends in
    // failure.
    bindState().instanceMedia[nameKey(toU16(instanceName))] = media;
}

// Affects instances created from now on. Turning it off does not start those already waiting;
// startDeferredInstances() does.
void deferInstanceInitialization(bool defer)
{
    std::lock_guard guard(bindState().lock);
    bindState().deferInstances = defer;
}

void cancelInstancesTooLate(bool tooLate)
{
    std::lock_guard guard(bindState().lock);
    bindState().cancelTooLate = tooLate;
}

void startDeferredInstances()
{
    if (!platform::detail::requirePassive("startDeferredInstances")) return;
    // Searches from the start each time: the handler runs without the lock, and a failed adapter
    // leaves the list, so no iterator could be kept. The loop ends because initializeAdapter()
    // takes each adapter out of the Deferred state.
    for (;;) {
        NdisAdapter* next = nullptr;
        {
            std::lock_guard guard(bindState().lock);
            for (NdisAdapter* a : bindState().adapters) {
                if (a->isVirtual && a->state == AdapterState::Deferred) {
                    next = a;
                    break;
                }
            }
        }
        if (next == nullptr) return;
        platform::detail::initializeAdapter(next, nullptr);
    }
}

void failNextInstance(NDIS_STATUS status)
{
    std::lock_guard guard(bindState().lock);
    bindState().failNextInstance = status;
}

// Puts back the settings only: adapters still deferred stay so, and the records stay until
// clearRecords().
void resetBehaviour()
{
    auto& s = bindState();
    std::lock_guard guard(s.lock);
    s.openBehaviour.clear();
    s.instanceMedia.clear();
    s.deferInstances = false;
    s.cancelTooLate = false;
    s.failNextInstance = NDIS_STATUS_SUCCESS;
}

std::vector<AdapterInfo> adapters()
{
    std::lock_guard guard(bindState().lock);
    std::vector<AdapterInfo> out;
    for (const NdisAdapter* a : bindState().adapters) {
        // A snapshot: the handle in it may be dead by the time the host uses it, which is why the
        // routines that take one look it up again.
        out.push_back({const_cast<NdisAdapter*>(a), toUtf8(a->name), a->isVirtual, a->driver, a->state, a->medium,
                       a->context, a->attributeFlags, a->deviceContext, a->offered});
    }
    return out;
}

std::vector<InstanceRecord> instanceRecords()
{
    std::lock_guard guard(bindState().lock);
    return bindState().instances;
}

std::vector<BindRecord> bindRecords()
{
    std::lock_guard guard(bindState().lock);
    return bindState().binds;
}

void clearRecords()
{
    std::lock_guard guard(bindState().lock);
    bindState().binds.clear();
    bindState().instances.clear();
}

}  // namespace platform::ndis
