// The platform's calls into the host system, in one place: the futex that
// events wait on, the clocks, sleeping, and the processor a thread runs on.
// The rest of the platform reaches the host only through these (and the C++
// standard library's threads and locks).
#pragma once
#include <nt/ntdef.h>

namespace platform::host {

// Nanoseconds on the monotonic clock, which every timeout is measured by.
long long monotonicNanos();
// The wall clock in 100-nanosecond intervals since 1601-01-01, the way
// Windows counts absolute time.
long long systemTime();

// Sleeps while *word still holds `expected`, at most `nanos` nanoseconds
// (negative: no limit). Returns on a wake, a changed word, the time limit or
// a signal; the caller looks at the word again.
void futexWait(LONG* word, LONG expected, long long nanos);
// Wakes up to `count` threads sleeping on `word`.
void futexWake(LONG* word, int count);
constexpr int kWakeAll = 0x7fffffff;

// Sleeps for `microseconds`, through signals.
void sleepMicroseconds(ULONG microseconds);
// The host processor this thread runs on, or -1 when unknown.
int currentCpu();

}  // namespace platform::host
