// The platform's calls into the host system, in one place: the futex that
// events wait on, the clocks, sleeping, yielding, and the processor a thread
// runs on.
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
// Gives the host processor to another thread that is ready to run: a
// spinning waiter's way to let a preempted lock holder finish.
void yieldProcessor();
// One step of a spin wait: tells the processor that this is a wait loop.
inline void spinPause() { __builtin_ia32_pause(); }
// The host processor this thread runs on, or -1 when unknown.
int currentCpu();

// Asymmetric fences, for structures whose owner thread works on them with
// plain stores and which others reach into rarely: heavyFence() makes every
// other thread of the process run a full memory barrier before it returns,
// so that the owner's side needs none (a compiler barrier suffices).
// asymmetricFences() answers whether the host offers it; without it the
// owner must fence for itself (or take a lock). heavyFence() costs a
// system call and an interrupt of every processor that runs this process.
bool asymmetricFences();
void heavyFence();

}  // namespace platform::host
