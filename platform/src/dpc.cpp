// Emulated processors and their deferred procedure calls. Each processor
// that has had a DPC queued to it gets a worker thread that takes the DPCs
// of its queue in order and runs each at DISPATCH_LEVEL; on return the
// worker checks that the routine left the level as it found it and holds no
// spin lock. Workers are started on first use and stopped at process exit.
//
// A DPC is queued exactly when its DpcData points at the processor whose
// queue holds it; that word changes only under that processor's lock, so
// insert, remove and the worker's dequeue agree on it.
#include "dpc.h"

#include "callout.h"
#include "host.h"
#include "internal.h"
#include "thread.h"

#include <platform/system.h>
#include <platform/verifier.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

using platform::detail::self;

namespace {

struct Processor {
    ULONG number = 0;
    std::mutex lock;
    std::condition_variable wake;
    LIST_ENTRY queue;      // queued DPCs through DpcListEntry; guarded by lock
    bool started = false;  // a worker runs for this processor; guarded by lock
    Processor() { queue.Flink = queue.Blink = &queue; }
};

ULONG defaultMask()
{
    unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) cores = 1;
    if (cores >= MAXIMUM_PROCESSORS) return 0xFFFFFFFFul;
    return (1ul << cores) - 1;
}

struct Dpcs {
    Processor cpu[MAXIMUM_PROCESSORS];
    std::atomic<ULONG> active{defaultMask()};
    // DPCs queued or running, everywhere.
    std::atomic<long> pending{0};
    std::mutex idleLock;
    std::condition_variable idle;  // notified under idleLock when pending reaches 0
    // Shutdown at process exit.
    std::atomic<bool> stopping{false};
    std::mutex exitLock;
    std::condition_variable exited;
    int workers = 0;  // guarded by exitLock
    std::once_flag exitHook;
    Dpcs()
    {
        for (ULONG i = 0; i < MAXIMUM_PROCESSORS; ++i) cpu[i].number = i;
    }
};

// Lives until exit: workers may still be finishing a DPC while the process
// winds down.
Dpcs& dpcs()
{
    static Dpcs* d = new Dpcs;
    return *d;
}

// The emulated processor of a worker thread; -1 on other threads.
__thread int workerProcessor = -1;

std::atomic_ref<PVOID> queuedOn(PKDPC dpc) { return std::atomic_ref<PVOID>(dpc->DpcData); }

void finishedOne()
{
    Dpcs& d = dpcs();
    if (d.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard guard(d.idleLock);
        d.idle.notify_all();
    }
}

void stopWorkers()
{
    Dpcs& d = dpcs();
    d.stopping.store(true);
    for (Processor& p : d.cpu) {
        std::lock_guard guard(p.lock);
        p.wake.notify_all();
    }
    // A DPC that never returns must not keep the process from exiting.
    std::unique_lock lock(d.exitLock);
    d.exited.wait_for(lock, std::chrono::seconds(2), [&] { return d.workers == 0; });
}

void runWorker(Processor* p)
{
    Dpcs& d = dpcs();
    workerProcessor = static_cast<int>(p->number);
    std::unique_lock lock(p->lock);
    for (;;) {
        p->wake.wait(lock, [&] { return d.stopping.load() || p->queue.Flink != &p->queue; });
        if (d.stopping.load()) break;
        PLIST_ENTRY e = p->queue.Flink;
        e->Blink->Flink = e->Flink;
        e->Flink->Blink = e->Blink;
        PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        // From here the DPC may be queued again, by its own routine as well.
        queuedOn(dpc).store(nullptr, std::memory_order_release);
        lock.unlock();

        {
            platform::detail::CallOut call("DPC routine", nullptr, DISPATCH_LEVEL, reinterpret_cast<void*>(routine));
            routine(dpc, context, a1, a2);
        }
        finishedOne();
        lock.lock();
    }
    lock.unlock();
    std::lock_guard guard(d.exitLock);
    --d.workers;
    d.exited.notify_all();
}

// Starts the processor's worker; `p.lock` is held.
void startWorker(Processor& p)
{
    Dpcs& d = dpcs();
    std::call_once(d.exitHook, [] { std::atexit(stopWorkers); });
    try {
        std::thread(runWorker, &p).detach();
    } catch (const std::system_error& e) {
        platform::verifier::report("KeInsertQueueDpc", "no worker thread for processor " + std::to_string(p.number) +
                                                           ": " + e.what());
        return;
    }
    p.started = true;
    std::lock_guard guard(d.exitLock);
    ++d.workers;
}

ULONG lowestActive(ULONG mask)
{
    return mask == 0 ? 0 : static_cast<ULONG>(__builtin_ctz(mask));
}

}  // namespace

namespace platform {

void setActiveProcessors(ULONG mask) { dpcs().active.store(mask); }

ULONG activeProcessors() { return dpcs().active.load(); }

bool waitForIdleDpcs(unsigned timeoutMilliseconds)
{
    if (workerProcessor >= 0) {
        platform::verifier::report("waitForIdleDpcs", "called from a DPC: it would wait for itself");
        return false;
    }
    platform::detail::requirePassive("waitForIdleDpcs");
    Dpcs& d = dpcs();
    std::unique_lock lock(d.idleLock);
    return d.idle.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                           [&] { return d.pending.load(std::memory_order_acquire) == 0; });
}

}  // namespace platform

namespace platform::detail {

std::vector<QueuedDpc> queuedDpcs()
{
    std::vector<QueuedDpc> out;
    for (Processor& p : dpcs().cpu) {
        std::lock_guard guard(p.lock);
        for (PLIST_ENTRY e = p.queue.Flink; e != &p.queue; e = e->Flink) {
            PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
            out.push_back({dpc, p.number, reinterpret_cast<const void*>(dpc->DeferredRoutine)});
        }
    }
    return out;
}

}  // namespace platform::detail

extern "C" KAFFINITY NTAPI KeQueryActiveProcessors(void) { return dpcs().active.load(std::memory_order_relaxed); }

extern "C" ULONG NTAPI KeGetCurrentProcessorNumber(void)
{
    if (workerProcessor >= 0) return static_cast<ULONG>(workerProcessor);
    const ULONG mask = dpcs().active.load(std::memory_order_relaxed);
    int cpu = platform::host::currentCpu();
    if (cpu >= 0 && cpu < MAXIMUM_PROCESSORS && (mask >> cpu & 1) != 0) return static_cast<ULONG>(cpu);
    return lowestActive(mask);
}

extern "C" void NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    dpc->Type = DpcObject;
    dpc->Number = 0;
    dpc->Importance = MediumImportance;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    dpc->DpcData = nullptr;
}

extern "C" void NTAPI KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number)
{
    const auto n = static_cast<signed char>(number);
    if (n < 0 || n >= MAXIMUM_PROCESSORS) {
        platform::verifier::report("KeSetTargetProcessorDpc", "processor " + std::to_string(n) +
                                                                  " does not exist; the target is unchanged");
        return;
    }
    dpc->Number = static_cast<UCHAR>(MAXIMUM_PROCESSORS + n);
}

extern "C" void NTAPI KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance)
{
    dpc->Importance = static_cast<UCHAR>(importance);
}

namespace {

BOOLEAN insertDpc(PRKDPC dpc, PVOID argument1, PVOID argument2, bool checkActive)
{
    Dpcs& d = dpcs();
    if (dpc->Type != DpcObject || dpc->DeferredRoutine == nullptr) {
        platform::verifier::report("KeInsertQueueDpc", "the DPC was not initialised with KeInitializeDpc");
        return FALSE;
    }
    const ULONG target = dpc->Number >= MAXIMUM_PROCESSORS ? dpc->Number - MAXIMUM_PROCESSORS
                                                           : KeGetCurrentProcessorNumber();
    if (target >= MAXIMUM_PROCESSORS) {
        platform::verifier::report("KeInsertQueueDpc", "the DPC's processor number is corrupt");
        return FALSE;
    }
    const ULONG mask = d.active.load(std::memory_order_relaxed);
    bool inactive = checkActive && mask != 0 && (mask >> target & 1) == 0;
    Processor& p = d.cpu[target];
    {
        std::lock_guard guard(p.lock);
        if (queuedOn(dpc).load(std::memory_order_acquire) != nullptr) return FALSE;
        dpc->SystemArgument1 = argument1;
        dpc->SystemArgument2 = argument2;
        PLIST_ENTRY e = &dpc->DpcListEntry;
        if (dpc->Importance == HighImportance) {
            e->Flink = p.queue.Flink;
            e->Blink = &p.queue;
        } else {
            e->Flink = &p.queue;
            e->Blink = p.queue.Blink;
        }
        e->Flink->Blink = e;
        e->Blink->Flink = e;
        queuedOn(dpc).store(&p, std::memory_order_release);
        d.pending.fetch_add(1, std::memory_order_acq_rel);
        if (!p.started) startWorker(p);
    }
    p.wake.notify_one();
    if (inactive) {
        platform::verifier::report("KeInsertQueueDpc", "the DPC is bound to processor " + std::to_string(target) +
                                                           ", which is not active");
    }
    return TRUE;
}

}  // namespace

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2)
{
    return insertDpc(dpc, argument1, argument2, true);
}

extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc)
{
    auto* p = static_cast<Processor*>(queuedOn(dpc).load(std::memory_order_acquire));
    if (p == nullptr) return FALSE;
    {
        std::lock_guard guard(p->lock);
        if (queuedOn(dpc).load(std::memory_order_relaxed) != p) return FALSE;
        PLIST_ENTRY e = &dpc->DpcListEntry;
        e->Blink->Flink = e->Flink;
        e->Flink->Blink = e->Blink;
        e->Flink = e->Blink = nullptr;
        queuedOn(dpc).store(nullptr, std::memory_order_release);
    }
    finishedOne();
    return TRUE;
}

namespace {

struct FlushState {
    std::mutex lock;
    std::condition_variable done;
    int left = 0;  // guarded by lock
};

void NTAPI flushMarker(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* s = static_cast<FlushState*>(context);
    std::lock_guard guard(s->lock);
    if (--s->left == 0) s->done.notify_all();
}

}  // namespace

extern "C" void NTAPI KeFlushQueuedDpcs(void)
{
    if (workerProcessor >= 0 || !platform::detail::requirePassive("KeFlushQueuedDpcs")) {
        if (workerProcessor >= 0) platform::verifier::report("KeFlushQueuedDpcs", "called from a DPC");
        return;
    }
    Dpcs& d = dpcs();
    FlushState state;
    KDPC markers[MAXIMUM_PROCESSORS];
    for (ULONG i = 0; i < MAXIMUM_PROCESSORS; ++i) {
        bool started;
        {
            std::lock_guard guard(d.cpu[i].lock);
            started = d.cpu[i].started;
        }
        if (!started) continue;
        KeInitializeDpc(&markers[i], flushMarker, &state);
        markers[i].Number = static_cast<UCHAR>(MAXIMUM_PROCESSORS + i);
        {
            std::lock_guard guard(state.lock);
            ++state.left;
        }
        insertDpc(&markers[i], nullptr, nullptr, false);
    }
    std::unique_lock lock(state.lock);
    state.done.wait(lock, [&] { return state.left == 0; });
}
