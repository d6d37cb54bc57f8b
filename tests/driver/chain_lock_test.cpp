// The filter chain's lock open to readers and the filter references counted
// per stripe of threads, under several threads at once: readers never see a
// change half made, the exclusive side may read, a reader may not write; a
// filter marked for deletion while other threads drop its references goes
// exactly once, after the last one; threads sharing a stripe lose no count;
// the classify counters and the ranking's packets add up across threads.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api_packet.h"
#include "checked.h"
#include "classify.h"
#include "driver_fixture.h"
#include "filter.h"
#include "packet.h"

namespace {

constexpr int kThreads = 4;

RecursiveLock* ChainLock() { return &DrvContext->filterChainList->lock; }

class ChainLockTest : public vok_test::DriverContextTest {
protected:
    void SetUp() override
    {
        DriverContextTest::SetUp();
        plugin_.tag = TagPlugin;
        plugin_.characteristics = &characteristics_;
    }

    PNDIS_PACKET newPacket()
    {
        PNDIS_PACKET packet = nullptr;
        EXPECT_EQ(ApiAllocatePacket(ApiSystemOwner(), 0, &packet), StatusSuccess);
        return packet;
    }
    void freePacket(PNDIS_PACKET packet) { EXPECT_EQ(ApiFreePacket(ApiSystemOwner(), packet, ApiModeDescribe), StatusSuccess); }

    // A packet holding one visit entry, so one reference, on `attachment`'s filter.
    PNDIS_PACKET referencing(FilterAttachment* attachment)
    {
        PNDIS_PACKET packet = newPacket();
        EXPECT_EQ(PktInsertVisit(packet, attachment), StatusSuccess);
        return packet;
    }

    // An attachment to a new filter made as the filter services make one.
    FilterAttachment* attachmentToNewFilter()
    {
        FilterContext* filter = nullptr;
        EXPECT_EQ(FiltCreate(FilterTypePlugin, nullptr, &filter), StatusSuccess);
        EXPECT_NE(filter->referenceSlot, 0u);
        attachment_ = FilterAttachment{};
        attachment_.tag = TagFilterAttachment;
        attachment_.rank = 7;
        attachment_.plugin = &plugin_;
        attachment_.filter = filter;
        return &attachment_;
    }

    PluginCharacteristics characteristics_{};
    PluginRegistration plugin_{};
    FilterAttachment attachment_{};
};

TEST_F(ChainLockTest, ReadersNeverSeeAChangeHalfMade)
{
    std::atomic<ULONG> first{0}, second{0};
    std::atomic<bool> stop{false};
    std::atomic<ULONG> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                RecursiveLock* reader = WinLockAcquireShared(ChainLock());
                const ULONG a = first.load(std::memory_order_relaxed);
                for (int spin = 0; spin < 20; ++spin) __builtin_ia32_pause();
                const ULONG b = second.load(std::memory_order_relaxed);
                WinLockReleaseShared(reader);
                if (a != b) torn += 1;
                reads += 1;
            }
        });
    }
    // The writer changes both under the exclusive side, one after the other.
    for (ULONG round = 1; round <= 2000 || reads.load() < 2000; ++round) {
        WinLockAcquire(ChainLock());
        first.store(round, std::memory_order_relaxed);
        for (int spin = 0; spin < 20; ++spin) __builtin_ia32_pause();
        second.store(round, std::memory_order_relaxed);
        WinLockRelease(ChainLock());
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0u);
}

TEST_F(ChainLockTest, TheExclusiveHolderReadsAndAReaderMayNotWrite)
{
    WinLockAcquire(ChainLock());
    WinLockReleaseShared(WinLockAcquireShared(ChainLock()));  // a recursion, not a wait
    WinLockRelease(ChainLock());
    EXPECT_FALSE(WinLockHeldShared(ChainLock()));

    SKIP_UNLESS_CHECKED();
    RecursiveLock* reader = WinLockAcquireShared(ChainLock());
    EXPECT_TRUE(WinLockHeldShared(ChainLock()));
    EXPECT_FALSE(WinLockHeld(ChainLock()));
    EXPECT_NONFATAL_FAILURE(WinLockAcquire(ChainLock()), "a reader must not take the lock it reads exclusive");
    WinLockRelease(ChainLock());
    WinLockReleaseShared(reader);
    EXPECT_NONFATAL_FAILURE(FiltCollect(static_cast<FilterContext*>(DrvContext->allTrafficFilter), nullptr,
                                        PktDirectionSend, 0, nullptr),
                            "the caller must hold &DrvContext->filterChainList->lock (shared at least)");
}

// Packets taken on one thread and dropped on others leave counts below zero
// on some stripes; the marking adds them up and the drops that follow reach
// zero once, on whichever thread drops last.
TEST_F(ChainLockTest, AFilterMarkedWhileThreadsDropItsReferencesGoesOnceAfterTheLast)
{
    constexpr int kPerThread = 40;
    for (int round = 0; round < 30; ++round) {
        FilterAttachment* attachment = attachmentToNewFilter();
        FilterContext* filter = attachment->filter;
        const ULONG filters = DrvContext->filterCount;
        std::vector<PNDIS_PACKET> packets[kThreads];
        for (auto& list : packets)
            for (int i = 0; i < kPerThread; ++i) list.push_back(referencing(attachment));
        ASSERT_EQ(FiltReferenceCount(filter), ULONG(kThreads * kPerThread));

        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                started += 1;
                for (PNDIS_PACKET packet : packets[t]) freePacket(packet);
            });
        }
        while (started.load() < kThreads / 2) __builtin_ia32_pause();
        EXPECT_EQ(FiltDelete(filter, nullptr), StatusSuccess);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(DrvContext->filterCount, filters - 1) << "round " << round;
    }
}

// While a marked filter is kept by one reference, other threads keep taking
// and dropping references on it (on refCount now) and on a filter nobody
// deletes (on their stripes); neither goes early, and the kept one goes with
// its keeper.
TEST_F(ChainLockTest, ReferencesTakenAndDroppedDuringTheMarkingKeepTheFilterUntilTheLast)
{
    FilterAttachment* marked = attachmentToNewFilter();
    FilterAttachment markedCopy = *marked;
    FilterAttachment* other = attachmentToNewFilter();
    const ULONG filters = DrvContext->filterCount;
    PNDIS_PACKET keeper = referencing(&markedCopy);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                PNDIS_PACKET packet = newPacket();
                EXPECT_EQ(PktInsertVisit(packet, &markedCopy), StatusSuccess);
                FilterAttachment second = *other;
                second.rank = 9;
                EXPECT_EQ(PktInsertVisit(packet, &second), StatusSuccess);
                freePacket(packet);
            }
        });
    }
    for (int i = 0; i < 200; ++i) __builtin_ia32_pause();
    EXPECT_EQ(FiltDelete(markedCopy.filter, nullptr), StatusSuccess);
    for (int i = 0; i < 2000; ++i) __builtin_ia32_pause();
    stop = true;
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(DrvContext->filterCount, filters);
    EXPECT_EQ(FiltReferenceCount(markedCopy.filter), 1u) << "the keeper's";
    EXPECT_EQ(FiltReferenceCount(other->filter), 0u);
    freePacket(keeper);
    EXPECT_EQ(DrvContext->filterCount, filters - 1);
}

// More threads than stripes: some threads share a stripe, and its reader
// lock keeps their counts exact.
TEST_F(ChainLockTest, ThreadsSharingAStripeLoseNoReference)
{
    constexpr int kCrowd = WinStripeCount + 8;
    FilterAttachment* attachment = attachmentToNewFilter();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCrowd; ++t) {
        threads.emplace_back([&] {
            ready += 1;
            while (ready.load() < kCrowd) std::this_thread::yield();
            PNDIS_PACKET packet = newPacket();
            for (int i = 0; i < 2000; ++i) {
                EXPECT_EQ(PktInsertVisit(packet, attachment), StatusSuccess);
                PktReleaseVisits(packet);
            }
            freePacket(packet);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(FiltReferenceCount(attachment->filter), 0u);
}

// Classification on several threads while the ranking is replaced again and
// again: every packet counts on the ranking it points at, and each replaced
// ranking goes with its last packet.
TEST_F(ChainLockTest, RankingsReplacedUnderClassificationGoWithTheirLastPacket)
{
    FilterAttachment* attachment = nullptr;
    ASSERT_EQ(FiltAttach(static_cast<FilterContext*>(DrvContext->allTrafficFilter), &plugin_, &attachment, 1),
              StatusSuccess);
    const std::size_t memory = vok_test::bytesOutstanding("VOK ");
    FiltResetClassifyCounters();
    std::atomic<bool> stop{false};
    std::atomic<ULONG> classified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                PNDIS_PACKET packet = newPacket();
                FiltClassifyPacket(nullptr, PktDirectionSend, nullptr, packet, 0, nullptr);
                EXPECT_NE(PktContext(packet)->visitedHead, nullptr);
                freePacket(packet);
                classified += 1;
            }
        });
    }
    for (int round = 0; round < 200 || classified.load() < 1000; ++round) ASSERT_EQ(RankRebuild(), StatusSuccess);
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(RankPackets(RankCurrent()), 0u);
    EXPECT_EQ(vok_test::bytesOutstanding("VOK "), memory) << "every replaced ranking freed";
    // AllTraffic evaluated once per packet, on whichever stripe: the sum is exact.
    EXPECT_EQ(FiltClassifyCounters()->generalEvaluations, classified.load());
    FiltDetach(attachment);
}

}  // namespace
