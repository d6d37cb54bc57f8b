#include "callout.h"

#include <platform/verifier.h>

#include <cstdio>
#include <string>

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

CallOut::CallOut(const char* routine, PDRIVER_OBJECT driver, KIRQL level, const void* code)
    : routine_(routine), code_(code), callerLevel_(self().irql), enteredLevel_(callerLevel_),
      locksOnEntry_(self().spinLocksHeld), scope_(driver)
{
    if (callerLevel_ < level) {
        KfRaiseIrql(level);
        enteredLevel_ = level;
    }
}

CallOut::~CallOut()
{
    _KTHREAD& me = self();
    if (me.irql != enteredLevel_) {
        platform::verifier::report(routine_, who(code_) + " returned at IRQL " + std::to_string(me.irql) +
                                                 ", entered at " + std::to_string(enteredLevel_));
        me.irql = enteredLevel_;
    }
    if (me.spinLocksHeld != locksOnEntry_) {
        platform::verifier::report(routine_, who(code_) + " returned holding " + std::to_string(me.spinLocksHeld) +
                                                 " spin lock(s), entered holding " + std::to_string(locksOnEntry_));
        me.spinLocksHeld = locksOnEntry_;
    }
    if (enteredLevel_ != callerLevel_) KfLowerIrql(callerLevel_);
}

}  // namespace platform::detail
