// Calls into a driver: the level a call runs at, what the driver must leave
// as it found it, and the handler taken under a lock and called outside it.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/verifier.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "callout.h"
#include "thread.h"

using platform::detail::CallOut;
using platform::detail::CallTarget;
using platform::detail::callUnlocked;
using platform::verifier::ExpectViolations;

namespace {

KSPIN_LOCK leaked;

struct Case {
    const char* name;
    KIRQL level;
    void (*body)();
    const char* report;  // what the verifier says, or null for nothing
};

const Case kCases[] = {
    {"leaves things as they were", DISPATCH_LEVEL, [] {}, nullptr},
    {"runs at the caller's level", PASSIVE_LEVEL, [] { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }, nullptr},
    {"runs raised", DISPATCH_LEVEL, [] { EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL); }, nullptr},
    {"lowers the level", DISPATCH_LEVEL, [] { KfLowerIrql(PASSIVE_LEVEL); }, "returned at IRQL 0, entered at 2"},
    {"raises the level", PASSIVE_LEVEL, [] { KfRaiseIrql(DISPATCH_LEVEL); }, "returned at IRQL 2, entered at 0"},
    {"keeps a spin lock", DISPATCH_LEVEL, [] { KeAcquireSpinLockAtDpcLevel(&leaked); },
     "returned holding 1 spin lock(s), entered holding 0"},
};

}  // namespace

TEST(CallOut, ChecksWhatTheDriverLeavesAndPutsItBack)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        KeInitializeSpinLock(&leaked);
        ExpectViolations expect;
        {
            CallOut call("TestHandler", nullptr, c.level);
            c.body();
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the caller's level is back";
        EXPECT_EQ(platform::detail::self().spinLocksHeld, 0u);
        EXPECT_EQ(leaked, 0u) << "the lock word the routine kept is free again";
        const auto seen = expect.seen();
        if (c.report == nullptr) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].routine, "TestHandler");
            EXPECT_NE(seen[0].message.find(c.report), std::string::npos) << seen[0].message;
        }
    }
}

// A routine that returns holding a lock it took is reported once and the
// lock is given up for it: the next taker, on this thread or another, gets
// it instead of spinning for good. A lock the caller held on entry stays
// held.
TEST(CallOut, ALockTheRoutineKeptIsReleasedAndTheCallersStaysHeld)
{
    static KSPIN_LOCK callers, kept, releasedInside;
    KeInitializeSpinLock(&callers);
    KeInitializeSpinLock(&kept);
    KeInitializeSpinLock(&releasedInside);
    KIRQL old = KfAcquireSpinLock(&callers);
    {
        ExpectViolations expect;
        {
            CallOut call("TestHandler", nullptr, DISPATCH_LEVEL);
            KIRQL inner;
            KeAcquireSpinLock(&releasedInside, &inner);
            KeAcquireSpinLockAtDpcLevel(&kept);
            KeReleaseSpinLock(&releasedInside, inner);
        }
        const auto seen = expect.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].message.find("returned holding 2 spin lock(s), entered holding 1"), std::string::npos)
            << seen[0].message;
    }
    EXPECT_EQ(platform::detail::self().spinLocksHeld, 1u);
    EXPECT_EQ(callers, reinterpret_cast<KSPIN_LOCK>(KeGetCurrentThread())) << "the caller's lock is still its own";
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(releasedInside, 0u);

    // A second walk through the same routine, on another thread, takes the
    // lock and lets it go; bounded so that a lock left held fails the test
    // instead of hanging it.
    std::atomic<bool> done{false};
    std::thread other([&] {
        KIRQL level = KfAcquireSpinLock(&kept);
        KfReleaseSpinLock(&kept, level);
        done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(done) << "another thread still spins on the lock the routine kept";
    if (!done) __atomic_store_n(&kept, 0, __ATOMIC_RELEASE);  // let it finish
    other.join();
    KfReleaseSpinLock(&callers, old);
    EXPECT_EQ(platform::detail::self().spinLocksHeld, 0u);
}

TEST(CallOut, HandlerIsTakenUnderTheLockAndCalledWithoutIt)
{
    std::mutex lock;
    int calls = 0;
    bool lockFreeInCall = false;
    using Handler = void (*)(PVOID);
    static int context = 7;
    auto take = [&] { return CallTarget{Handler([](PVOID) {}), PVOID(&context), PDRIVER_OBJECT(nullptr)}; };
    EXPECT_TRUE(callUnlocked(lock, "TestHandler", DISPATCH_LEVEL, take, [&](const auto& t) {
        lockFreeInCall = lock.try_lock();
        if (lockFreeInCall) lock.unlock();
        EXPECT_EQ(t.context, &context);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        t.handler(t.context);
        ++calls;
    }));
    EXPECT_TRUE(lockFreeInCall);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(callUnlocked(
        lock, "TestHandler", DISPATCH_LEVEL, [] { return CallTarget{Handler(nullptr), PVOID(nullptr), PDRIVER_OBJECT(nullptr)}; },
        [&](const auto&) { ++calls; }));
    EXPECT_EQ(calls, 1) << "no handler, no call";
}
