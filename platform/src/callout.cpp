#include "callout.h"

#include <platform/verifier.h>

#include <cstdio>
#include <string>

#include "internal.h"
#include "io_internal.h"
#include "thread.h"

namespace platform::detail {

namespace {

std::string who(const void* code)
{
    if (code == nullptr) return "the routine";
    char text[32];
    std::snprintf(text, sizeof text, "routine %p", code);
    return text;
}

}  // namespace

void CallOut::raise(KIRQL level)
{
    KfRaiseIrql(level);
    enteredLevel_ = level;
}

void CallOut::lower() { KfLowerIrql(callerLevel_); }

void CallOut::repair()
{
    _KTHREAD& me = self();
    // The code that took a lock still held, when a driver's code took it
    // through the exported routines, a driver loaded from a file first (a
    // plugin called by this driver): the usual reason for a level left
    // raised as well.
    const void* taker = nullptr;
    if (me.spinLocksHeld > locksOnEntry_) {
        for (const void* t : heldLockTakers()) {
            if (taker == nullptr || !imageDriverName(t).empty()) taker = t;
            if (!imageDriverName(t).empty()) break;
        }
    }
    if (me.irql != enteredLevel_) {
        platform::verifier::report(routine_, who(code_) + " returned at IRQL " + std::to_string(me.irql) +
                                                 ", entered at " + std::to_string(enteredLevel_),
                                   taker);
        me.irql = enteredLevel_;
    }
    if (me.spinLocksHeld != locksOnEntry_) {
        std::string message = who(code_) + " returned holding " + std::to_string(me.spinLocksHeld) +
                              " spin lock(s), entered holding " + std::to_string(locksOnEntry_);
        if (taker != nullptr) message += " (taken at " + codeText(taker) + ")";
        platform::verifier::report(routine_, std::move(message), taker);
        // Once reported, the lock is given up for the routine: left held, it
        // would stop every later taker for good (and this thread's next
        // acquisition would look like a deadlock).
        if (me.spinLocksHeld > locksOnEntry_) releaseLocksTakenSince(locksTakenOnEntry_);
        me.spinLocksHeld = locksOnEntry_;
    }
}

}  // namespace platform::detail
