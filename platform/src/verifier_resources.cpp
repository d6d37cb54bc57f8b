// The verifier's view of held platform objects, and the low-resource
// simulation that makes chosen allocations fail.
#include "dpc.h"
#include "fault.h"
#include "io_internal.h"
#include "ndis_bind_internal.h"
#include "ndis_internal.h"

#include <platform/verifier.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>

using platform::detail::toU16;
using platform::detail::toUtf8;

namespace {

std::string driverText(PDRIVER_OBJECT driver)
{
    return driver == nullptr ? std::string("no driver") : toUtf8(toU16(&driver->DriverName));
}

struct Faults {
    std::mutex lock;
    std::vector<platform::verifier::FailureRule> rules;  // guarded by lock
    struct Random {
        platform::verifier::Allocation kind;
        std::uint32_t threshold;  // fail when the draw is below it
        std::minstd_rand draw;
    };
    std::vector<Random> random;  // guarded by lock
    // Attempts by threads that have ended; the live threads keep their own.
    std::atomic<std::size_t> counts[platform::detail::kAllocationKinds] = {};
    std::atomic<std::size_t> injected{0};
};

Faults& faults()
{
    static Faults* f = new Faults;
    return *f;
}

// The live threads' counts; a thread's counts move to the totals when it ends.
struct CountRegistry {
    std::mutex lock;
    std::vector<platform::detail::AllocationCounts*> live;  // guarded by lock
};
CountRegistry& countRegistry()
{
    static CountRegistry* r = new CountRegistry;
    return *r;
}

// Made on a thread's first count; its destructor runs when the thread ends.
struct CountsAtExit {
    ~CountsAtExit()
    {
        platform::detail::AllocationCounts& mine = platform::detail::threadAllocationCounts;
        CountRegistry& r = countRegistry();
        std::lock_guard guard(r.lock);
        for (int i = 0; i < platform::detail::kAllocationKinds; ++i) {
            faults().counts[i].fetch_add(__atomic_load_n(&mine.n[i], __ATOMIC_RELAXED));
            mine.n[i] = 0;
        }
        std::erase(r.live, &mine);
        mine.registered = false;
        // An attempt after this (from the end of a thread-local record made
        // before the thread's first attempt) must not put the record back on
        // the registry: nothing would take it off again.
        mine.ended = true;
        __atomic_store_n(&mine.plain, false, __ATOMIC_RELEASE);
    }
};
thread_local CountsAtExit countsAtExit;

}  // namespace

namespace platform::detail {

__thread AllocationCounts threadAllocationCounts __attribute__((tls_model("initial-exec")));
std::atomic<bool> failureRulesArmed{false};

namespace {

// Sets every live thread's `plain` to `plain`. Under the rules' lock, so
// that arming and clearing land in the order they were made.
void setPlainEverywhere(bool plain)
{
    CountRegistry& r = countRegistry();
    std::lock_guard guard(r.lock);
    for (AllocationCounts* t : r.live) __atomic_store_n(&t->plain, plain, __ATOMIC_RELEASE);
}

// Puts the calling thread's counts on the registry (its first attempt).
void registerAllocationCounts()
{
    AllocationCounts& mine = threadAllocationCounts;
    // Touching the record gives the thread its exit hook.
    __asm__ volatile("" : : "r"(&countsAtExit));
    CountRegistry& r = countRegistry();
    std::lock_guard guard(r.lock);
    r.live.push_back(&mine);
    mine.registered = true;
    // Read under the registry's lock: a rule armed after this sees the
    // record on the registry and clears `plain` itself.
    __atomic_store_n(&mine.plain, !failureRulesArmed.load(std::memory_order_acquire), __ATOMIC_RELEASE);
}

bool applyFailureRules(verifier::Allocation kind, std::size_t length, ULONG tag)
{
    Faults& f = faults();
    std::lock_guard guard(f.lock);
    for (auto it = f.rules.begin(); it != f.rules.end(); ++it) {
        if (it->kind != kind) continue;
        if (it->length != 0 && it->length != length) continue;
        if (it->tag != 0 && (kind != verifier::Allocation::Memory || it->tag != tag)) continue;
        if (it->nth == 0) {
            ++f.injected;
            return true;
        }
        if (--it->nth == 0) {
            f.rules.erase(it);
            if (f.rules.empty() && f.random.empty()) {
                failureRulesArmed.store(false, std::memory_order_release);
                setPlainEverywhere(true);
            }
            ++f.injected;
            return true;
        }
    }
    for (auto& r : f.random) {
        if (r.kind != kind) continue;
        if (std::uint32_t(r.draw() - std::minstd_rand::min()) < r.threshold) {
            ++f.injected;
            return true;
        }
    }
    return false;
}

}  // namespace

bool countAndApplyFailureRules(verifier::Allocation kind, std::size_t length, ULONG tag)
{
    AllocationCounts& counts = threadAllocationCounts;
    if (__builtin_expect(counts.ended, 0)) {
        faults().counts[static_cast<int>(kind)].fetch_add(1);
    } else {
        if (!counts.registered) registerAllocationCounts();
        bumpOwnCount(counts.n[static_cast<int>(kind)]);
    }
    if (!failureRulesArmed.load(std::memory_order_acquire)) return false;
    return applyFailureRules(kind, length, tag);
}

}  // namespace platform::detail

namespace platform::verifier {

void failAllocation(const FailureRule& rule)
{
    Faults& f = faults();
    std::lock_guard guard(f.lock);
    f.rules.push_back(rule);
    platform::detail::failureRulesArmed.store(true, std::memory_order_release);
    platform::detail::setPlainEverywhere(false);
}

void failRandomly(Allocation kind, double rate, std::uint32_t seed)
{
    Faults& f = faults();
    std::lock_guard guard(f.lock);
    const double span = double(std::minstd_rand::max() - std::minstd_rand::min()) + 1;
    const double clamped = rate < 0 ? 0 : rate > 1 ? 1 : rate;
    f.random.push_back({kind, std::uint32_t(clamped * span), std::minstd_rand(seed == 0 ? 1 : seed)});
    platform::detail::failureRulesArmed.store(true, std::memory_order_release);
    platform::detail::setPlainEverywhere(false);
}

void clearFailures()
{
    Faults& f = faults();
    std::lock_guard guard(f.lock);
    f.rules.clear();
    f.random.clear();
    platform::detail::failureRulesArmed.store(false, std::memory_order_release);
    platform::detail::setPlainEverywhere(true);
}

std::size_t allocationCount(Allocation kind)
{
    const int k = static_cast<int>(kind);
    CountRegistry& r = countRegistry();
    std::lock_guard guard(r.lock);
    std::size_t total = faults().counts[k].load();
    for (const platform::detail::AllocationCounts* t : r.live) total += __atomic_load_n(&t->n[k], __ATOMIC_RELAXED);
    return total;
}

std::size_t injectedFailures() { return faults().injected.load(); }

std::vector<OutstandingObject> outstandingObjects()
{
    using namespace platform::detail;
    std::vector<OutstandingObject> out;
    for (const BindingObject& b : ndisBindingObjects()) out.push_back({b.kind, b.description, b.address});
    std::vector<BindingObject> traffic;
    appendTrafficObjects(traffic);
    for (const BindingObject& b : traffic) out.push_back({b.kind, b.description, b.address});
    for (PDRIVER_OBJECT d : driverObjects()) out.push_back({"driver", "driver " + driverText(d) + " loaded", d});
    for (const DeviceView& d : devicesOf(nullptr)) {
        out.push_back({"device", (d.name.empty() ? std::string("unnamed device") : toUtf8(d.name)) + " of " +
                                     driverText(d.device->DriverObject),
                       d.device});
    }
    for (const LinkView& l : symbolicLinks()) {
        // A link has no address of its own; its name's text stands in.
        out.push_back({"symbolic link", toUtf8(l.link) + " -> " + toUtf8(l.target), nullptr});
    }
    for (PFILE_OBJECT f : openFiles()) {
        std::u16string name = f->DeviceObject ? deviceName(f->DeviceObject) : std::u16string();
        out.push_back({"file", "open file on " + (name.empty() ? std::string("an unnamed device") : toUtf8(name)), f});
    }
    for (PIRP irp : liveIrps()) out.push_back({"IRP", "IRP not freed", irp});
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        for (const NdisWrapper* w : r.wrappers) {
            out.push_back({"NDIS wrapper", "wrapper of " + driverText(w->driver), w});
        }
        for (const NdisMiniportDriver* m : r.miniports) {
            out.push_back({"miniport driver", "miniport registration of " + driverText(m->driver), m});
        }
        for (const NdisProtocol* p : r.protocols) {
            out.push_back({"protocol", "protocol \"" + toUtf8(p->name) + "\" of " + driverText(p->driver), p});
        }
        for (const NdisDevice* d : r.devices) {
            out.push_back({"registered device", "NDIS device " + toUtf8(d->name), d});
        }
    }
    {
        NdisPools& pools = ndisPools();
        std::lock_guard guard(pools.lock);
        for (const NdisPacketPool* p : pools.packetPools) {
            out.push_back({"packet pool", "packet pool of " + std::to_string(p->descriptors) + " descriptors of " +
                                              driverText(p->owner),
                           p});
        }
        for (const NdisBufferPool* p : pools.bufferPools) {
            out.push_back({"buffer pool", "buffer pool of " + std::to_string(p->descriptors) + " descriptors of " +
                                              driverText(p->owner),
                           p});
        }
    }
    for (const DescriptorsOut& d : descriptorsOut()) {
        out.push_back({d.packets ? "packets" : "buffers",
                       std::to_string(d.count) + (d.packets ? " packet(s)" : " buffer(s)") + " not freed, from the " +
                           (d.poolReleased ? "freed " : "") + (d.packets ? "packet" : "buffer") + " pool of " +
                           driverText(d.owner),
                       d.pool});
    }
    for (const QueuedDpc& q : queuedDpcs()) {
        char routine[16];
        std::snprintf(routine, sizeof routine, "%p", q.routine);
        out.push_back({"DPC", "DPC queued to processor " + std::to_string(q.processor) + ", routine " + routine, q.dpc});
    }
    return out;
}

}  // namespace platform::verifier
