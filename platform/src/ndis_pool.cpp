// Packet and buffer pools and their descriptors. A pool takes the memory for
// all of its descriptors when it is made, so that running short of memory
// shows at pool creation and never on the packet path: a pool too large for
// the nonpaged pool fails as a whole and leaves nothing behind.
// Allocating and freeing a descriptor pops or pushes the stack of the
// thread's cache of the pool, which is refilled from (and emptied into) the
// pool's own free list a batch at a time: constant time, no system
// allocator, and no lock line shared between threads on the common path.
//
// A packet descriptor is a hidden header, the NDIS_PACKET header, the
// protocol-reserved area the pool was asked for, then the out-of-band block
// and the per-packet information array, each part 8-byte aligned. A buffer
// descriptor is a hidden header and an MDL.
//
// The hidden header names the descriptor's pool and whether it is allocated.
// On free the verifier checks it: a descriptor already free was freed twice;
// a packet whose Private.Pool is not the pool that holds it is reported and
// goes back where it really belongs; an address that is no descriptor at all
// is reported and left alone. A pool freed while descriptors are out is
// reported and kept until the last of them comes back, so the driver's
// dangling descriptors never point into freed memory.
#include "fault.h"
#include "internal.h"
#include "io_internal.h"
#include "ndis_internal.h"

#include <platform/ndis.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "host.h"

using platform::detail::DescriptorCache;
using platform::detail::DescriptorHeader;
using platform::detail::DescriptorStock;
using platform::detail::kDescriptorHeaderBytes;
using platform::detail::NdisBufferPool;
using platform::detail::NdisPacketPool;
using platform::detail::NdisPools;
using platform::detail::ndisPools;
using platform::detail::PoolState;

namespace {

constexpr unsigned long long align8(unsigned long long n) { return (n + 7) & ~7ull; }

// Descriptors start on cache lines of their own: two threads' descriptors
// never share a line.
constexpr unsigned long long lineAligned(unsigned long long n)
{
    return (n + platform::detail::kCacheLine - 1) & ~(platform::detail::kCacheLine - 1ull);
}

// Offset of the out-of-band block from the packet for `reserved`
// protocol-reserved bytes.
constexpr unsigned long long oobOffset(UINT reserved)
{
    return align8(platform::detail::kPacketHeaderBytes + static_cast<unsigned long long>(reserved));
}

// Bytes per descriptor for `reserved` protocol-reserved bytes. 64-bit
// arithmetic: no UINT argument can overflow it.
constexpr unsigned long long descriptorBytes(UINT reserved)
{
    return kDescriptorHeaderBytes + oobOffset(reserved) + platform::detail::kPacketTrailerBytes;
}
static_assert(descriptorBytes(0) == 16 + 0x38 + 0x20 + 48);
static_assert(descriptorBytes(568) == 16 + 0x38 + 568 + 0x20 + 48);
static_assert(oobOffset(568) == 0x270);
static_assert(descriptorBytes(0xffffffffu) > 0xffffffffull);
// The out-of-band offset is a 16-bit field.
constexpr UINT kMaxProtocolReserved = 0xFFF8 - platform::detail::kPacketHeaderBytes;
static_assert(oobOffset(kMaxProtocolReserved) <= 0xFFFF);

// The last word of a new packet's Private part: ValidCounts TRUE (no
// buffers: the zero counts are right), NdisPacketFlags, and the pool's
// NdisPacketOobOffset; one store.
constexpr unsigned kPrivateTailOffset = FIELD_OFFSET(NDIS_PACKET, Private.ValidCounts);
static_assert(FIELD_OFFSET(NDIS_PACKET, Private.NdisPacketFlags) == kPrivateTailOffset + 1);
static_assert(FIELD_OFFSET(NDIS_PACKET, Private.NdisPacketOobOffset) == kPrivateTailOffset + 2);
static_assert(kPrivateTailOffset % sizeof(ULONG) == 0);
constexpr ULONG privateTail(USHORT oobOffset)
{
    return ULONG{TRUE} | ULONG{fPACKET_ALLOCATED_BY_NDIS} << 8 | ULONG{oobOffset} << 16;
}

DescriptorHeader* headerOf(const void* descriptor)
{
    return reinterpret_cast<DescriptorHeader*>(const_cast<PUCHAR>(static_cast<const UCHAR*>(descriptor)) -
                                               kDescriptorHeaderBytes);
}

PNDIS_PACKET packetOf(DescriptorHeader* h)
{
    return reinterpret_cast<PNDIS_PACKET>(reinterpret_cast<PUCHAR>(h) + kDescriptorHeaderBytes);
}

PNDIS_BUFFER bufferOf(DescriptorHeader* h)
{
    return reinterpret_cast<PNDIS_BUFFER>(reinterpret_cast<PUCHAR>(h) + kDescriptorHeaderBytes);
}

// TRUE when `address` is the start of one of the pool's descriptors.
// Slow (a division): for the verifier's search only; the free routines test
// the index their header gives (holdsAt).
bool holds(const PUCHAR block, UINT count, UINT stride, const void* address)
{
    auto a = reinterpret_cast<ULONG_PTR>(address) - kDescriptorHeaderBytes;
    auto b = reinterpret_cast<ULONG_PTR>(block);
    if (block == nullptr || a < b) return false;
    ULONG_PTR off = a - b;
    return off < static_cast<ULONG_PTR>(count) * stride && off % stride == 0;
}

// TRUE when the descriptor whose header is `h` is the one at the index the
// header names in the pool's block: a multiplication, no division. A header
// whose index was overwritten fails it and goes to the verifier's search.
bool holdsAt(const PUCHAR block, UINT count, UINT stride, const DescriptorHeader* h)
{
    return block != nullptr && h->index < count &&
           reinterpret_cast<const UCHAR*>(h) == block + static_cast<std::size_t>(h->index) * stride;
}

bool holds(const NdisPacketPool* p, const void* packet)
{
    return holds(p->block, p->descriptors, p->stride, packet);
}

bool holds(const NdisBufferPool* p, const void* buffer)
{
    return holds(p->block, p->descriptors, platform::detail::kBufferSlotBytes, buffer);
}

// The live or released packet pool whose memory holds `packet`, or null.
// Slow: for the verifier's reports only.
NdisPacketPool* findPacketPool(const void* packet)
{
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    for (auto* list : {&pools.packetPools, &pools.releasedPacketPools}) {
        for (NdisPacketPool* p : *list) {
            if (holds(p, packet)) return p;
        }
    }
    return nullptr;
}

NdisBufferPool* findBufferPool(const void* buffer)
{
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    for (auto* list : {&pools.bufferPools, &pools.releasedBufferPools}) {
        for (NdisBufferPool* p : *list) {
            if (holds(p, buffer)) return p;
        }
    }
    return nullptr;
}

// Threads `count` descriptors of `stride` bytes in `block` onto a free list,
// first descriptor first, each marked `mark`.
DescriptorHeader* threadFreeList(PUCHAR block, UINT count, UINT stride, void* pool, ULONG mark)
{
    DescriptorHeader* head = nullptr;
    for (UINT i = count; i-- > 0;) {
        auto* h = reinterpret_cast<DescriptorHeader*>(block + static_cast<std::size_t>(i) * stride);
        h->mark = mark;
        h->pool = pool;
        h->nextFree = head;
        h->index = i;
        head = h;
    }
    return head;
}

// Gives a released pool's memory back once its last descriptor is home.
template <typename Pool>
void retire(Pool* pool, std::vector<Pool*> NdisPools::*released)
{
    {
        NdisPools& pools = ndisPools();
        std::lock_guard guard(pools.lock);
        auto& list = pools.*released;
        list.erase(std::remove(list.begin(), list.end(), pool), list.end());
        pools.goneRecords.push_back(pool);
    }
    std::free(pool->block);
    pool->block = nullptr;
}

bool requireDispatch(const char* routine)
{
    if (KeGetCurrentIrql() == DISPATCH_LEVEL) return true;
    platform::verifier::report(routine, "called at IRQL " + std::to_string(KeGetCurrentIrql()) +
                                            "; this routine runs only at DISPATCH_LEVEL");
    return false;
}

std::string count(UINT n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// ---- Thread caches ------------------------------------------------------------
//
// A thread finds its caches in a small table of its own: one slot per pool
// it uses, at most kCacheSlots, a further pool evicting a cache (its
// descriptors go home). The in-place paths look for a pool's cache in its
// home slot alone (pools made one after another have different home slots).
// A new cache takes the home slot, and so does a cache the general path
// finds away from it; the cache it displaces goes to the pool's other slot
// (the home slot of the pools made half a table later) when that is free,
// else where the newcomer came from (a free or evicted slot). A cache the
// general path finds in its other slot stays there. So a pool a thread
// begins to use is not kept out of place for good by one of the same home
// slot (made eight pools before or after it) that the thread used first,
// and two pools of one home slot in use on one thread do not change places
// at every turn: the later one is in place, the other takes the general
// path.
// A thread's exit gives every cache it holds back to its pool.

using platform::detail::kCacheMost;  // a cache this full sends half of it home
constexpr UINT kCacheBatch = 16;     // descriptors moved from a pool's free list to a cache at once
static_assert(kCacheBatch <= kCacheMost);
constexpr int kCacheSlots = 8;

struct CacheSlot {
    DescriptorStock* stock;
    DescriptorCache* cache;
};
__thread CacheSlot cacheSlots[kCacheSlots] __attribute__((tls_model("initial-exec")));
__thread int cacheEvictNext __attribute__((tls_model("initial-exec")));

// Owners work on their caches without the lock (DescriptorCache).
const bool ownersWithoutLock = platform::host::asymmetricFences();

// Holds a cache that may be another thread's, for the lifetime of the
// record: its lock taken, `reaching` raised and its owner out of its
// lock-free section.
class Reach {
public:
    explicit Reach(DescriptorCache& c) : c_(c)
    {
        c.lock.lock();
        c.reaching.store(true, std::memory_order_relaxed);
        platform::host::heavyFence();
        for (unsigned spins = 0; c.busy.load(std::memory_order_acquire); ++spins) {
            if (spins < 64) {
                platform::host::spinPause();
            } else {
                platform::host::yieldProcessor();  // the owner was preempted in its section
            }
        }
    }
    ~Reach()
    {
        c_.reaching.store(!ownersWithoutLock, std::memory_order_release);
        c_.lock.unlock();
    }
    Reach(const Reach&) = delete;
    Reach& operator=(const Reach&) = delete;

private:
    DescriptorCache& c_;
};

// Enters the owner's lock-free section of its cache `c`: true when nobody
// reaches in (then leave it with leaveOwn), false when the owner must take
// the lock instead.
inline bool enterOwn(DescriptorCache& c)
{
    c.busy.store(true, std::memory_order_relaxed);
    // The store may wait in the processor's store buffer past the load
    // below; a reacher's heavy fence drains it. Only the compiler is held.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__builtin_expect(!c.reaching.load(std::memory_order_acquire), 1)) return true;
    c.busy.store(false, std::memory_order_release);
    return false;
}

inline void leaveOwn(DescriptorCache& c) { c.busy.store(false, std::memory_order_release); }

// Moves everything `c` holds to the stock's free list. The stock's lock
// held, and the cache reached (Reach) or its owner's lock held.
void drainCache(DescriptorStock& s, DescriptorCache& c)
{
    for (DescriptorHeader** at = c.held; at != c.top; ++at) {
        (*at)->nextFree = s.freeList;
        s.freeList = *at;
    }
    s.taken -= static_cast<UINT>(c.top - c.held);
    c.top = c.held;
}

// Descriptors in use: off the stock's free list and in no cache. The
// stock's lock held.
UINT inUseLocked(DescriptorStock& s)
{
    UINT cached = 0;
    for (DescriptorCache* c = s.caches; c != nullptr; c = c->next) {
        Reach reach(*c);
        cached += static_cast<UINT>(c->top - c->held);
    }
    return s.taken - cached;
}

// Takes every cache back from a pool being freed: their descriptors go to
// the free list and their threads find them detached. The stock's lock held.
void detachCaches(DescriptorStock& s)
{
    for (DescriptorCache* c = s.caches; c != nullptr;) {
        DescriptorCache* next = c->next;
        Reach reach(*c);
        drainCache(s, *c);
        c->end = c->held;
        c->next = nullptr;
        c = next;
    }
    s.caches = nullptr;
}

// Gives a thread's cache back to its pool and deletes it.
void releaseCache(CacheSlot& slot)
{
    DescriptorStock& s = *slot.stock;
    DescriptorCache* c = slot.cache;
    {
        std::lock_guard guard(s.lock);
        std::lock_guard g(c->lock);
        if (c->end != c->held) {  // not detached
            drainCache(s, *c);
            for (DescriptorCache** at = &s.caches; *at != nullptr; at = &(*at)->next) {
                if (*at == c) {
                    *at = c->next;
                    break;
                }
            }
        }
    }
    delete c;
    slot = {};
}

// Set once the thread's caches went home as it ends: an allocation after
// that (from the end of a thread-local record made before the thread's
// first one) uses the pool itself, since nothing would give a new cache
// back.
__thread bool cachesGone __attribute__((tls_model("initial-exec")));

struct CachesAtExit {
    ~CachesAtExit()
    {
        for (CacheSlot& slot : cacheSlots) {
            if (slot.cache != nullptr) releaseCache(slot);
        }
        cachesGone = true;
    }
};
thread_local CachesAtExit cachesAtExit;

// A new cache of the stock for this thread, or null when the pool is not
// live (or no memory is left): the caller then uses the stock itself.
// The slot a thread looks in first for its cache of the stock. Pools made
// one after another have different home slots.
inline CacheSlot& homeSlot(const DescriptorStock& s) { return cacheSlots[s.homeSlot]; }
// The slot it looks in next: the home slot of the pools made half a table
// later.
inline CacheSlot& otherSlot(const DescriptorStock& s) { return cacheSlots[(s.homeSlot + kCacheSlots / 2) % kCacheSlots]; }
std::atomic<UINT> nextHomeSlot{0};

// Puts `cache` of the stock in its home slot; the cache there goes to the
// other slot when that is free, else to `spare` (free, or where `cache`
// came from).
void settleHome(DescriptorStock& s, DescriptorCache* cache, CacheSlot& spare)
{
    CacheSlot& home = homeSlot(s);
    CacheSlot& other = otherSlot(s);
    if (&spare != &home) {
        spare = {};
        (other.cache == nullptr ? other : spare) = home;
    }
    home = {&s, cache};
}

__attribute__((noinline)) DescriptorCache* adoptCache(DescriptorStock& s)
{
    if (cachesGone) return nullptr;
    CacheSlot& home = homeSlot(s);
    CacheSlot* slot = home.cache == nullptr ? &home : nullptr;
    for (CacheSlot& candidate : cacheSlots) {
        if (slot != nullptr) break;
        if (candidate.cache == nullptr) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &cacheSlots[cacheEvictNext];
        cacheEvictNext = (cacheEvictNext + 1) % kCacheSlots;
        releaseCache(*slot);
    }
    auto* c = new (std::nothrow) DescriptorCache;
    if (c == nullptr) return nullptr;
    c->reaching.store(!ownersWithoutLock, std::memory_order_relaxed);
    {
        std::lock_guard guard(s.lock);
        if (s.state != PoolState::Live) {
            delete c;
            return nullptr;
        }
        c->next = s.caches;
        s.caches = c;
    }
    // Touching the record gives the thread its exit hook.
    __asm__ volatile("" : : "r"(&cachesAtExit));
    settleHome(s, c, *slot);
    return c;
}

// This thread's cache of the stock; null: use the stock itself. (A slot
// that names a stock holds its cache, never null.)
inline DescriptorCache* cacheFor(DescriptorStock& s)
{
    const CacheSlot& home = homeSlot(s);
    if (__builtin_expect(home.stock == &s, 1)) return home.cache;
    const CacheSlot& other = otherSlot(s);
    if (other.stock == &s) return other.cache;
    for (CacheSlot& slot : cacheSlots) {
        if (slot.stock == &s) {
            DescriptorCache* c = slot.cache;
            settleHome(s, c, slot);
            return c;
        }
    }
    return adoptCache(s);
}

}  // namespace

bool platform::detail::threadCacheAtHome(NDIS_HANDLE pool)
{
    const ULONG mark = *static_cast<const ULONG*>(pool);
    const DescriptorStock& s = mark == kPacketPoolMark ? static_cast<NdisPacketPool*>(pool)->stock
                                                       : static_cast<NdisBufferPool*>(pool)->stock;
    const CacheSlot& home = homeSlot(s);
    return home.stock == &s && home.cache != nullptr;
}

namespace {

// Takes a descriptor off the stock's free list (first gathering what the
// caches hold when it is empty), and a batch more into `c`. Null when the
// pool is not live (*live false) or has none left.
__attribute__((noinline)) DescriptorHeader* takeFromStock(DescriptorStock& s, DescriptorCache* c, bool* live)
{
    std::lock_guard guard(s.lock);
    *live = s.state == PoolState::Live;
    if (!*live) return nullptr;
    if (s.freeList == nullptr) {
        for (DescriptorCache* other = s.caches; other != nullptr; other = other->next) {
            Reach reach(*other);
            drainCache(s, *other);
        }
    }
    DescriptorHeader* h = s.freeList;
    if (h == nullptr) return nullptr;
    s.freeList = h->nextFree;
    ++s.taken;
    if (c != nullptr) {
        // A batch more, the first of it to be taken first.
        std::lock_guard g(c->lock);
        UINT n = 0;
        DescriptorHeader* run[kCacheBatch];
        for (const UINT want = std::min<UINT>(kCacheBatch, static_cast<UINT>(c->end - c->top));
             n < want && s.freeList != nullptr; ++n) {
            run[n] = s.freeList;
            s.freeList = s.freeList->nextFree;
        }
        for (UINT i = n; i-- > 0;) *c->top++ = run[i];
        s.taken += n;
    }
    return h;
}

// takeFromStock for takeDescriptor, reporting `routine`'s use of a freed
// pool (`freedPool`) once the stock's lock is dropped: the report may fail
// the test.
__attribute__((noinline)) DescriptorHeader* takeFromStockReporting(DescriptorStock& s, DescriptorCache* c,
                                                                   const char* routine, const char* freedPool)
{
    bool live;
    DescriptorHeader* h = takeFromStock(s, c, &live);
    if (!live) platform::verifier::report(routine, freedPool);
    return h;
}

// An allocated descriptor, marked `inUse`; null when the pool is exhausted,
// or not live (reported as `routine`'s use of a freed pool, `freedPool`).
inline DescriptorHeader* takeDescriptor(DescriptorStock& s, ULONG inUse, const char* routine, const char* freedPool)
{
    DescriptorCache* c = cacheFor(s);
    DescriptorHeader* h = nullptr;
    if (c != nullptr) {
        const bool own = enterOwn(*c);
        if (!own) c->lock.lock();
        if (c->top != c->held) h = *--c->top;
        if (own) {
            leaveOwn(*c);
        } else {
            c->lock.unlock();
        }
        // A descriptor from the cache is from a live pool: a pool being
        // freed empties its caches first.
    }
    if (h == nullptr) h = takeFromStockReporting(s, c, routine, freedPool);
    if (h == nullptr) return nullptr;
    __atomic_store_n(&h->mark, inUse, __ATOMIC_RELAXED);
    return h;
}

// Puts a freed descriptor on the stock's free list, with the most recently
// freed half of a full cache `c`. True when a released pool's last
// descriptor came home.
__attribute__((noinline)) bool giveToStock(DescriptorStock& s, DescriptorCache* c, DescriptorHeader* h)
{
    std::lock_guard guard(s.lock);
    h->nextFree = s.freeList;
    s.freeList = h;
    --s.taken;
    if (c != nullptr) {
        std::lock_guard g(c->lock);
        const bool over = c->top - c->held > std::ptrdiff_t{kCacheMost / 2};
        for (DescriptorHeader** keep = over ? c->top - kCacheMost / 2 : c->held; c->top != keep;) {
            DescriptorHeader* sent = *--c->top;
            sent->nextFree = s.freeList;
            s.freeList = sent;
            --s.taken;
        }
    }
    if (s.state == PoolState::Released && s.taken == 0) {
        s.state = PoolState::Gone;
        return true;
    }
    return false;
}

// Flips the mark of the descriptor whose header is `h` from `inUse`
// (allocated) to `free`. False (nothing changed) when it was not allocated:
// a double free.
inline bool markFreed(DescriptorHeader* h, ULONG inUse, ULONG free)
{
    // The mark is tested and flipped on the descriptor's own line, which
    // catches every free of a descriptor already freed, whichever thread's
    // cache holds it. Checked builds flip it with one atomic exchange, so
    // that two frees of one descriptor on two threads at the same moment are
    // told apart too; a locked exchange on every free would cost a Release
    // build more than the rest of the free.
#if defined(VOK_CHECKED)
    return __atomic_exchange_n(&h->mark, free, __ATOMIC_ACQ_REL) == inUse;
#else
    if (__atomic_load_n(&h->mark, __ATOMIC_RELAXED) != inUse) return false;
    __atomic_store_n(&h->mark, free, __ATOMIC_RELAXED);
    return true;
#endif
}

// markFreed for a descriptor whose mark was just read as `inUse`: false
// only when another thread's free flipped it in the meantime, which only
// checked builds tell apart (there the general path reports it).
inline bool flipTestedMark(DescriptorHeader* h, ULONG inUse, ULONG free)
{
#if defined(VOK_CHECKED)
    return markFreed(h, inUse, free);
#else
    (void)inUse;
    __atomic_store_n(&h->mark, free, __ATOMIC_RELAXED);
    return true;
#endif
}

// Puts a descriptor just marked free on the thread's cache of the stock,
// or on the stock's own list. True when a released pool's last descriptor
// came home.
__attribute__((noinline)) bool putDescriptor(DescriptorStock& s, DescriptorHeader* h)
{
    DescriptorCache* c = cacheFor(s);
    if (c != nullptr) {
        const bool own = enterOwn(*c);
        if (!own) c->lock.lock();
        const bool kept = c->top != c->end;  // never when detached
        if (kept) *c->top++ = h;
        if (own) {
            leaveOwn(*c);
        } else {
            c->lock.unlock();
        }
        if (kept) return false;
    }
    return giveToStock(s, c, h);
}

// ---- The common case in place --------------------------------------------------
//
// Allocation and free are called several times for every frame. Their
// common case is taken in place, with every check of the general path:
// the handle or descriptor is valid, no failure rule is armed (the attempt
// is counted), and the thread's cache of the pool sits in its home slot
// with a descriptor (or room for one) and nobody reaching in. Anything
// else leaves nothing changed and goes to the general path, which makes
// every report and recovery.

// A descriptor off the thread's home cache of `s`, marked `inUse`; null
// (nothing changed) when that would take more than the owner's section.
inline DescriptorHeader* popHome(DescriptorStock& s, ULONG inUse)
{
    const CacheSlot& home = homeSlot(s);
    if (__builtin_expect(home.stock != &s, 0)) return nullptr;
    DescriptorCache* c = home.cache;  // never null in a slot that names a stock
    if (!enterOwn(*c)) return nullptr;
    DescriptorHeader* h = nullptr;
    DescriptorHeader** top = c->top;
    if (__builtin_expect(top != c->held, 1)) {
        h = top[-1];
        c->top = top - 1;
    }
    leaveOwn(*c);
    if (h != nullptr) __atomic_store_n(&h->mark, inUse, __ATOMIC_RELAXED);
    return h;
}

// Puts a descriptor just marked free on the thread's home cache of `s`;
// false (nothing changed) when that would take more than the owner's
// section.
inline bool pushHome(DescriptorStock& s, DescriptorHeader* h)
{
    const CacheSlot& home = homeSlot(s);
    if (__builtin_expect(home.stock != &s, 0)) return false;
    DescriptorCache* c = home.cache;  // never null in a slot that names a stock
    if (!enterOwn(*c)) return false;
    DescriptorHeader** top = c->top;
    const bool kept = top != c->end;
    if (__builtin_expect(kept, 1)) {
        *top = h;
        c->top = top + 1;
    }
    leaveOwn(*c);
    return kept;
}

// The thread's allocation counts when only counting is to be done (no
// failure rule armed), else null.
inline platform::detail::AllocationCounts* plainCounts()
{
    platform::detail::AllocationCounts& counts = platform::detail::threadAllocationCounts;
    return __builtin_expect(__atomic_load_n(&counts.plain, __ATOMIC_ACQUIRE), 1) ? &counts : nullptr;
}

}  // namespace

namespace platform::detail {

NdisPools& ndisPools()
{
    static NdisPools* p = new NdisPools;
    return *p;
}

void PoolLock::contended()
{
    for (unsigned spins = 0;; ++spins) {
        if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
        // Threads are processors the host may preempt: after a short spin,
        // give the holder a chance to run.
        if (spins < 64) {
            platform::host::spinPause();
        } else {
            platform::host::yieldProcessor();
        }
    }
}

std::vector<DescriptorsOut> descriptorsOut()
{
    std::vector<DescriptorsOut> out;
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    auto packets = [&](NdisPacketPool* p, bool released) {
        std::lock_guard g(p->stock.lock);
        if (UINT n = inUseLocked(p->stock); n != 0) out.push_back({p, true, n, p->owner, released});
    };
    auto buffers = [&](NdisBufferPool* p, bool released) {
        std::lock_guard g(p->stock.lock);
        if (UINT n = inUseLocked(p->stock); n != 0) out.push_back({p, false, n, p->owner, released});
    };
    for (NdisPacketPool* p : pools.packetPools) packets(p, false);
    for (NdisPacketPool* p : pools.releasedPacketPools) packets(p, true);
    for (NdisBufferPool* p : pools.bufferPools) buffers(p, false);
    for (NdisBufferPool* p : pools.releasedBufferPools) buffers(p, true);
    return out;
}

}  // namespace platform::detail

// ---- Pools ------------------------------------------------------------------

namespace {

// A pool record of either kind with its zero-filled block of `bytes` for
// `descriptors` descriptors, charged to the running driver; null (nothing
// left) when either cannot be had.
template <typename Pool>
Pool* newPool(unsigned long long bytes, UINT descriptors, const void* caller)
{
    PUCHAR block = nullptr;
    if (bytes != 0) {
        // `bytes` is a whole number of cache lines.
        block = static_cast<PUCHAR>(std::aligned_alloc(platform::detail::kCacheLine, static_cast<std::size_t>(bytes)));
        if (block == nullptr) return nullptr;
        std::memset(block, 0, static_cast<std::size_t>(bytes));
    }
    auto* pool = new (std::nothrow) Pool;
    if (pool == nullptr) {
        std::free(block);
        return nullptr;
    }
    // The driver whose code asked, when it is a driver loaded from a file
    // (a plugin allocating in a callback the VOK driver made), else the
    // driver the thread works for.
    PDRIVER_OBJECT image = platform::detail::imageDriver(caller);
    pool->owner = image != nullptr ? image : platform::detail::currentDriver();
    pool->descriptors = descriptors;
    pool->stock.homeSlot = nextHomeSlot.fetch_add(1, std::memory_order_relaxed) % kCacheSlots;
    pool->block = block;
    return pool;
}

}  // namespace

extern "C" void NTAPI NdisAllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors,
                                             UINT protocolReserved)
{
    *poolHandle = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    platform::detail::requireIrqlAtMost("NdisAllocatePacketPool", DISPATCH_LEVEL);
    if (platform::detail::injectFailure(platform::verifier::Allocation::PacketPool, descriptors)) return;
    if (protocolReserved > kMaxProtocolReserved) return;
    const unsigned long long perDescriptor = descriptorBytes(protocolReserved);
    const unsigned long long stride = lineAligned(perDescriptor);
    if (descriptors != 0 && stride > platform::detail::kMaxPoolBytes / descriptors) return;
    auto* pool = newPool<NdisPacketPool>(stride * descriptors, descriptors, __builtin_return_address(0));
    if (pool == nullptr) return;
    pool->protocolReserved = protocolReserved;
    pool->descriptorSize = static_cast<UINT>(perDescriptor);
    pool->stride = static_cast<UINT>(stride);
    pool->oobOffset = static_cast<USHORT>(oobOffset(protocolReserved));
    pool->privateTail = privateTail(pool->oobOffset);
    pool->stock.freeList =
        threadFreeList(pool->block, descriptors, pool->stride, pool, platform::detail::kPacketFree);
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    pools.packetPools.push_back(pool);
    *poolHandle = pool;
    *status = NDIS_STATUS_SUCCESS;
}

namespace {

// The pool record behind a handle, or null (reported) when the handle is not
// a pool of that kind.
NdisPacketPool* packetPoolFromHandle(NDIS_HANDLE handle, const char* routine)
{
    auto* pool = static_cast<NdisPacketPool*>(handle);
    if (pool == nullptr || pool->mark != platform::detail::kPacketPoolMark) {
        platform::verifier::report(routine, "the handle is not a packet pool");
        return nullptr;
    }
    return pool;
}

NdisBufferPool* bufferPoolFromHandle(NDIS_HANDLE handle, const char* routine)
{
    auto* pool = static_cast<NdisBufferPool*>(handle);
    if (pool == nullptr || pool->mark != platform::detail::kBufferPoolMark) {
        platform::verifier::report(routine, "the handle is not a buffer pool");
        return nullptr;
    }
    return pool;
}

}  // namespace

namespace {

// Frees a pool of either kind: off the live list, and its memory back unless
// descriptors are still out (then it waits on the released list, reported).
template <typename Pool>
void freePool(Pool* pool, std::vector<Pool*> NdisPools::*live, std::vector<Pool*> NdisPools::*released,
              const char* routine, const char* kind, const char* item)
{
    UINT out = 0;
    {
        NdisPools& pools = ndisPools();
        std::lock_guard guard(pools.lock);
        auto& liveList = pools.*live;
        auto it = std::find(liveList.begin(), liveList.end(), pool);
        if (it == liveList.end()) {
            platform::verifier::report(routine, std::string("the handle is not a live ") + kind + " (freed twice?)");
            return;
        }
        liveList.erase(it);
        DescriptorStock& s = pool->stock;
        std::lock_guard g(s.lock);
        detachCaches(s);
        out = s.taken;
        s.state = out == 0 ? PoolState::Gone : PoolState::Released;
        if (out != 0) {
            (pools.*released).push_back(pool);
        } else {
            pools.goneRecords.push_back(pool);
        }
    }
    if (out != 0) {
        platform::verifier::report(routine, std::string(kind) + " freed while " + count(out, item) +
                                                " allocated from it are not freed; its memory is kept until they are");
        return;
    }
    std::free(pool->block);
    pool->block = nullptr;
}

}  // namespace

extern "C" void NTAPI NdisFreePacketPool(NDIS_HANDLE poolHandle)
{
    platform::detail::requireIrqlAtMost("NdisFreePacketPool", DISPATCH_LEVEL);
    freePool(static_cast<NdisPacketPool*>(poolHandle), &NdisPools::packetPools, &NdisPools::releasedPacketPools,
             "NdisFreePacketPool", "packet pool", "packet");
}

extern "C" void NTAPI NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors)
{
    *poolHandle = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    platform::detail::requireIrqlAtMost("NdisAllocateBufferPool", DISPATCH_LEVEL);
    if (platform::detail::injectFailure(platform::verifier::Allocation::BufferPool, descriptors)) return;
    const unsigned long long total =
        static_cast<unsigned long long>(descriptors) * platform::detail::kBufferSlotBytes;
    if (total > platform::detail::kMaxPoolBytes) return;
    auto* pool = newPool<NdisBufferPool>(total, descriptors, __builtin_return_address(0));
    if (pool == nullptr) return;
    pool->stock.freeList =
        threadFreeList(pool->block, descriptors, platform::detail::kBufferSlotBytes, pool, platform::detail::kBufferFree);
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    pools.bufferPools.push_back(pool);
    *poolHandle = pool;
    *status = NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisFreeBufferPool(NDIS_HANDLE poolHandle)
{
    platform::detail::requireIrqlAtMost("NdisFreeBufferPool", DISPATCH_LEVEL);
    freePool(static_cast<NdisBufferPool*>(poolHandle), &NdisPools::bufferPools, &NdisPools::releasedBufferPools,
             "NdisFreeBufferPool", "buffer pool", "buffer");
}

// ---- Packets ----------------------------------------------------------------

namespace {

using platform::detail::kBufferFree;
using platform::detail::kBufferInUse;
using platform::detail::kBufferPoolMark;
using platform::detail::kPacketFree;
using platform::detail::kPacketInUse;
using platform::detail::kPacketPoolMark;

// Sixteen bytes as one value: a clear of them is one store where the code
// is built for SSE2 (NdisAllocatePacket's SSE2 version) and four word
// stores elsewhere.
using Bytes16 = ULONG __attribute__((vector_size(16)));

// Clears `Bytes` bytes (whole words, word aligned) with fixed-size stores:
// a clear that neither loops nor calls.
template <unsigned Bytes>
inline void clearWords(void* at)
{
    static_assert(Bytes % sizeof(ULONG) == 0);
    auto* bytes = static_cast<UCHAR*>(at);
    constexpr Bytes16 zero{};
    [bytes, &zero]<std::size_t... I>(std::index_sequence<I...>) {
        (std::memcpy(bytes + 16 * I, &zero, sizeof zero), ...);
    }(std::make_index_sequence<Bytes / 16>{});
    [bytes]<std::size_t... I>(std::index_sequence<I...>) {
        ((reinterpret_cast<ULONG*>(bytes + Bytes / 16 * 16)[I] = 0), ...);
    }(std::make_index_sequence<Bytes % 16 / sizeof(ULONG)>{});
}

// Makes the descriptor whose header is `h` a new packet of `pool`: the
// NDIS_PACKET header, the out-of-band block and the per-packet information
// cleared, its pool named; the protocol's area is left as it was.
inline PNDIS_PACKET initPacket(DescriptorHeader* h, NdisPacketPool* pool)
{
    PNDIS_PACKET p = packetOf(h);
    clearWords<FIELD_OFFSET(NDIS_PACKET, Private.Pool)>(p);
    p->Private.Pool = pool;
    clearWords<kPrivateTailOffset - FIELD_OFFSET(NDIS_PACKET, Private.Count)>(&p->Private.Count);
    std::memcpy(&p->Private.ValidCounts, &pool->privateTail, sizeof(ULONG));
    clearWords<platform::detail::kPacketHeaderBytes - FIELD_OFFSET(NDIS_PACKET, MiniportReserved)>(
        p->MiniportReserved);
    clearWords<platform::detail::kPacketTrailerBytes>(reinterpret_cast<PUCHAR>(p) + pool->oobOffset);
    return p;
}

// The general path of every packet allocation routine: each check and
// report. The caller has checked the level.
__attribute__((noinline)) void allocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle,
                                              const char* routine)
{
    *packet = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    NdisPacketPool* pool = packetPoolFromHandle(poolHandle, routine);
    if (pool == nullptr) return;
    if (platform::detail::injectFailure(platform::verifier::Allocation::Packet, pool->descriptors)) return;
    DescriptorHeader* h = takeDescriptor(pool->stock, kPacketInUse, routine, "the packet pool has been freed");
    if (h == nullptr) return;
    *packet = initPacket(h, pool);
    *status = NDIS_STATUS_SUCCESS;
}

// The common case of a packet allocation; false (nothing changed) when it
// is not that case.
inline bool allocatePacketInPlace(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle)
{
    auto* pool = static_cast<NdisPacketPool*>(poolHandle);
    if (__builtin_expect(pool == nullptr || pool->mark != kPacketPoolMark, 0)) return false;
    platform::detail::AllocationCounts* counts = plainCounts();
    if (counts == nullptr) return false;
    DescriptorHeader* h = popHome(pool->stock, kPacketInUse);
    if (__builtin_expect(h == nullptr, 0)) return false;
    platform::detail::bumpOwnCount(counts->n[static_cast<int>(platform::verifier::Allocation::Packet)]);
    *packet = initPacket(h, pool);
    *status = NDIS_STATUS_SUCCESS;
    return true;
}

// The pool that holds the packet whose header is `h`, when the header is
// that of an allocated packet of a pool, at its place in the pool's block,
// and the packet's Pool field names that pool; else null.
inline NdisPacketPool* allocatedPacketsPool(PNDIS_PACKET packet, const DescriptorHeader* h)
{
    auto* pool = static_cast<NdisPacketPool*>(h->pool);
    if (__builtin_expect(h->mark != kPacketInUse || pool == nullptr || pool->mark != kPacketPoolMark, 0)) {
        return nullptr;
    }
    if (__builtin_expect(!holdsAt(pool->block, pool->descriptors, pool->stride, h), 0)) return nullptr;
    return __builtin_expect(packet->Private.Pool == pool, 1) ? pool : nullptr;
}

// The rest of a free whose checks passed and whose mark is flipped: the
// general path's, and the common case's when the home cache could not
// take it.
__attribute__((noinline)) void putPacket(NdisPacketPool* pool, DescriptorHeader* h)
{
    if (putDescriptor(pool->stock, h)) retire(pool, &NdisPools::releasedPacketPools);
}

// The general path of every packet free routine: each check and report.
// The caller has checked the level.
__attribute__((noinline)) void freePacket(PNDIS_PACKET packet, const char* routine)
{
    if (packet == nullptr) {
        platform::verifier::report(routine, "null packet");
        return;
    }
    DescriptorHeader* h = headerOf(packet);
    auto* pool = static_cast<NdisPacketPool*>(h->pool);
    const bool isDescriptor = (h->mark == kPacketInUse || h->mark == kPacketFree) && pool != nullptr &&
                              pool->mark == kPacketPoolMark && holdsAt(pool->block, pool->descriptors, pool->stride, h);
    if (__builtin_expect(!isDescriptor, 0)) {
        pool = findPacketPool(packet);
        if (pool == nullptr) {
            platform::verifier::report(routine, "not a packet of any packet pool (its pool freed, or never allocated)");
            return;
        }
        // The hidden header was overwritten: the pool still knows the truth.
        platform::verifier::report(routine, "the packet's descriptor header was overwritten");
        h->pool = pool;
        h->index = static_cast<ULONG>((reinterpret_cast<PUCHAR>(h) - pool->block) / pool->stride);
    }
    if (packet->Private.Pool != pool) {
        platform::verifier::report(routine, "the packet's Pool field names a pool it did not come from; it goes back "
                                            "to the pool that holds it");
    }
    if (!markFreed(h, kPacketInUse, kPacketFree)) {
        platform::verifier::report(routine, "packet freed twice");
        return;
    }
    putPacket(pool, h);
}

// The common case of a packet free; false (nothing changed) when it is not
// that case.
inline bool freePacketInPlace(PNDIS_PACKET packet)
{
    if (__builtin_expect(packet == nullptr, 0)) return false;
    DescriptorHeader* h = headerOf(packet);
    NdisPacketPool* pool = allocatedPacketsPool(packet, h);
    // A mark found flipped by another thread's free in the meantime goes to
    // the general path, which tells of the second free.
    if (pool == nullptr || !flipTestedMark(h, kPacketInUse, kPacketFree)) return false;
    if (__builtin_expect(!pushHome(pool->stock, h), 0)) putPacket(pool, h);
    return true;
}

}  // namespace

namespace {

// NdisAllocatePacket. Each of its versions builds in every call of the
// common case (flatten), so that the one built for SSE2 clears with a third
// as many stores: the allocation is bound by its stores.
__attribute__((always_inline)) inline void allocatePacketExported(PNDIS_STATUS status, PNDIS_PACKET* packet,
                                                                  NDIS_HANDLE poolHandle)
{
    if (__builtin_expect(KiCurrentThread.Irql <= DISPATCH_LEVEL, 1) &&
        allocatePacketInPlace(status, packet, poolHandle)) {
        return;
    }
    platform::detail::requireIrqlAtMost("NdisAllocatePacket", DISPATCH_LEVEL);
    allocatePacket(status, packet, poolHandle, "NdisAllocatePacket");
}

}  // namespace

#if PLATFORM_SSE2_VERSIONS
namespace platform::detail {
__attribute__((flatten)) void NTAPI allocatePacketAnyProcessor(PNDIS_STATUS status, PNDIS_PACKET* packet,
                                                               NDIS_HANDLE poolHandle)
{
    allocatePacketExported(status, packet, poolHandle);
}
PLATFORM_FOR_SSE2 __attribute__((flatten)) void NTAPI allocatePacketSse2(PNDIS_STATUS status, PNDIS_PACKET* packet,
                                                                         NDIS_HANDLE poolHandle)
{
    allocatePacketExported(status, packet, poolHandle);
}
}  // namespace platform::detail
PLATFORM_CHOSEN_AT_LOAD(NdisAllocatePacket, platform::detail::allocatePacketAnyProcessor,
                        platform::detail::allocatePacketSse2)
#else
extern "C" void NTAPI NdisAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle)
{
    allocatePacketExported(status, packet, poolHandle);
}
#endif

extern "C" void NTAPI NdisDprAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle)
{
    requireDispatch("NdisDprAllocatePacket");
    if (allocatePacketInPlace(status, packet, poolHandle)) return;
    allocatePacket(status, packet, poolHandle, "NdisDprAllocatePacket");
}

extern "C" void NTAPI NdisDprAllocatePacketNonInterlocked(PNDIS_STATUS status, PNDIS_PACKET* packet,
                                                           NDIS_HANDLE poolHandle)
{
    requireDispatch("NdisDprAllocatePacketNonInterlocked");
    if (allocatePacketInPlace(status, packet, poolHandle)) return;
    allocatePacket(status, packet, poolHandle, "NdisDprAllocatePacketNonInterlocked");
}

extern "C" void NTAPI NdisFreePacket(PNDIS_PACKET packet)
{
    if (__builtin_expect(KiCurrentThread.Irql <= DISPATCH_LEVEL, 1) && freePacketInPlace(packet)) return;
    platform::detail::requireIrqlAtMost("NdisFreePacket", DISPATCH_LEVEL);
    freePacket(packet, "NdisFreePacket");
}

extern "C" void NTAPI NdisDprFreePacket(PNDIS_PACKET packet)
{
    requireDispatch("NdisDprFreePacket");
    if (freePacketInPlace(packet)) return;
    freePacket(packet, "NdisDprFreePacket");
}

extern "C" void NTAPI NdisDprFreePacketNonInterlocked(PNDIS_PACKET packet)
{
    requireDispatch("NdisDprFreePacketNonInterlocked");
    if (freePacketInPlace(packet)) return;
    freePacket(packet, "NdisDprFreePacketNonInterlocked");
}

extern "C" UINT NTAPI NdisPacketPoolUsage(NDIS_HANDLE poolHandle)
{
    NdisPacketPool* pool = packetPoolFromHandle(poolHandle, "NdisPacketPoolUsage");
    if (pool == nullptr) return 0;
    std::lock_guard guard(pool->stock.lock);
    return inUseLocked(pool->stock);
}

extern "C" UINT NTAPI NdisPacketSize(UINT protocolReservedSize)
{
    if (protocolReservedSize > kMaxProtocolReserved) return 0;
    return static_cast<UINT>(descriptorBytes(protocolReservedSize));
}

// ---- Buffers ----------------------------------------------------------------

namespace {

// Makes the descriptor whose header is `h` an MDL for `length` bytes at
// `virtualAddress`.
inline PNDIS_BUFFER initBuffer(DescriptorHeader* h, PVOID virtualAddress, UINT length)
{
    PNDIS_BUFFER b = bufferOf(h);
    const auto va = reinterpret_cast<ULONG_PTR>(virtualAddress);
    b->Next = nullptr;
    b->Size = sizeof(MDL);
    b->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    b->Process = nullptr;
    b->MappedSystemVa = virtualAddress;
    b->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    b->ByteCount = length;
    b->ByteOffset = va & (PAGE_SIZE - 1);
    return b;
}

// The general path of NdisAllocateBuffer: each check and report.
__attribute__((noinline)) void allocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle,
                                              PVOID virtualAddress, UINT length)
{
    *buffer = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    platform::detail::requireIrqlAtMost("NdisAllocateBuffer", DISPATCH_LEVEL);
    NdisBufferPool* pool = bufferPoolFromHandle(poolHandle, "NdisAllocateBuffer");
    if (pool == nullptr) return;
    if (platform::detail::injectFailure(platform::verifier::Allocation::Buffer, length)) return;
    DescriptorHeader* h =
        takeDescriptor(pool->stock, kBufferInUse, "NdisAllocateBuffer", "the buffer pool has been freed");
    if (h == nullptr) return;
    *buffer = initBuffer(h, virtualAddress, length);
    *status = NDIS_STATUS_SUCCESS;
}

// The rest of a free whose checks passed and whose mark is flipped: the
// general path's, and the common case's when the home cache could not
// take it.
__attribute__((noinline)) void putBuffer(NdisBufferPool* pool, DescriptorHeader* h)
{
    if (putDescriptor(pool->stock, h)) retire(pool, &NdisPools::releasedBufferPools);
}

// The general path of NdisFreeBuffer: each check and report.
__attribute__((noinline)) void freeBuffer(PNDIS_BUFFER buffer)
{
    platform::detail::requireIrqlAtMost("NdisFreeBuffer", DISPATCH_LEVEL);
    if (buffer == nullptr) {
        platform::verifier::report("NdisFreeBuffer", "null buffer");
        return;
    }
    DescriptorHeader* h = headerOf(buffer);
    auto* pool = static_cast<NdisBufferPool*>(h->pool);
    const bool isDescriptor = (h->mark == kBufferInUse || h->mark == kBufferFree) && pool != nullptr &&
                              pool->mark == kBufferPoolMark &&
                              holdsAt(pool->block, pool->descriptors, platform::detail::kBufferSlotBytes, h);
    if (__builtin_expect(!isDescriptor, 0)) {
        pool = findBufferPool(buffer);
        if (pool == nullptr) {
            platform::verifier::report("NdisFreeBuffer",
                                       "not a buffer of any buffer pool (its pool freed, or never allocated)");
            return;
        }
        platform::verifier::report("NdisFreeBuffer", "the buffer's descriptor header was overwritten");
        h->pool = pool;
        h->index = static_cast<ULONG>((reinterpret_cast<PUCHAR>(h) - pool->block) / platform::detail::kBufferSlotBytes);
    }
    if (!markFreed(h, kBufferInUse, kBufferFree)) {
        platform::verifier::report("NdisFreeBuffer", "buffer freed twice");
        return;
    }
    putBuffer(pool, h);
}

}  // namespace

extern "C" void NTAPI NdisAllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle,
                                         PVOID virtualAddress, UINT length)
{
    // The common case in place (see allocatePacketInPlace).
    auto* pool = static_cast<NdisBufferPool*>(poolHandle);
    if (__builtin_expect(KiCurrentThread.Irql <= DISPATCH_LEVEL && pool != nullptr && pool->mark == kBufferPoolMark,
                         1)) {
        if (platform::detail::AllocationCounts* counts = plainCounts()) {
            if (DescriptorHeader* h = popHome(pool->stock, kBufferInUse)) {
                platform::detail::bumpOwnCount(counts->n[static_cast<int>(platform::verifier::Allocation::Buffer)]);
                *buffer = initBuffer(h, virtualAddress, length);
                *status = NDIS_STATUS_SUCCESS;
                return;
            }
        }
    }
    allocateBuffer(status, buffer, poolHandle, virtualAddress, length);
}

extern "C" void NTAPI NdisFreeBuffer(PNDIS_BUFFER buffer)
{
    // The common case in place (see freePacketInPlace).
    if (__builtin_expect(KiCurrentThread.Irql <= DISPATCH_LEVEL && buffer != nullptr, 1)) {
        DescriptorHeader* h = headerOf(buffer);
        auto* pool = static_cast<NdisBufferPool*>(h->pool);
        if (__builtin_expect(h->mark == kBufferInUse && pool != nullptr && pool->mark == kBufferPoolMark &&
                                 holdsAt(pool->block, pool->descriptors, platform::detail::kBufferSlotBytes, h),
                             1) &&
            flipTestedMark(h, kBufferInUse, kBufferFree)) {
            if (__builtin_expect(!pushHome(pool->stock, h), 0)) putBuffer(pool, h);
            return;
        }
    }
    freeBuffer(buffer);
}

// ---- Host view ----------------------------------------------------------------

namespace platform::ndis {

std::vector<PoolInfo> pools()
{
    NdisPools& all = ndisPools();
    std::lock_guard guard(all.lock);
    std::vector<PoolInfo> out;
    for (NdisPacketPool* p : all.packetPools) {
        out.push_back({p, true, p->descriptors, p->protocolReserved, p->descriptorSize, p->owner});
    }
    for (NdisBufferPool* p : all.bufferPools) out.push_back({p, false, p->descriptors, 0, 0, p->owner});
    return out;
}

}  // namespace platform::ndis
