// The low-resource simulation's hook for the platform's allocators.
//
// Every allocation attempt is counted by the thread that makes it, in a
// thread-local record of its own (a plain store, no locked instruction), and
// failure rules are looked at only while some rule is armed: on the packet
// path the hook is an increment and one load.
#pragma once
#include <platform/verifier.h>

#include <atomic>
#include <cstddef>

namespace platform::detail {

constexpr int kAllocationKinds = 5;

// One thread's attempts by kind; read by other threads for the totals.
struct AllocationCounts {
    std::size_t n[kAllocationKinds];
    bool registered;  // on the registry of live threads
};
extern __thread AllocationCounts threadAllocationCounts __attribute__((tls_model("initial-exec")));
// Some failure rule exists.
extern std::atomic<bool> failureRulesArmed;

// Puts the calling thread's counts on the registry (its first attempt).
void registerAllocationCounts();
// Applies the failure rules to an attempt already counted.
bool applyFailureRules(verifier::Allocation kind, std::size_t length, ULONG tag);

// Counts an allocation attempt of `kind` and answers whether a failure rule
// makes it fail. `length` is the size in bytes (memory) or descriptors (pools).
inline bool injectFailure(verifier::Allocation kind, std::size_t length, ULONG tag = 0)
{
    AllocationCounts& counts = threadAllocationCounts;
    if (__builtin_expect(!counts.registered, 0)) registerAllocationCounts();
    std::size_t& mine = counts.n[static_cast<int>(kind)];
    __atomic_store_n(&mine, mine + 1, __ATOMIC_RELAXED);
    if (__builtin_expect(!failureRulesArmed.load(std::memory_order_acquire), 1)) return false;
    return applyFailureRules(kind, length, tag);
}

}  // namespace platform::detail
