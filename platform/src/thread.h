// Per-thread kernel state of the emulated processor a thread runs on.
#pragma once
#include <nt/ke.h>
#include <nt/seh.h>

struct _KTHREAD {
    KIRQL irql;              // current interrupt request level
    ULONG spinLocksHeld;     // spin locks this thread holds now
    PSEH_FRAME sehTop;       // innermost exception guard, or null
};

namespace platform::detail {

// The calling thread's record. Initial-exec TLS: one segment-relative load,
// no call, so the hot paths (lock, guard) stay cheap.
extern __thread _KTHREAD currentThread __attribute__((tls_model("initial-exec")));

inline _KTHREAD& self() { return currentThread; }

}  // namespace platform::detail
