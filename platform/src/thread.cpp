// Interrupt request levels and thread identity. The level is per thread: a
// thread "runs at DISPATCH_LEVEL" while it holds a spin lock or runs a DPC,
// and the verifier checks each routine against it.
#include "thread.h"

#include "internal.h"

#include <platform/verifier.h>

#include <string>

// Defined here; declared with C linkage in nt/ke.h.
__thread KTHREAD_HEAD KiCurrentThread __attribute__((tls_model("initial-exec")));

using platform::detail::self;

extern "C" KIRQL NTAPI KeGetCurrentIrql(void) { return self().irql; }

extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL newIrql)
{
    _KTHREAD& t = self();
    KIRQL old = t.irql;
    if (newIrql < old) {
        platform::verifier::report("KfRaiseIrql", "asked to raise from IRQL " + std::to_string(old) +
                                                      " to the lower IRQL " + std::to_string(newIrql));
        return old;
    }
    t.irql = newIrql;
    return old;
}

extern "C" void FASTCALL KfLowerIrql(KIRQL newIrql)
{
    _KTHREAD& t = self();
    if (newIrql > t.irql) {
        platform::verifier::report("KfLowerIrql", "asked to lower from IRQL " + std::to_string(t.irql) +
                                                      " to the higher IRQL " + std::to_string(newIrql));
        return;
    }
    if (newIrql < DISPATCH_LEVEL && t.spinLocksHeld != 0) {
        platform::verifier::report("KfLowerIrql", "lowered below DISPATCH_LEVEL while holding " +
                                                      std::to_string(t.spinLocksHeld) + " spin lock(s)");
    }
    t.irql = newIrql;
}

extern "C" PKTHREAD NTAPI KeGetCurrentThread(void) { return &self(); }
