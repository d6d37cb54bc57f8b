// Calls into a driver: the level a call runs at, what the driver must leave
// as it found it, and the handler taken under a lock and called outside it.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/verifier.h>

#include <mutex>
#include <string>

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
