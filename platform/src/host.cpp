#include "host.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <linux/membarrier.h>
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

namespace {

// The expedited private membarrier, registered once for the process.
bool registerMembarrier()
{
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

bool asymmetricFences()
{
    static const bool available = registerMembarrier();
    return available;
}

void heavyFence()
{
    if (asymmetricFences()) {
        // Fails only for a command the kernel lacks, which was ruled out.
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        return;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

}  // namespace platform::host
