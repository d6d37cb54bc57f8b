// Nonpaged memory for drivers, accounted by pool tag so that the verifier can
// name what a driver left allocated.
#include "fault.h"
#include "internal.h"

#include <nt/ndis.h>
#include <platform/verifier.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct Block {
    ULONG tag;
    UINT length;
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
    pl.live.emplace(p, Block{tag, length});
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
        const Block block = it->second;
        if (length != 0 && length != block.length) {
            platform::verifier::report("NdisFreeMemory",
                                       "length " + std::to_string(length) + " does not match the allocation of " +
                                           std::to_string(block.length) + " bytes tagged '" +
                                           platform::verifier::tagText(block.tag) + "'");
        }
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

std::string tagText(ULONG tag)
{
    std::string text(4, ' ');
    std::memcpy(text.data(), &tag, 4);
    for (char& c : text) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return text;
}

}  // namespace platform::verifier
