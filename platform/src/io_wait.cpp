// Kernel events and waiting on them: what IRP completion signals and what
// callers of synchronous requests wait for. The signal state is the futex
// word of the dispatcher header, the same word NDIS events use, so an
// NDIS_EVENT's embedded KEVENT works with both sets of routines.
#include "internal.h"

#include <nt/ke.h>

#include <atomic>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic_ref<LONG> signalState(PRKEVENT event) { return std::atomic_ref<LONG>(event->Header.SignalState); }

long futex(LONG* word, int op, LONG value, const timespec* timeout)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

long long monotonicNanos()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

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

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr long long kEpochDifference = 116444736000000000LL;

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
    futex(&event->Header.SignalState, FUTEX_WAKE_PRIVATE, event->Header.Type == SynchronizationEvent ? 1 : 0x7fffffff,
          nullptr);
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
            deadline = monotonicNanos() + (-timeout->QuadPart) * 100;
        } else {
            timespec wall{};
            clock_gettime(CLOCK_REALTIME, &wall);
            const long long nowTicks = kEpochDifference + wall.tv_sec * 10000000LL + wall.tv_nsec / 100;
            deadline = monotonicNanos() + (timeout->QuadPart - nowTicks) * 100;
        }
    }
    for (;;) {
        timespec remaining{};
        const timespec* limit = nullptr;
        if (deadline >= 0) {
            long long left = deadline - monotonicNanos();
            if (left <= 0) return trySatisfy(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
            remaining.tv_sec = static_cast<time_t>(left / 1000000000LL);
            remaining.tv_nsec = static_cast<long>(left % 1000000000LL);
            limit = &remaining;
        }
        futex(&event->Header.SignalState, FUTEX_WAIT_PRIVATE, 0, limit);
        if (trySatisfy(event)) return STATUS_SUCCESS;
    }
}
