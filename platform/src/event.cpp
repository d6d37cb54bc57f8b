// NDIS events (notification events: once set, every waiter passes until the
// event is reset) and timing. The event's signal state is a futex word.
#include "internal.h"

#include <nt/ndis.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic_ref<LONG> signalState(PNDIS_EVENT event)
{
    return std::atomic_ref<LONG>(event->Event.Header.SignalState);
}

long futex(LONG* word, int op, LONG value, const timespec* timeout)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long long nanosBetween(const timespec& a, const timespec& b)
{
    return (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

}  // namespace

extern "C" void NTAPI NdisInitializeEvent(PNDIS_EVENT event)
{
    event->Event.Header = {};
    event->Event.Header.Type = NotificationEvent;
    event->Event.Header.Size = sizeof(KEVENT) / sizeof(LONG);
}

extern "C" void NTAPI NdisSetEvent(PNDIS_EVENT event)
{
    platform::detail::requireIrqlAtMost("NdisSetEvent", DISPATCH_LEVEL);
    signalState(event).store(1, std::memory_order_release);
    futex(&event->Event.Header.SignalState, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr);
}

extern "C" void NTAPI NdisResetEvent(PNDIS_EVENT event)
{
    platform::detail::requireIrqlAtMost("NdisResetEvent", DISPATCH_LEVEL);
    signalState(event).store(0, std::memory_order_release);
}

extern "C" BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT event, UINT msToWait)
{
    platform::detail::requirePassive("NdisWaitEvent");
    const timespec start = now();
    const long long limit = static_cast<long long>(msToWait) * 1000000LL;
    for (;;) {
        if (signalState(event).load(std::memory_order_acquire) != 0) return TRUE;
        timespec remaining{};
        const timespec* timeout = nullptr;
        if (msToWait != 0) {
            long long left = limit - nanosBetween(start, now());
            if (left <= 0) return FALSE;
            remaining.tv_sec = static_cast<time_t>(left / 1000000000LL);
            remaining.tv_nsec = static_cast<long>(left % 1000000000LL);
            timeout = &remaining;
        }
        futex(&event->Event.Header.SignalState, FUTEX_WAIT_PRIVATE, 0, timeout);
    }
}

extern "C" void NTAPI NdisMSleep(ULONG microseconds)
{
    platform::detail::requirePassive("NdisMSleep");
    timespec t{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

extern "C" void NTAPI NdisStallExecution(UINT microseconds)
{
    const timespec start = now();
    while (nanosBetween(start, now()) < static_cast<long long>(microseconds) * 1000LL) {
        __builtin_ia32_pause();
    }
}
