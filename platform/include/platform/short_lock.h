// A lock for records held only for a few steps and never across a call into
// a driver or a wait: the binding records and the traffic accounting, which
// every packet crosses several times, and the world's and the host's
// per-packet records. Taking it free costs one exchange and giving it back
// one store, where a std::mutex pays a library call each way. A waiter
// spins on a read and, after a short spin, yields the host processor, so
// that a preempted holder gets to finish.
//
//     platform::ShortLock lock;
//     std::lock_guard guard(lock);
#pragma once
#include <atomic>

namespace platform {

class ShortLock {
public:
    void lock()
    {
        if (__builtin_expect(!try_lock(), 0)) contended();
    }
    bool try_lock()
    {
        return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    void contended();
    std::atomic<bool> held_{false};
};

}  // namespace platform
