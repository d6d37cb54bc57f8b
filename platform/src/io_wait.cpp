// Kernel events and waiting on them: what IRP completion signals and what
// callers of synchronous requests wait for. The signal state is the futex
// word of the dispatcher header, the same word NDIS events use, so an
// NDIS_EVENT's embedded KEVENT works with both sets of routines.
#include "host.h"
#include "internal.h"

#include <nt/ke.h>

#include <atomic>

namespace {

std::atomic_ref<LONG> signalState(PRKEVENT event) { return std::atomic_ref<LONG>(event->Header.SignalState); }

// Consumes the signal of a synchronization event, or observes a
// notification event's; TRUE when the wait is satisfied.
bool trySatisfy(PRKEVENT event)
{
    auto state = signalState(event);
    if (event->Header.Type == SynchronizationEvent) {
        LONG expected = 1;
        return state.compare_exchange_strong(expected, 0, std::memory_order_acquire);
    }
    return state.load(std::memory_order_acquire) != 0;
}

}  // namespace

extern "C" void NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header = {};
    event->Header.Type = static_cast<UCHAR>(type);
    event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    event->Header.SignalState = state ? 1 : 0;
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    platform::detail::requireIrqlAtMost("KeSetEvent", DISPATCH_LEVEL);
    LONG previous = signalState(event).exchange(1, std::memory_order_release);
    platform::host::futexWake(&event->Header.SignalState,
                              event->Header.Type == SynchronizationEvent ? 1 : platform::host::kWakeAll);
    return previous;
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT event)
{
    platform::detail::requireIrqlAtMost("KeResetEvent", DISPATCH_LEVEL);
    return signalState(event).exchange(0, std::memory_order_release);
}

extern "C" void NTAPI KeClearEvent(PRKEVENT event) { signalState(event).store(0, std::memory_order_release); }

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT event) { return signalState(event).load(std::memory_order_acquire); }

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                                PLARGE_INTEGER timeout)
{
    auto* event = static_cast<PRKEVENT>(object);
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    platform::detail::requireIrqlAtMost("KeWaitForSingleObject", poll ? DISPATCH_LEVEL : APC_LEVEL);
    if (trySatisfy(event)) return STATUS_SUCCESS;
    if (poll) return STATUS_TIMEOUT;
    long long deadline = -1;  // none
    if (timeout != nullptr) {
        if (timeout->QuadPart < 0) {
            deadline = platform::host::monotonicNanos() + (-timeout->QuadPart) * 100;
        } else {
            deadline = platform::host::monotonicNanos() + (timeout->QuadPart - platform::host::systemTime()) * 100;
        }
    }
    for (;;) {
        long long left = -1;  // no limit
        if (deadline >= 0) {
            left = deadline - platform::host::monotonicNanos();
            if (left <= 0) return trySatisfy(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
        }
        platform::host::futexWait(&event->Header.SignalState, 0, left);
        if (trySatisfy(event)) return STATUS_SUCCESS;
    }
}
