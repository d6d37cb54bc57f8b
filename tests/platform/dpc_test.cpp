// Emulated processors and DPCs: the active-processor mask, targeting, queued
// once, removal, importance, the level a DPC runs at and the checks on its
// return, and flushing.
#include <gtest/gtest.h>
#include <nt/ke.h>
#include <platform/system.h>
#include <platform/verifier.h>

#include <atomic>
#include <mutex>
#include <vector>

using platform::verifier::ExpectViolations;

namespace {

// What one DPC saw when it ran.
struct DpcRun {
    PVOID context, a1, a2;
    KIRQL irql;
    ULONG processor;
    PKTHREAD thread;
};

struct Recorder {
    std::mutex lock;
    std::vector<DpcRun> runs;
    std::vector<DpcRun> taken()
    {
        std::lock_guard g(lock);
        return runs;
    }
};
Recorder recorder;

void NTAPI record(PKDPC, PVOID context, PVOID a1, PVOID a2)
{
    std::lock_guard g(recorder.lock);
    recorder.runs.push_back({context, a1, a2, KeGetCurrentIrql(), KeGetCurrentProcessorNumber(), KeGetCurrentThread()});
}

// Holds its processor's worker until released, so DPCs queued behind it
// stay queued.
std::atomic<bool> holdWorker{false};
std::atomic<bool> workerHeld{false};
void NTAPI hold(PKDPC, PVOID, PVOID, PVOID)
{
    workerHeld = true;
    while (holdWorker.load()) __builtin_ia32_pause();
}

class Dpc : public ::testing::Test {
protected:
    KDPC blocker;
    ULONG savedMask = 0;
    void SetUp() override
    {
        savedMask = platform::activeProcessors();
        platform::setActiveProcessors(0xF);
        std::lock_guard g(recorder.lock);
        recorder.runs.clear();
    }
    void TearDown() override
    {
        holdWorker = false;
        EXPECT_TRUE(platform::waitForIdleDpcs());
        platform::setActiveProcessors(savedMask);
    }
    // Occupies processor `n` until release().
    void occupy(CCHAR n)
    {
        holdWorker = true;
        workerHeld = false;
        KeInitializeDpc(&blocker, hold, nullptr);
        KeSetTargetProcessorDpc(&blocker, n);
        ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
        while (!workerHeld.load()) __builtin_ia32_pause();
    }
    void release() { holdWorker = false; }
};

TEST_F(Dpc, Layout)
{
    EXPECT_EQ(sizeof(KDPC), 32u);
    EXPECT_EQ(offsetof(KDPC, DpcListEntry), 4u);
    EXPECT_EQ(offsetof(KDPC, DeferredRoutine), 0xCu);
    EXPECT_EQ(offsetof(KDPC, DeferredContext), 0x10u);
    EXPECT_EQ(offsetof(KDPC, SystemArgument1), 0x14u);
    EXPECT_EQ(offsetof(KDPC, SystemArgument2), 0x18u);
    EXPECT_EQ(offsetof(KDPC, DpcData), 0x1Cu);
}

TEST_F(Dpc, RunsAtDispatchLevelOnItsTargetWorker)
{
    KDPC a, b;
    KeInitializeDpc(&a, record, reinterpret_cast<PVOID>(0xA));
    KeInitializeDpc(&b, record, reinterpret_cast<PVOID>(0xB));
    KeSetTargetProcessorDpc(&a, 1);
    KeSetTargetProcessorDpc(&b, 1);
    EXPECT_TRUE(KeInsertQueueDpc(&a, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2)));
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
    ASSERT_TRUE(platform::waitForIdleDpcs());
    auto runs = recorder.taken();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].context, reinterpret_cast<PVOID>(0xA));
    EXPECT_EQ(runs[0].a1, reinterpret_cast<PVOID>(1));
    EXPECT_EQ(runs[0].a2, reinterpret_cast<PVOID>(2));
    for (const DpcRun& r : runs) {
        EXPECT_EQ(r.irql, DISPATCH_LEVEL);
        EXPECT_EQ(r.processor, 1u);
        EXPECT_NE(r.thread, KeGetCurrentThread());
    }
    EXPECT_EQ(runs[0].thread, runs[1].thread);  // one worker per processor
    EXPECT_EQ(a.DpcData, nullptr);
}

TEST_F(Dpc, QueuedOnceKeepsTheFirstArguments)
{
    occupy(0);
    KDPC d;
    KeInitializeDpc(&d, record, nullptr);
    KeSetTargetProcessorDpc(&d, 0);
    EXPECT_TRUE(KeInsertQueueDpc(&d, reinterpret_cast<PVOID>(1), nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&d, reinterpret_cast<PVOID>(2), nullptr));
    EXPECT_EQ(d.SystemArgument1, reinterpret_cast<PVOID>(1));
    release();
    ASSERT_TRUE(platform::waitForIdleDpcs());
    auto runs = recorder.taken();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].a1, reinterpret_cast<PVOID>(1));
    // Once it has run it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&d, reinterpret_cast<PVOID>(3), nullptr));
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_EQ(recorder.taken().size(), 2u);
}

TEST_F(Dpc, OnlyProcessorTwoActive)
{
    platform::setActiveProcessors(0x4);
    EXPECT_EQ(KeQueryActiveProcessors(), 0x4u);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), 2u);
    // A DPC without a target runs on the processor that queues it.
    KDPC d;
    KeInitializeDpc(&d, record, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&d, nullptr, nullptr));
    KDPC t;
    KeInitializeDpc(&t, record, nullptr);
    KeSetTargetProcessorDpc(&t, 2);
    EXPECT_TRUE(KeInsertQueueDpc(&t, nullptr, nullptr));
    ASSERT_TRUE(platform::waitForIdleDpcs());
    auto runs = recorder.taken();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].processor, 2u);
    EXPECT_EQ(runs[1].processor, 2u);
}

TEST_F(Dpc, RemoveTakesAQueuedDpcOff)
{
    occupy(3);
    KDPC d;
    KeInitializeDpc(&d, record, nullptr);
    KeSetTargetProcessorDpc(&d, 3);
    EXPECT_FALSE(KeRemoveQueueDpc(&d));  // not queued
    EXPECT_TRUE(KeInsertQueueDpc(&d, nullptr, nullptr));
    bool listed = false;
    for (const auto& o : platform::verifier::outstandingObjects()) listed |= o.kind == "DPC" && o.address == &d;
    EXPECT_TRUE(listed);
    EXPECT_TRUE(KeRemoveQueueDpc(&d));
    EXPECT_FALSE(KeRemoveQueueDpc(&d));
    EXPECT_EQ(d.DpcData, nullptr);
    release();
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_TRUE(recorder.taken().empty());
    EXPECT_TRUE(KeInsertQueueDpc(&d, nullptr, nullptr));
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_EQ(recorder.taken().size(), 1u);
}

TEST_F(Dpc, HighImportanceGoesFirst)
{
    occupy(1);
    KDPC low, high;
    KeInitializeDpc(&low, record, reinterpret_cast<PVOID>(1));
    KeInitializeDpc(&high, record, reinterpret_cast<PVOID>(2));
    KeSetTargetProcessorDpc(&low, 1);
    KeSetTargetProcessorDpc(&high, 1);
    KeSetImportanceDpc(&high, HighImportance);
    KeInsertQueueDpc(&low, nullptr, nullptr);
    KeInsertQueueDpc(&high, nullptr, nullptr);
    release();
    ASSERT_TRUE(platform::waitForIdleDpcs());
    auto runs = recorder.taken();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].context, reinterpret_cast<PVOID>(2));
    EXPECT_EQ(runs[1].context, reinterpret_cast<PVOID>(1));
}

TEST_F(Dpc, FlushWaitsForEveryQueuedDpc)
{
    KDPC d[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeDpc(&d[i], record, nullptr);
        KeSetTargetProcessorDpc(&d[i], static_cast<CCHAR>(i));
        KeInsertQueueDpc(&d[i], nullptr, nullptr);
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.taken().size(), 4u);
}

KSPIN_LOCK leakedLock;
void NTAPI lowersLevel(PKDPC, PVOID, PVOID, PVOID) { KfLowerIrql(PASSIVE_LEVEL); }
void NTAPI keepsLock(PKDPC, PVOID, PVOID, PVOID)
{
    KeInitializeSpinLock(&leakedLock);
    KeAcquireSpinLockAtDpcLevel(&leakedLock);
}

TEST_F(Dpc, ReturnAtAnotherLevelOrHoldingALockIsReported)
{
    ExpectViolations expect;
    KDPC a, b;
    KeInitializeDpc(&a, lowersLevel, nullptr);
    KeInitializeDpc(&b, keepsLock, nullptr);
    KeSetTargetProcessorDpc(&a, 2);
    KeSetTargetProcessorDpc(&b, 2);
    KeInsertQueueDpc(&a, nullptr, nullptr);
    KeInsertQueueDpc(&b, nullptr, nullptr);
    ASSERT_TRUE(platform::waitForIdleDpcs());
    bool level = false, lock = false;
    for (const auto& v : expect.seen()) {
        if (v.routine != "DPC routine") continue;
        level |= v.message.find("returned at IRQL 0") != std::string::npos;
        lock |= v.message.find("holding 1 spin lock") != std::string::npos;
    }
    EXPECT_TRUE(level);
    EXPECT_TRUE(lock);
}

TEST_F(Dpc, BadTargetsAreReported)
{
    ExpectViolations expect;
    KDPC d;
    KeInitializeDpc(&d, record, nullptr);
    KeSetTargetProcessorDpc(&d, 40);
    EXPECT_TRUE(expect.sawRoutine("KeSetTargetProcessorDpc"));
    EXPECT_EQ(d.Number, 0);
    KeSetTargetProcessorDpc(&d, 5);  // not in the mask 0xF
    KeInsertQueueDpc(&d, nullptr, nullptr);
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_TRUE(expect.sawRoutine("KeInsertQueueDpc"));
    EXPECT_EQ(recorder.taken().size(), 1u);  // it still runs
}

}  // namespace
