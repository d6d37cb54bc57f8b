// The recursive spin lock: recursion, the IRQL it leaves, contention, and the
// state of a fresh lock, for both the in-place and the shared routines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "winabs.h"

namespace {

struct LockRoutines {
    const char* name;
    void (*acquire)(RecursiveLock*);
    void (*release)(RecursiveLock*);
};

void acquireInPlace(RecursiveLock* lock) { WinLockAcquireInPlace(lock); }
void releaseInPlace(RecursiveLock* lock) { WinLockReleaseInPlace(lock); }

const LockRoutines kRoutines[] = {
    {"Shared", WinLockAcquire, WinLockRelease},
    {"InPlace", acquireInPlace, releaseInPlace},
};

class RecursiveLockTest : public ::testing::TestWithParam<LockRoutines> {
protected:
    void SetUp() override { WinLockInitialize(&lock_); }
    void TearDown() override { WinLockFree(&lock_); }
    RecursiveLock lock_;
};

TEST(RecursiveLockState, FreshLockHasNoOwnerAndIsNotNull)
{
    RecursiveLock lock;
    lock.recursionCount = 7;
    lock.ownerThread = nullptr;
    WinLockInitialize(&lock);
    EXPECT_EQ(lock.recursionCount, 0);
    EXPECT_EQ(lock.ownerThread, NoOwner);
    EXPECT_NE(lock.ownerThread, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NoOwner), 0xFFFFFFFFUL);
    WinLockFree(&lock);
}

TEST_P(RecursiveLockTest, ThreeNestedAcquisitionsFromPassiveRestoreOnlyAtTheThirdRelease)
{
    const LockRoutines& r = GetParam();
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    for (LONG depth = 1; depth <= 3; depth++) {
        r.acquire(&lock_);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(lock_.recursionCount, depth);
        EXPECT_EQ(lock_.ownerThread, KeGetCurrentThread());
        EXPECT_EQ(lock_.savedIrql, PASSIVE_LEVEL);
    }
    for (LONG depth = 2; depth >= 1; depth--) {
        r.release(&lock_);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(lock_.recursionCount, depth);
        EXPECT_EQ(lock_.ownerThread, KeGetCurrentThread());
    }
    r.release(&lock_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock_.recursionCount, 0);
    EXPECT_EQ(lock_.ownerThread, NoOwner);
}

TEST_P(RecursiveLockTest, AcquisitionAtDispatchLeavesDispatch)
{
    const LockRoutines& r = GetParam();
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    r.acquire(&lock_);
    r.acquire(&lock_);
    EXPECT_EQ(lock_.savedIrql, DISPATCH_LEVEL);
    r.release(&lock_);
    r.release(&lock_);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock_.ownerThread, NoOwner);
    KfLowerIrql(old);
}

TEST_P(RecursiveLockTest, SecondThreadSpinsUntilTheOutermostRelease)
{
    const LockRoutines& r = GetParam();
    std::atomic<bool> started{false};
    std::atomic<bool> acquired{false};
    std::atomic<KIRQL> otherIrqlAfter{HIGH_LEVEL};

    r.acquire(&lock_);
    r.acquire(&lock_);
    std::thread other([&] {
        started = true;
        r.acquire(&lock_);
        acquired = true;
        r.release(&lock_);
        otherIrqlAfter = KeGetCurrentIrql();
    });
    while (!started) std::this_thread::yield();

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired);
    r.release(&lock_);  // nested release: still held
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired);
    r.release(&lock_);  // outermost release
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(otherIrqlAfter, PASSIVE_LEVEL);
    EXPECT_EQ(lock_.ownerThread, NoOwner);
    EXPECT_EQ(lock_.recursionCount, 0);
}

TEST_P(RecursiveLockTest, HeldOnlyByTheOwnerThreadUntilTheOutermostRelease)
{
    const LockRoutines& r = GetParam();
    EXPECT_FALSE(WinLockHeld(&lock_)) << "free";
    r.acquire(&lock_);
    r.acquire(&lock_);
    EXPECT_TRUE(WinLockHeld(&lock_)) << "held twice";
    bool heldByOther = true;
    std::thread([&] { heldByOther = WinLockHeld(&lock_); }).join();
    EXPECT_FALSE(heldByOther) << "another thread";
    r.release(&lock_);
    EXPECT_TRUE(WinLockHeld(&lock_)) << "after the nested release";
    r.release(&lock_);
    EXPECT_FALSE(WinLockHeld(&lock_)) << "after the outermost release";
}

INSTANTIATE_TEST_SUITE_P(Routines, RecursiveLockTest, ::testing::ValuesIn(kRoutines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
