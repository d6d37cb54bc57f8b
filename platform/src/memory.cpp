// Nonpaged memory for drivers, accounted by pool tag so that the verifier can
// name what a driver left allocated.
#include "fault.h"
#include "internal.h"
#include "io_internal.h"

#include <nt/ndis.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Keeps two tables in step under one lock: the live blocks by address, and running totals for each
// tag. An allocation enters its block in both and a free takes it out of both, so a tag has an
// entry only while it has blocks. The two outstanding lists read them from different sides: the
// one by tag copies the totals, and the one by driver groups the blocks by the code that asked for
// them.
struct Block {
    ULONG tag;
    UINT length;
    const void* caller;  // the code that asked for it, to name its driver
};

struct Pool {
    std::mutex lock;
    std::unordered_map<void*, Block> live;             // guarded by lock
    std::map<ULONG, platform::verifier::TagUsage> tags; // guarded by lock
};

Pool& pool()
{
    static Pool* p = new Pool;  // never destroyed: drivers may free during exit
    return *p;
}

}  // namespace

extern "C" NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID* address, UINT length, ULONG tag)
{
    platform::detail::requireIrqlAtMost("NdisAllocateMemoryWithTag", DISPATCH_LEVEL);
    *address = nullptr;
    if (length == 0) return NDIS_STATUS_FAILURE;
    if (platform::detail::injectFailure(platform::verifier::Allocation::Memory, length, tag)) {
        return NDIS_STATUS_FAILURE;
    }
    void* p = std::malloc(length);
    if (p == nullptr) return NDIS_STATUS_FAILURE;
    Pool& pl = pool();
    std::lock_guard guard(pl.lock);
    // The return address must be taken in this routine itself: in a helper it would point back
    // into this file instead of into the caller.
    pl.live.emplace(p, Block{tag, length, __builtin_return_address(0)});
    auto& use = pl.tags.try_emplace(tag, platform::verifier::TagUsage{tag, 0, 0}).first->second;
    ++use.blocks;
    use.bytes += length;
    *address = p;
    return NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisFreeMemory(PVOID address, UINT length, UINT /*memoryFlags*/)
{
    platform::detail::requireIrqlAtMost("NdisFreeMemory", DISPATCH_LEVEL);
    Pool& pl = pool();
    {
        std::lock_guard guard(pl.lock);
        auto it = pl.live.find(address);
        if (it == pl.live.end()) {
            platform::verifier::report("NdisFreeMemory", "freed memory that is not allocated (double free or foreign address)");
            return;
        }
        // A copy, because the erase below destroys the entry while its tag and length are still
        // needed.
        const Block block = it->second;
        // A length of 0 skips the check. A mismatch is only reported: a block of 64 bytes freed as
        // 32 still goes, and 64 comes off the totals.
        if (length != 0 && length != block.length) {
            platform::verifier::report("NdisFreeMemory",
                                       "length " + std::to_string(length) + " does not match the allocation of " +
                                           std::to_string(block.length) + " bytes tagged '" +
                                           platform::verifier::tagText(block.tag) + "'");
        }
        // Must come before the free: once freed, the address may be handed to another thread,
        // whose emplace would find the old entry and record nothing.
        pl.live.erase(it);
        auto& use = pl.tags[block.tag];
        --use.blocks;
        use.bytes -= block.length;
        if (use.blocks == 0) pl.tags.erase(block.tag);
    }
    std::free(address);
}

namespace platform::verifier {

std::vector<TagUsage> outstandingMemory()
{
    Pool& pl = pool();
    std::lock_guard guard(pl.lock);
    std::vector<TagUsage> out;
    for (const auto& [tag, use] : pl.tags) out.push_back(use);
    return out;
}

std::vector<MemoryLeft> outstandingMemoryByDriver()
{
    std::vector<std::pair<ULONG, const void*>> blocks;  // tag, caller
    std::vector<UINT> lengths;
    {
        Pool& pl = pool();
        std::lock_guard guard(pl.lock);
        for (const auto& [address, block] : pl.live) {
            blocks.emplace_back(block.tag, block.caller);
            lengths.push_back(block.length);
        }
    }
    // Named outside the pool's lock: naming takes the loader's.
    std::map<std::pair<ULONG, std::string>, MemoryLeft> grouped;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::string driver = platform::detail::imageDriverName(blocks[i].second);
        MemoryLeft& left = grouped.try_emplace({blocks[i].first, driver}, MemoryLeft{blocks[i].first, driver, 0, 0})
                               .first->second;
        ++left.blocks;
        left.bytes += lengths[i];
    }
    std::vector<MemoryLeft> out;
    for (auto& [key, left] : grouped) out.push_back(std::move(left));
    // Stable, so that groups of equal size keep the map's order, by tag and then by driver name.
    std::stable_sort(out.begin(), out.end(), [](const MemoryLeft& a, const MemoryLeft& b) { return a.bytes > b.bytes; });
    return out;
}

std::string tagText(ULONG tag)
{
    std::string text(4, ' ');
    // Takes the bytes in memory order: on a little-endian machine 0x64636261 reads "abcd".
    std::memcpy(text.data(), &tag, 4);
    for (char& c : text) {
        // Bytes from 0x80 up become '?' too: they are negative where char is signed and above 0x7e
        // where it is not.
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return text;
}

}  // namespace platform::verifier
