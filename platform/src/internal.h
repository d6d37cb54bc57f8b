// Helpers shared by the platform's own modules; not part of its interface.
#pragma once
#include <nt/ke.h>

#include <string>
#include <vector>

// Routines bound by their stores or moves are built twice in GCC builds:
// once for SSE2 (PLATFORM_FOR_SSE2) and once for any i386 processor, both
// callable by their own names, so that tests run each. The exported routine
// is the version the processor can run, chosen when the program is loaded
// (PLATFORM_CHOSEN_AT_LOAD: an indirect function, as the chosen version's
// address is put in the routine's slot). Other compilers' builds (the
// sanitizer and fuzzing builds) export the version for any processor alone.
#if defined(__GNUC__) && !defined(__clang__)
#define PLATFORM_SSE2_VERSIONS 1
#define PLATFORM_FOR_SSE2 __attribute__((target("sse2")))
// Defines the exported routine `name` as `sse2` where the processor has
// SSE2 and as `any` elsewhere; both are functions of the routine's type.
#define PLATFORM_CHOSEN_AT_LOAD(name, any, sse2)                                        \
    extern "C" {                                                                        \
    static decltype(&any) name##Choice()                                                \
    {                                                                                   \
        __builtin_cpu_init();                                                           \
        return __builtin_cpu_supports("sse2") ? &sse2 : &any;                          \
    }                                                                                   \
    decltype(any) name __attribute__((ifunc(#name "Choice")));                         \
    }
#else
#define PLATFORM_SSE2_VERSIONS 0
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
