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
    std::atomic<bool> armed{false};                      // rules is not empty
    // Attempts by threads that have ended; the live threads keep their own.
    std::atomic<std::size_t> counts[5] = {};
    std::atomic<std::size_t> injected{0};
};

Faults& faults()
{
    static Faults* f = new Faults;
    return *f;
}

// Allocation attempts counted per thread: a plain store by the one thread
// that writes the counter, so the count costs no locked instruction on the
// packet path. A thread's counts move to the totals when it ends.
struct ThreadCounts;
struct CountRegistry {
    std::mutex lock;
    std::vector<ThreadCounts*> live;  // guarded by lock
};
CountRegistry& countRegistry()
{
    static CountRegistry* r = new CountRegistry;
    return *r;
}
struct ThreadCounts {
    std::atomic<std::size_t> n[5] = {};
    ThreadCounts()
    {
        CountRegistry& r = countRegistry();
        std::lock_guard guard(r.lock);
        r.live.push_back(this);
    }
    ~ThreadCounts()
    {
        CountRegistry& r = countRegistry();
        std::lock_guard guard(r.lock);
        for (int i = 0; i < 5; ++i) faults().counts[i].fetch_add(n[i].load(std::memory_order_relaxed));
        std::erase(r.live, this);
    }
};
thread_local ThreadCounts threadCounts;

}  // namespace

namespace platform::detail {

bool injectFailure(verifier::Allocation kind, std::size_t length, ULONG tag)
{
    Faults& f = faults();
    auto& mine = threadCounts.n[static_cast<int>(kind)];
    mine.store(mine.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!f.armed.load(std::memory_order_acquire)) return false;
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
            f.armed.store(!f.rules.empty(), std::memory_order_release);
            ++f.injected;
            return true;
        }
    }
    return false;
}

}  // namespace platform::detail

namespace platform::verifier {

void failAllocation(const FailureRule& rule)
{
    Faults& f = faults();
    std::lock_guard guard(f.lock);
    f.rules.push_back(rule);
    f.armed.store(true, std::memory_order_release);
}

void clearFailures()
{
    Faults& f = faults();
    std::lock_guard guard(f.lock);
    f.rules.clear();
    f.armed.store(false, std::memory_order_release);
}

std::size_t allocationCount(Allocation kind)
{
    const int k = static_cast<int>(kind);
    CountRegistry& r = countRegistry();
    std::lock_guard guard(r.lock);
    std::size_t total = faults().counts[k].load();
    for (const ThreadCounts* t : r.live) total += t->n[k].load(std::memory_order_relaxed);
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
