// The low-resource simulation's hook for the platform's allocators.
//
// Every allocation attempt is counted by the thread that makes it, in a
// thread-local record of its own (a plain add, no locked instruction), and
// failure rules are looked at only while some rule is armed. On the packet
// path the hook is one thread-local test and one add: the record's `plain`
// says "on the registry, and no rule armed", and arming or clearing the
// rules sets it on every live thread's record.
#pragma once
#include <platform/verifier.h>

#include <atomic>
#include <cstddef>

namespace platform::detail {

constexpr int kAllocationKinds = 5;

// One thread's attempts by kind; read by other threads for the totals.
struct AllocationCounts {
    std::size_t n[kAllocationKinds];  // written by the owning thread only
    bool registered;                  // on the registry of live threads
    bool plain;                       // registered and no failure rule armed; set under the registry's lock
    bool ended;                       // moved to the totals as the thread ends: later attempts go there
};
extern __thread AllocationCounts threadAllocationCounts __attribute__((tls_model("initial-exec")));
// Some failure rule exists.
extern std::atomic<bool> failureRulesArmed;

// Counts an attempt of `kind` by a thread whose record is not plain
// (registering it first), and applies the failure rules.
bool countAndApplyFailureRules(verifier::Allocation kind, std::size_t length, ULONG tag);

// Adds one to a count only its own thread writes, in one unlocked
// instruction, so that readers on other threads never see a torn value.
inline void bumpOwnCount(std::size_t& count) { __asm__("addl $1, %0" : "+m"(count)); }

// Counts an allocation attempt of `kind` and answers whether a failure rule
// makes it fail. `length` is the size in bytes (memory) or descriptors (pools).
inline bool injectFailure(verifier::Allocation kind, std::size_t length, ULONG tag = 0)
{
    AllocationCounts& counts = threadAllocationCounts;
    if (__builtin_expect(__atomic_load_n(&counts.plain, __ATOMIC_ACQUIRE), 1)) {
        bumpOwnCount(counts.n[static_cast<int>(kind)]);
        return false;
    }
    return countAndApplyFailureRules(kind, length, tag);
}

}  // namespace platform::detail
