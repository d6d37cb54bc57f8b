// Exception guards. Each thread keeps a chain of guard frames; entering a
// guard pushes a frame (a store to thread-local memory), leaving pops it. A
// synchronous fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) raised while the chain
// is not empty is turned into a resumption of the innermost guard: the signal
// handler rewrites the interrupted context to the registers saved by
// SehSaveContext, so the return from the handler (sigreturn) lands in the
// guard's handler branch with the signal mask restored by the kernel.
// Faults outside any guard go to whatever handler was installed before.
#include "internal.h"
#include "thread.h"

#include <nt/seh.h>
#include <platform/verifier.h>

#include <csignal>
#include <cstring>
#include <ucontext.h>

extern "C" void __asan_handle_no_return(void) __attribute__((weak));

using platform::detail::self;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction previous[32];

NTSTATUS exceptionCode(int sig, const siginfo_t* info)
{
    switch (sig) {
    case SIGILL:
        return info->si_code == ILL_PRVOPC ? STATUS_PRIVILEGED_INSTRUCTION : STATUS_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        if (info->si_code == FPE_INTDIV) return STATUS_INTEGER_DIVIDE_BY_ZERO;
        if (info->si_code == FPE_INTOVF) return STATUS_INTEGER_OVERFLOW;
        return STATUS_FLOAT_INVALID_OPERATION;
    case SIGBUS:
        return info->si_code == BUS_ADRALN ? STATUS_DATATYPE_MISALIGNMENT_ERROR : STATUS_ACCESS_VIOLATION;
    default:
        return STATUS_ACCESS_VIOLATION;
    }
}

void passOn(int sig, siginfo_t* info, void* context)
{
    const struct sigaction& old = previous[sig];
    if (old.sa_flags & SA_SIGINFO) {
        if (old.sa_sigaction != nullptr) {
            old.sa_sigaction(sig, info, context);
            return;
        }
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(sig);
        return;
    }
    // Default action: re-raise with the default disposition when the faulting
    // instruction runs again on return.
    signal(sig, SIG_DFL);
}

void onFault(int sig, siginfo_t* info, void* context)
{
    _KTHREAD& t = self();
    PSEH_FRAME frame = t.sehTop;
    if (frame == nullptr) {
        passOn(sig, info, context);
        return;
    }
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* regs = uc->uc_mcontext.gregs;
    t.sehTop = frame->Previous;
    frame->ExceptionCode = exceptionCode(sig, info);
    frame->ExceptionAddress = reinterpret_cast<PVOID>(regs[REG_EIP]);
    frame->FaultAddress = info->si_addr;
    if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
    regs[REG_EBX] = static_cast<greg_t>(frame->Context[0]);
    regs[REG_ESI] = static_cast<greg_t>(frame->Context[1]);
    regs[REG_EDI] = static_cast<greg_t>(frame->Context[2]);
    regs[REG_EBP] = static_cast<greg_t>(frame->Context[3]);
    regs[REG_ESP] = static_cast<greg_t>(frame->Context[4]);
    regs[REG_UESP] = static_cast<greg_t>(frame->Context[4]);
    regs[REG_EIP] = static_cast<greg_t>(frame->Context[5]);
    regs[REG_EAX] = 1;
}

__attribute__((constructor)) void installFaultHandlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, &previous[sig]);
}

}  // namespace

extern "C" void NTAPI SehPushFrame(PSEH_FRAME frame)
{
    _KTHREAD& t = self();
    frame->Previous = t.sehTop;
    frame->ExceptionCode = STATUS_SUCCESS;
    t.sehTop = frame;
}

extern "C" void NTAPI SehPopFrame(PSEH_FRAME frame)
{
    _KTHREAD& t = self();
    if (t.sehTop != frame) {
        platform::verifier::report("SehPopFrame", "exception guards left out of order (a guarded block was left by return or goto)");
    }
    t.sehTop = frame->Previous;
}

namespace platform::detail {

bool probeRead(const void* address)
{
    volatile int faulted = 0;
    SEH_TRY {
        unsigned char byte;
        // Not an instrumented C++ read: sanitizers must not see the probe.
        __asm__ volatile("movb (%1), %0" : "=q"(byte) : "r"(address) : "memory");
        (void)byte;
    } SEH_EXCEPT {
        faulted = 1;
    } SEH_END;
    return faulted == 0;
}

}  // namespace platform::detail
