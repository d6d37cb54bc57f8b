// The kernel layer: levels, spin locks, events, memory accounting, version.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/system.h>
#include <platform/verifier.h>

#include <atomic>
#include <chrono>
#include <thread>

using platform::verifier::ExpectViolations;

TEST(Irql, RaiseAndLowerArePerThread)
{
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    KfLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, WrongDirectionIsAViolation)
{
    ExpectViolations expect;
    KfLowerIrql(DISPATCH_LEVEL);  // lowering upwards
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KfRaiseIrql(DISPATCH_LEVEL);
    KfRaiseIrql(PASSIVE_LEVEL);  // raising downwards
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KfLowerIrql(PASSIVE_LEVEL);
    EXPECT_TRUE(expect.sawRoutine("KfLowerIrql"));
    EXPECT_TRUE(expect.sawRoutine("KfRaiseIrql"));
}

TEST(Thread, IdentityIsStableAndDistinct)
{
    PKTHREAD me = KeGetCurrentThread();
    EXPECT_EQ(me, KeGetCurrentThread());
    PKTHREAD other = nullptr;
    std::thread([&] { other = KeGetCurrentThread(); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, me);
}

TEST(SpinLock, RaisesToDispatchAndRestores)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    NdisAcquireSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock.OldIrql, PASSIVE_LEVEL);
    EXPECT_EQ(lock.SpinLock, reinterpret_cast<KSPIN_LOCK>(KeGetCurrentThread()));
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock.SpinLock, 0u);

    // Taken at DISPATCH_LEVEL, the release leaves the caller there.
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    NdisAcquireSpinLock(&lock);
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    NdisDprAcquireSpinLock(&lock);
    NdisDprReleaseSpinLock(&lock);
    KfLowerIrql(old);
    NdisFreeSpinLock(&lock);
}

TEST(SpinLock, ExcludesOtherThreads)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            NdisAcquireSpinLock(&lock);
            long v = counter;
            counter = v + 1;
            NdisReleaseSpinLock(&lock);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
    NdisFreeSpinLock(&lock);
}

TEST(SpinLock, ReleaseByNonOwnerIsAViolation)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    NdisAcquireSpinLock(&lock);
    {
        ExpectViolations expect;
        std::thread([&] { NdisReleaseSpinLock(&lock); }).join();
        ASSERT_EQ(expect.seen().size(), 1u);
        EXPECT_EQ(expect.seen()[0].routine, "NdisReleaseSpinLock");
        EXPECT_NE(expect.seen()[0].message.find("does not hold"), std::string::npos);
    }
    // The owner still holds it and releases it normally.
    EXPECT_EQ(lock.SpinLock, reinterpret_cast<KSPIN_LOCK>(KeGetCurrentThread()));
    NdisReleaseSpinLock(&lock);
    NdisFreeSpinLock(&lock);
}

TEST(SpinLock, DpcVariantsRequireDispatch)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    ExpectViolations expect;
    NdisDprAcquireSpinLock(&lock);
    EXPECT_TRUE(expect.sawRoutine("NdisDprAcquireSpinLock"));
    KfRaiseIrql(DISPATCH_LEVEL);
    NdisDprReleaseSpinLock(&lock);
    KfLowerIrql(PASSIVE_LEVEL);
}

TEST(Verifier, PassiveOnlyRoutineAbovePassiveIsNamed)
{
    ExpectViolations expect;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    NdisMSleep(1);
    KfLowerIrql(old);
    ASSERT_EQ(expect.seen().size(), 1u);
    EXPECT_EQ(expect.seen()[0].routine, "NdisMSleep");
    EXPECT_NE(expect.seen()[0].message.find("PASSIVE_LEVEL"), std::string::npos);
}

TEST(Event, WaitTimesOutThenSeesTheSet)
{
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    EXPECT_FALSE(NdisWaitEvent(&event, 20));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        NdisSetEvent(&event);
    });
    EXPECT_TRUE(NdisWaitEvent(&event, 0));  // 0: no time limit
    setter.join();
    EXPECT_TRUE(NdisWaitEvent(&event, 1));  // notification event: stays set
    NdisResetEvent(&event);
    EXPECT_FALSE(NdisWaitEvent(&event, 1));
}

TEST(Memory, AccountedByTagUntilFreed)
{
    const ULONG tag = 0x74736554;  // "Test"
    auto outstanding = [&] {
        for (const auto& u : platform::verifier::outstandingMemory())
            if (u.tag == tag) return u.bytes;
        return std::size_t{0};
    };
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(NdisAllocateMemoryWithTag(&a, 100, tag), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(NdisAllocateMemoryWithTag(&b, 28, tag), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(outstanding(), 128u);
    EXPECT_EQ(platform::verifier::tagText(tag), "Test");
    NdisFreeMemory(a, 100, 0);
    EXPECT_EQ(outstanding(), 28u);
    NdisFreeMemory(b, 0, 0);
    EXPECT_EQ(outstanding(), 0u);
}

TEST(Memory, DoubleFreeAndWrongLengthAreViolations)
{
    PVOID a = nullptr;
    ASSERT_EQ(NdisAllocateMemoryWithTag(&a, 16, 0x78), NDIS_STATUS_SUCCESS);
    ExpectViolations expect;
    NdisFreeMemory(a, 17, 0);
    NdisFreeMemory(a, 16, 0);
    ASSERT_EQ(expect.seen().size(), 2u);
    EXPECT_NE(expect.seen()[0].message.find("does not match"), std::string::npos);
    EXPECT_NE(expect.seen()[1].message.find("not allocated"), std::string::npos);
}

TEST(Memory, ZeroLengthFails)
{
    PVOID a = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 0, 0x78), NDIS_STATUS_FAILURE);
    EXPECT_EQ(a, nullptr);
}

TEST(Version, AnswersTheConfiguredVersion)
{
    ULONG major = 0, minor = 0, build = 0;
    PsGetVersion(&major, &minor, &build, nullptr);
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 1u);
    platform::setOsVersion(6, 0, 6000);
    PsGetVersion(&major, &minor, &build, nullptr);
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(build, 6000u);
    platform::setOsVersion(5, 1);
}
