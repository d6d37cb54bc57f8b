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

// The last spin locks this thread took through the exported routines, with
// the code that took them, in a ring: a driver that returns holding a lock
// is named by it, and the lock is given up for it. A release forgets its
// lock; the driver's own inline locks do not come here. `next` counts every
// acquisition, so a call-out that notes it on entry knows which slots were
// filled during the call.
struct LockTaken {
    PKSPIN_LOCK lock;  // null: free
    const void* caller;
};
constexpr unsigned kLocksRemembered = 8;
struct LocksTaken {
    LockTaken slot[kLocksRemembered];
    unsigned next;
};
extern __thread LocksTaken locksTaken __attribute__((tls_model("initial-exec")));

}  // namespace platform::detail
