// Calls from the platform into a driver's code: entry and unload, dispatch
// routines, NDIS handlers and completions, DPC routines. Every such call
// goes through a CallOut, which is where the verifier checks that the
// driver leaves the thread as it found it.
//
//     {
//         CallOut call("ProtocolRequestComplete", driver, DISPATCH_LEVEL);
//         handler(context, request, status);
//     }
//
// On entry the thread's work is charged to `driver` (DriverScope) and the
// level is raised to `level` when the caller is below it (PASSIVE_LEVEL:
// the caller's own level). On exit the driver must be back at the level it
// was entered at and hold no spin lock it did not hold on entry; a breach is
// reported against `routine` and repaired (level and lock count put back,
// and the lock words it took through the exported routines and kept are
// freed, so that the next taker does not spin for good), then the caller's
// level is restored.
//
// The records a handler is found in are guarded by platform locks that must
// not be held across the call, since the handler may call back into the
// platform: callUnlocked copies the handler, its context and its driver
// under the lock and calls it after releasing the lock.
//
//     callUnlocked(bindState().lock, "ProtocolRequestComplete", DISPATCH_LEVEL,
//                  [&] { return CallTarget{o->chars.Ndis30Chars.RequestCompleteHandler, o->bindingContext,
//                                          o->protocolDriver}; },
//                  [&](const auto& t) { t.handler(t.context, request, status); });
#pragma once
#include <nt/io.h>

#include <mutex>

#include "io_internal.h"
#include "thread.h"

namespace platform::detail {

class CallOut {
public:
    // `code` (optional) is the routine's address, named in a report.
    CallOut(const char* routine, PDRIVER_OBJECT driver, KIRQL level, const void* code = nullptr)
        : routine_(routine), code_(code), callerLevel_(self().irql), enteredLevel_(callerLevel_),
          locksOnEntry_(self().spinLocksHeld), locksTakenOnEntry_(locksTaken.next), scope_(driver)
    {
        if (callerLevel_ < level) raise(level);
    }
    // Inline: every packet crosses several call-outs, and the checks are two
    // comparisons when the driver left the thread as it found it.
    ~CallOut()
    {
        const _KTHREAD& me = self();
        if (__builtin_expect(me.irql != enteredLevel_ || me.spinLocksHeld != locksOnEntry_, 0)) repair();
        if (enteredLevel_ != callerLevel_) lower();
    }
    CallOut(const CallOut&) = delete;
    CallOut& operator=(const CallOut&) = delete;

private:
    void raise(KIRQL level);
    void lower();
    // Reports what the driver left changed, and puts it back.
    void repair();

    const char* routine_;
    const void* code_;
    KIRQL callerLevel_;
    KIRQL enteredLevel_;
    ULONG locksOnEntry_;
    unsigned locksTakenOnEntry_;  // locksTaken.next
    DriverScope scope_;
};

// A handler copied out of a guarded record, with what calling it needs.
template <class Handler>
struct CallTarget {
    Handler handler;
    PVOID context;  // the handler's first argument: a binding or adapter context
    PDRIVER_OBJECT driver;
};
template <class Handler>
CallTarget(Handler, PVOID, PDRIVER_OBJECT) -> CallTarget<Handler>;

// Runs `take` under `lock` for a CallTarget, then, with the lock released
// and through a CallOut, `call` with it. Answers whether there was a
// handler to call.
template <class Lock, class Take, class Call>
bool callUnlocked(Lock& lock, const char* routine, KIRQL level, Take&& take, Call&& call)
{
    auto target = [&] {
        std::lock_guard guard(lock);
        return take();
    }();
    if (target.handler == nullptr) return false;
    CallOut callOut(routine, target.driver, level, reinterpret_cast<const void*>(target.handler));
    call(target);
    return true;
}

}  // namespace platform::detail
