// Helpers shared by the platform's own modules; not part of its interface.
#pragma once
#include <nt/ke.h>

#include <string>
#include <vector>

// Marks an exported routine that has two versions, chosen when the program
// is loaded: one built for SSE2 (for routines bound by their stores or
// moves) and one for any i386 processor. GCC only: the clang this project
// builds with does not give the chosen version the routine's own name, so
// its builds keep the one version.
#if defined(__GNUC__) && !defined(__clang__)
#define PLATFORM_SSE2_VERSION __attribute__((target_clones("sse2", "default")))
#else
#define PLATFORM_SSE2_VERSION
#endif

namespace platform::detail {

// Reports a verifier violation against `routine` unless the caller runs at
// PASSIVE_LEVEL. Answers whether the level was right.
bool requirePassive(const char* routine);
// Reports that `routine` was called at the thread's level, above `maxIrql`.
// Out of line: only the check below is on the packet path.
[[gnu::cold, gnu::noinline]] void reportIrqlAbove(const char* routine, KIRQL maxIrql);
// The same check for routines callable up to `maxIrql`: one load and a
// compare in place, the report out of line.
inline bool requireIrqlAtMost(const char* routine, KIRQL maxIrql)
{
    if (__builtin_expect(KiCurrentThread.Irql <= maxIrql, 1)) return true;
    reportIrqlAbove(routine, maxIrql);
    return false;
}

}  // namespace platform::detail

namespace platform::detail {
// TRUE when the byte at `address` can be read without a fault.
bool probeRead(const void* address);

// The code that took each spin lock this thread holds, newest first, for
// the locks taken through the routines drivers call (the last few only).
std::vector<const void*> heldLockTakers();

// Frees the lock words this thread still holds among the locks it took
// through those routines since locksTaken.next was `mark` (the last few
// only), for a driver that returned holding them; answers how many. The
// thread's count of held locks is the caller's to put back.
unsigned releaseLocksTakenSince(unsigned mark);
}  // namespace platform::detail
