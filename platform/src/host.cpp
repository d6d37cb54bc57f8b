#include "host.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::host {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr long long kEpochDifference = 116444736000000000LL;

long long nanosOf(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

long long monotonicNanos() { return nanosOf(CLOCK_MONOTONIC); }

long long systemTime() { return kEpochDifference + nanosOf(CLOCK_REALTIME) / 100; }

void futexWait(LONG* word, LONG expected, long long nanos)
{
    timespec limit{};
    if (nanos >= 0) {
        limit.tv_sec = static_cast<time_t>(nanos / 1000000000LL);
        limit.tv_nsec = static_cast<long>(nanos % 1000000000LL);
    }
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nanos >= 0 ? &limit : nullptr, nullptr, 0);
}

void futexWake(LONG* word, int count) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0); }

void sleepMicroseconds(ULONG microseconds)
{
    timespec t{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void yieldProcessor() { sched_yield(); }

int currentCpu() { return sched_getcpu(); }

}  // namespace platform::host
