// NDIS events (notification events: once set, every waiter passes until the
// event is reset) and timing. The event's signal state is a futex word.
#include "host.h"
#include "internal.h"

#include <nt/ndis.h>

#include <atomic>

namespace {

std::atomic_ref<LONG> signalState(PNDIS_EVENT event)
{
    return std::atomic_ref<LONG>(event->Event.Header.SignalState);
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
    platform::host::futexWake(&event->Event.Header.SignalState, platform::host::kWakeAll);
}

extern "C" void NTAPI NdisResetEvent(PNDIS_EVENT event)
{
    platform::detail::requireIrqlAtMost("NdisResetEvent", DISPATCH_LEVEL);
    signalState(event).store(0, std::memory_order_release);
}

extern "C" BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT event, UINT msToWait)
{
    platform::detail::requirePassive("NdisWaitEvent");
    const long long deadline = platform::host::monotonicNanos() + static_cast<long long>(msToWait) * 1000000LL;
    for (;;) {
        if (signalState(event).load(std::memory_order_acquire) != 0) return TRUE;
        long long left = -1;  // no limit
        if (msToWait != 0) {
            left = deadline - platform::host::monotonicNanos();
            if (left <= 0) return FALSE;
        }
        platform::host::futexWait(&event->Event.Header.SignalState, 0, left);
    }
}

extern "C" void NTAPI NdisMSleep(ULONG microseconds)
{
    platform::detail::requirePassive("NdisMSleep");
    platform::host::sleepMicroseconds(microseconds);
}

extern "C" void NTAPI NdisStallExecution(UINT microseconds)
{
    const long long end = platform::host::monotonicNanos() + static_cast<long long>(microseconds) * 1000LL;
    while (platform::host::monotonicNanos() < end) {
        __builtin_ia32_pause();
    }
}
