// Per-thread kernel state of the emulated processor a thread runs on.
#pragma once
#include <nt/ke.h>
#include <nt/seh.h>

#include <cstddef>

// The platform's view of KTHREAD_HEAD (nt/ke.h), the record the inline
// routines of the interface read.
struct _KTHREAD {
    KIRQL irql;              // current interrupt request level
    ULONG spinLocksHeld;     // spin locks this thread holds now
    PSEH_FRAME sehTop;       // innermost exception guard, or null
};
static_assert(sizeof(_KTHREAD) == sizeof(KTHREAD_HEAD));
static_assert(offsetof(_KTHREAD, irql) == offsetof(KTHREAD_HEAD, Irql));
static_assert(offsetof(_KTHREAD, spinLocksHeld) == offsetof(KTHREAD_HEAD, SpinLocksHeld));
static_assert(offsetof(_KTHREAD, sehTop) == offsetof(KTHREAD_HEAD, SehTop));

namespace platform::detail {

// The calling thread's record (initial-exec TLS: one segment-relative load).
inline _KTHREAD& self() { return *reinterpret_cast<_KTHREAD*>(&KiCurrentThread); }

}  // namespace platform::detail
