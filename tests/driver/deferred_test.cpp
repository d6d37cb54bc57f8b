// Per-processor deferred work: the slots' processors, the rotation, the
// queues with the completion and release as their consumers, stopping, the
// call-out depth and the chunk pool.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <platform/system.h>

#include <atomic>
#include <thread>
#include <vector>

#include "checked.h"
#include "packet_fixture.h"

namespace {

using vok_test::PacketTest;

// A DPC that keeps its processor busy until released, so that the DPCs
// queued behind it stay queued while the test looks at them.
struct Blocker {
    KDPC dpc;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};

    static void NTAPI Routine(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<Blocker*>(context);
        self->running = true;
        while (!self->release) std::this_thread::yield();
        self->done = true;
    }
    // The routine may still be reading the flags: wait until it has left.
    ~Blocker()
    {
        release = true;
        while (!done) std::this_thread::yield();
    }
    explicit Blocker(CCHAR processor)
    {
        KeInitializeDpc(&dpc, Routine, this);
        KeSetTargetProcessorDpc(&dpc, processor);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        while (!running) std::this_thread::yield();
    }
};

class DeferredTest : public PacketTest {
protected:
    void SetUp() override
    {
        savedMask_ = platform::activeProcessors();
        PacketTest::SetUp();
    }
    void TearDown() override
    {
        EXPECT_TRUE(platform::waitForIdleDpcs());
        platform::setActiveProcessors(savedMask_);
        PacketTest::TearDown();
    }

    // A driver packet whose origin is the SystemHandle: the completion and
    // the release free it.
    PNDIS_PACKET queued()
    {
        PNDIS_PACKET packet = nullptr;
        EXPECT_EQ(ApiAllocatePacket(system(), 0, &packet), StatusSuccess);
        PacketOrigin* origin = &PktContext(packet)->origin;
        origin->entryHandle = system();
        origin->packetVar = packet;
        origin->headerVar = nullptr;
        return packet;
    }

    static const DeferredWork* state() { return WinDeferredState(); }
    ULONG savedMask_ = 0;
};

TEST_F(DeferredTest, SlotsAreDealtOverTheActiveProcessors)
{
    struct Case {
        ULONG mask;
        std::vector<ULONG> firstSlots;  // processors of slots 0, 1, 2, ...
    };
    for (const Case& c : {Case{1u << 2, {2, 2, 2, 2}}, Case{0x3, {0, 1, 0, 1}}, Case{0, {0, 0, 0}},
                          Case{0x5, {0, 2, 0, 2}}}) {
        platform::setActiveProcessors(c.mask);
        ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
        for (ULONG slot = 0; slot < DeferredSlotCount; slot++) {
            ULONG expected = c.firstSlots[slot % c.firstSlots.size()];
            EXPECT_EQ(state()->sendDpcs[slot].Number, MAXIMUM_PROCESSORS + expected) << c.mask << " slot " << slot;
            EXPECT_EQ(state()->receiveDpcs[slot].Number, MAXIMUM_PROCESSORS + expected) << c.mask << " slot " << slot;
        }
        EXPECT_EQ(state()->rotationIndex, 0u);
        EXPECT_EQ(state()->stopping, 0);
        ASSERT_EQ(WinDeferredStop(), StatusSuccess);
    }
}

TEST_F(DeferredTest, TheRotationStartsAtSlotOneAndWrapsAtThirtyTwo)
{
    platform::setActiveProcessors(1u << 1);
    ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
    std::vector<PNDIS_PACKET> packets;
    {
        Blocker blocker(1);
        for (int i = 1; i <= 33; i++) {
            PNDIS_PACKET packet = queued();
            packets.push_back(packet);
            ASSERT_EQ(WinQueueSend(&PktContext(packet)->origin, packet), StatusSuccess);
            const ULONG slot = state()->rotationIndex;
            if (i == 1) {
                EXPECT_EQ(slot, 1u);
                EXPECT_EQ(state()->sendDpcs[1].SystemArgument2, packet);
                EXPECT_EQ(state()->sendDpcs[1].SystemArgument1, &PktContext(packet)->origin);
            }
            if (i == 32) {
                EXPECT_EQ(slot, 0u);
                EXPECT_EQ(state()->sendDpcs[0].SystemArgument2, packet);
            }
            if (i == 33) {
                EXPECT_EQ(slot, 1u);
                EXPECT_EQ(state()->sendDpcs[1].SystemArgument2, packets[0]) << "still queued once";
            }
            EXPECT_NE(state()->sendDpcs[slot].DpcData, nullptr);
        }
        EXPECT_EQ(state()->sendQueueHead, packets.front());
        EXPECT_EQ(state()->sendQueueTail, packets.back());
        EXPECT_EQ(packetsInUse(), 33u);
        blocker.release = true;
    }
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_EQ(packetsInUse(), 0u) << "every packet re-entered, refused and completed";
    EXPECT_EQ(state()->sendQueueHead, nullptr);
    ASSERT_EQ(WinDeferredStop(), StatusSuccess);
}

TEST_F(DeferredTest, ReceivedPacketsAreReleasedByTheirDpcs)
{
    platform::setActiveProcessors(0x3);
    ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
    for (int i = 0; i < 5; i++) {
        PNDIS_PACKET packet = queued();
        ASSERT_EQ(WinQueueReceive(&PktContext(packet)->origin, packet), StatusSuccess);
    }
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_EQ(packetsInUse(), 0u);
    ASSERT_EQ(WinDeferredStop(), StatusSuccess);
}

TEST_F(DeferredTest, StopFinishesWhatIsQueuedAndEveryLaterPacketAtOnce)
{
    platform::setActiveProcessors(1u << 0);
    ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
    Blocker blocker(0);
    for (int i = 0; i < 3; i++) {
        PNDIS_PACKET packet = queued();
        WinQueueSend(&PktContext(packet)->origin, packet);
    }
    for (int i = 0; i < 2; i++) {
        PNDIS_PACKET packet = queued();
        WinQueueReceive(&PktContext(packet)->origin, packet);
    }
    EXPECT_EQ(packetsInUse(), 5u);
    // The stop waits for running DPCs: let the blocker go once it stops.
    std::thread releaser([&] {
        while (state()->stopping == 0) std::this_thread::yield();
        blocker.release = true;
    });
    ASSERT_EQ(WinDeferredStop(), StatusSuccess);
    releaser.join();
    EXPECT_EQ(packetsInUse(), 0u);
    EXPECT_EQ(state()->stopping, 1);

    PNDIS_PACKET late = queued();
    EXPECT_EQ(WinQueueSend(&PktContext(late)->origin, late), StatusSuccess);
    EXPECT_EQ(packetsInUse(), 0u) << "completed at once";
    late = queued();
    EXPECT_EQ(WinQueueReceive(&PktContext(late)->origin, late), StatusSuccess);
    EXPECT_EQ(packetsInUse(), 0u) << "released at once";
    EXPECT_EQ(state()->sendQueueHead, nullptr);
    EXPECT_EQ(state()->receiveQueueHead, nullptr);
}

TEST_F(DeferredTest, RunningAQueueInDiscardModeCompletesEveryPacket)
{
    platform::setActiveProcessors(1u << 0);
    ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
    {
        Blocker blocker(0);
        for (int i = 0; i < 4; i++) {
            PNDIS_PACKET packet = queued();
            WinQueueSend(&PktContext(packet)->origin, packet);
        }
        EXPECT_EQ(WinRunSendQueue(1), 4u);
        EXPECT_EQ(WinRunSendQueue(1), 0u);
        EXPECT_EQ(packetsInUse(), 0u);
        blocker.release = true;
    }
    ASSERT_TRUE(platform::waitForIdleDpcs());
    ASSERT_EQ(WinDeferredStop(), StatusSuccess);
}

// The depth counts nested walks per thread. A thread's first walk claims a
// slot of its stripe, which holds its depth from then on: no chunk is taken.
TEST_F(DeferredTest, CallOutDepthOverThreeNestedEntries)
{
    platform::setActiveProcessors(1u << 0);
    ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
    const ULONG chunks = freeChunks();
    EXPECT_EQ(WinCallOutDepth(), 0u);
    for (ULONG depth = 1; depth <= 3; depth++) {
        WinEnterCallOut();
        EXPECT_EQ(WinCallOutDepth(), depth);
    }
    EXPECT_EQ(freeChunks(), chunks) << "the depth is in a slot";
    ULONG other = 99;
    std::thread([&] { other = WinCallOutDepth(); }).join();
    EXPECT_EQ(other, 0u) << "the depth is the thread's own";
    for (ULONG depth = 3; depth >= 1; depth--) {
        WinLeaveCallOut();
        EXPECT_EQ(WinCallOutDepth(), depth - 1);
    }
    WinLeaveCallOut();  // not in a walk: nothing
    EXPECT_EQ(WinCallOutDepth(), 0u);
    WinEnterCallOut();
    EXPECT_EQ(WinCallOutDepth(), 1u) << "the slot is used again";

    WinEnterCallOut();  // a depth left at stop is forgotten
    ASSERT_EQ(WinDeferredStop(), StatusSuccess);
    EXPECT_EQ(WinCallOutDepth(), 0u);
    EXPECT_EQ(freeChunks(), chunks);
}

// A thread that finds its stripe's slots taken keeps its depth in a record in
// a chunk, which goes back at depth 0 (first as the stripe's spare, which the
// pool counts as free) and is taken again by the next such walk.
TEST_F(DeferredTest, CallOutDepthBeyondTheSlotsIsKeptInAChunkRecord)
{
    platform::setActiveProcessors(1u << 0);
    ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
    // Every slot of this thread's stripe taken by other (pretended) threads.
    auto* stripe = const_cast<CallOutStripe*>(&state()->callOutStripes[WinCurrentStripe()]);
    static char others[CallOutSlotCount];
    for (int i = 0; i < CallOutSlotCount; i++) {
        stripe->slots[i].thread = reinterpret_cast<PKTHREAD>(&others[i]);
        stripe->slots[i].depth = 1;
    }
    const ULONG chunks = freeChunks();
    for (int round = 0; round < 2; round++) {
        for (ULONG depth = 1; depth <= 3; depth++) {
            WinEnterCallOut();
            EXPECT_EQ(WinCallOutDepth(), depth);
            EXPECT_EQ(freeChunks(), chunks - 1) << "one chunk for the record";
        }
        ASSERT_NE(stripe->records, nullptr);
        EXPECT_EQ(stripe->records->thread, KeGetCurrentThread());
        for (ULONG depth = 3; depth >= 1; depth--) {
            WinLeaveCallOut();
            EXPECT_EQ(WinCallOutDepth(), depth - 1);
        }
        EXPECT_EQ(stripe->records, nullptr);
        EXPECT_EQ(freeChunks(), chunks) << round;
    }
    for (int i = 0; i < CallOutSlotCount; i++) EXPECT_EQ(stripe->slots[i].depth, 1u) << "others' slots untouched";

    WinEnterCallOut();  // a record left at stop goes back to the pool
    ASSERT_EQ(WinDeferredStop(), StatusSuccess);
    EXPECT_EQ(freeChunks(), chunks);
    EXPECT_EQ(WinCallOutDepth(), 0u);
}

// More threads than stripes, so that stripes are shared and some threads
// may find their stripe's slots taken: each thread's depth stays its own
// through many nested walks while the others claim slots and make records.
TEST_F(DeferredTest, CallOutDepthsOfThreadsSharingStripesStayTheirOwn)
{
    platform::setActiveProcessors(1u << 0);
    ASSERT_EQ(WinDeferredInitialize(), StatusSuccess);
    const ULONG chunks = freeChunks();
    constexpr int kCrowd = WinStripeCount * 2;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCrowd; ++t) {
        threads.emplace_back([&, t] {
            ready += 1;
            while (ready.load() < kCrowd) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                const ULONG deep = 1 + (ULONG)((t + i) % 3);
                for (ULONG d = 1; d <= deep; ++d) {
                    WinEnterCallOut();
                    if (WinCallOutDepth() != d) wrong += 1;
                }
                for (ULONG d = deep; d >= 1; --d) {
                    WinLeaveCallOut();
                    if (WinCallOutDepth() != d - 1) wrong += 1;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(WinDeferredStop(), StatusSuccess);
    EXPECT_EQ(freeChunks(), chunks) << "every record's chunk came back";
}

// A reader stripe's chunks are taken and given back under its reader lock:
// without it, both say so (and still work, so a test can go on).
TEST_F(PacketTest, TheReaderStripesChunksNeedTheReaderLock)
{
    const ULONG chunks = freeChunks();
    Chunk* chunk = nullptr;
    RecursiveLock* reader = WinLockAcquireShared(&DrvContext->filterChainList->lock);
    ASSERT_EQ(WinChunkGetShared(&chunk), StatusSuccess);
    EXPECT_EQ(WinChunkReturnChainShared(chunk), StatusSuccess);
    WinLockReleaseShared(reader);

    SKIP_UNLESS_CHECKED();
    StatusCode status = StatusException;
    EXPECT_NONFATAL_FAILURE(status = WinChunkGetShared(&chunk),
                            "the caller must hold &DrvContext->filterChainList->lock (shared at least)");
    ASSERT_EQ(status, StatusSuccess);
    EXPECT_NONFATAL_FAILURE(status = WinChunkReturnChainShared(chunk),
                            "the caller must hold &DrvContext->filterChainList->lock (shared at least)");
    EXPECT_EQ(status, StatusSuccess);
    EXPECT_EQ(freeChunks(), chunks);
}

TEST_F(PacketTest, TwentyFiveElementsFromAFreshChainGiveTwoChunksNewerFirst)
{
    const ULONG chunks = freeChunks();
    Chunk* head = nullptr;
    ASSERT_EQ(WinChunkGet(&head), StatusSuccess);
    Chunk* older = head;
    EXPECT_EQ(head->elementSize, 108u);
    EXPECT_EQ(head->elementsPerChunk, 24u);
    EXPECT_EQ(head->capacity, 108u * 24u);
    std::vector<PUCHAR> elements;
    for (int i = 0; i < 25; i++) {
        PVOID element = nullptr;
        ASSERT_EQ(WinChunkTakeElement(&head, &element), StatusSuccess);
        elements.push_back(static_cast<PUCHAR>(element));
    }
    EXPECT_NE(head, older);
    EXPECT_EQ(head->next, older);
    EXPECT_EQ(head->last, older);
    EXPECT_EQ(older->next, nullptr);
    EXPECT_EQ(elements[0], WinChunkElements(older));
    EXPECT_EQ(elements[23], WinChunkElements(older) + 23 * 108);
    EXPECT_EQ(elements[24], WinChunkElements(head));
    EXPECT_EQ(freeChunks(), chunks - 2);
    EXPECT_EQ(WinChunkReturnChain(head), StatusSuccess);
    EXPECT_EQ(freeChunks(), chunks);
    EXPECT_EQ(WinChunkNextFree(), head) << "the chain's first chunk heads the free list";
}

// Chains of several chunks go back whole: every chunk of them is free again.
TEST_F(PacketTest, LongChainsAreReturnedWhole)
{
    for (int chunksTaken : {3, 4}) {
        const ULONG chunks = freeChunks();
        Chunk* head = nullptr;
        ASSERT_EQ(WinChunkGet(&head), StatusSuccess);
        Chunk* oldest = head;
        for (int i = 0; i < 24 * (chunksTaken - 1) + 1; i++) {
            PVOID element = nullptr;
            ASSERT_EQ(WinChunkTakeElement(&head, &element), StatusSuccess);
        }
        EXPECT_EQ(freeChunks(), chunks - chunksTaken);
        EXPECT_EQ(head->last, oldest) << chunksTaken;
        EXPECT_EQ(WinChunkReturnChain(head), StatusSuccess);
        EXPECT_EQ(freeChunks(), chunks) << chunksTaken;
    }
}

TEST_F(PacketTest, AnEmptyPoolMakesNewChunksAndTeardownFreesThem)
{
    // Take every preallocated chunk, then one more.
    std::vector<Chunk*> taken;
    const ULONG chunks = freeChunks();
    EXPECT_EQ(chunks, 768u);
    for (ULONG i = 0; i <= chunks; i++) {
        Chunk* chunk = nullptr;
        ASSERT_EQ(WinChunkGet(&chunk), StatusSuccess);
        taken.push_back(chunk);
    }
    EXPECT_EQ(freeChunks(), 0u);
    platform::verifier::failAllocation({platform::verifier::Allocation::Memory, 1, 0, 0});
    Chunk* none = nullptr;
    EXPECT_EQ(WinChunkGet(&none), StatusNoMemory);
    platform::verifier::clearFailures();
    for (Chunk* c : taken) WinChunkReturnChain(c);
    EXPECT_EQ(freeChunks(), chunks + 1);
}

}  // namespace
