// The walk watch on event sequences made by hand: a hold let go on later, a
// resume told before its hold (the plugin let it go from another thread at
// once), a hold never let go on, a resume as dropped, a packet address
// reused, and the record numbers the replay gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "walk_trace.h"

using vokhost::WalkWatch;

namespace {

// A plugin registration with a name, as the watch reads it.
struct FakePlugin {
    explicit FakePlugin(const char16_t* text) : name(text)
    {
        counted.Length = counted.MaximumLength = static_cast<USHORT>(name.size() * 2);
        counted.Buffer = reinterpret_cast<PWSTR>(name.data());
        registration.name = &counted;
    }
    std::u16string name;
    UNICODE_STRING counted{};
    PluginRegistration registration{};
};

class Watch : public ::testing::Test {
protected:
    void SetUp() override
    {
        out = open_memstream(&buffer, &size);
        watch = std::make_unique<WalkWatch>(out, nullptr);
        watch->install();
        ASSERT_NE(DrvWalkObserver, nullptr);
    }
    void TearDown() override
    {
        watch.reset();
        EXPECT_EQ(DrvWalkObserver, nullptr);
        std::fclose(out);
        std::free(buffer);
    }
    void tell(WalkEvent e)
    {
        e.direction = PktDirectionSend;
        if (e.packet == nullptr) e.packet = packet;
        DrvWalkObserver->observe(DrvWalkObserver->context, &e);
    }
    void begin(PNDIS_PACKET p = nullptr) { tell({.kind = WalkEventBegin, .packet = p}); }
    void visit(FakePlugin& who, ULONG acted, ULONG rank)
    {
        tell({.kind = WalkEventVisit, .plugin = &who.registration, .rank = rank, .acted = acted});
    }
    void resume(ULONG acted) { tell({.kind = WalkEventResume, .acted = acted}); }
    void end(ULONG fate, FakePlugin* by = nullptr, PNDIS_PACKET p = nullptr)
    {
        tell({.kind = WalkEventEnd, .packet = p, .plugin = by ? &by->registration : nullptr, .fate = fate});
    }
    std::string printed()
    {
        std::fflush(out);
        return std::string(buffer, size);
    }

    FakePlugin a{u"alpha"}, b{u"beta"}, c{u"gamma"};
    NDIS_PACKET storage[2]{};
    PNDIS_PACKET packet = &storage[0];
    std::unique_ptr<WalkWatch> watch;
    std::FILE* out = nullptr;
    char* buffer = nullptr;
    std::size_t size = 0;
};

const char kLetGoOn[] =
    "1 send 0 bytes: [|ether]\n"
    "    rank 0     alpha  filter  (value 0): pass\n"
    "    rank 1     beta  filter  (value 0): hold\n"
    "    let go on by beta: pass\n"
    "    rank 2     gamma  filter  (value 0): pass\n"
    "    -> sent\n";

TEST_F(Watch, HeldPacketIsPrintedOnceWhenLetGoOn)
{
    begin();
    visit(a, WalkActedPass, 0);
    visit(b, WalkActedHold, 1);
    end(WalkFateHeld, &b);
    EXPECT_EQ(printed(), "");
    resume(WalkActedPass);
    visit(c, WalkActedPass, 2);
    end(WalkFateSent);
    EXPECT_EQ(printed(), kLetGoOn);
}

TEST_F(Watch, ResumeToldBeforeItsHoldIsPutBehindIt)
{
    begin();
    visit(a, WalkActedPass, 0);
    resume(WalkActedPass);
    visit(c, WalkActedPass, 2);
    end(WalkFateSent);
    EXPECT_EQ(printed(), "");  // the hold is still to be told
    visit(b, WalkActedHold, 1);
    EXPECT_EQ(printed(), "");
    end(WalkFateHeld, &b);
    EXPECT_EQ(printed(), kLetGoOn);
}

TEST_F(Watch, HoldNeverLetGoOnIsPrintedAtTheEnd)
{
    begin();
    visit(b, WalkActedHold, 1);
    end(WalkFateHeld, &b);
    watch->finish();
    EXPECT_EQ(printed(),
              "1 send 0 bytes: [|ether]\n"
              "    rank 1     beta  filter  (value 0): hold\n"
              "    -> held by beta, never let go on\n");
}

TEST_F(Watch, ResumedAsDroppedNamesTheHolder)
{
    begin();
    visit(b, WalkActedHold, 1);
    end(WalkFateHeld, &b);
    resume(WalkActedDrop);
    end(WalkFateDropped);
    EXPECT_NE(printed().find("    let go on by beta: drop\n    -> dropped by beta\n"), std::string::npos)
        << printed();
}

TEST_F(Watch, PacketAddressBegunAgainEndsTheOlderRecord)
{
    begin();
    visit(b, WalkActedHold, 1);
    end(WalkFateHeld, &b);
    begin();  // the held packet went unseen, its memory walks again
    visit(a, WalkActedDrop, 0);
    end(WalkFateDropped, &a);
    EXPECT_EQ(printed(),
              "1 send 0 bytes: [|ether]\n"
              "    rank 1     beta  filter  (value 0): hold\n"
              "    -> held by beta, never let go on\n"
              "2 send 0 bytes: [|ether]\n"
              "    rank 0     alpha  filter  (value 0): drop\n"
              "    -> dropped by alpha\n");
}

TEST_F(Watch, WalksTakeTheReplaysRecordNumberOnItsThreadOnly)
{
    watch->frameStarting(41);
    begin();
    end(WalkFateSent);
    // A walk of another thread meanwhile (a DPC's) is numbered on its own.
    std::thread([&] {
        begin(&storage[1]);
        end(WalkFateIndicated, nullptr, &storage[1]);
    }).join();
    watch->frameDone();
    begin();
    end(WalkFateSent);
    const std::string text = printed();
    EXPECT_EQ(text.find("41 send"), 0u) << text;
    EXPECT_NE(text.find("\n42 send"), std::string::npos) << text;
    EXPECT_NE(text.find("\n43 send"), std::string::npos) << text;
}

TEST_F(Watch, VerdictsAreCountedPerPluginWithoutATrace)
{
    watch.reset();
    WalkWatch counting(nullptr, nullptr);
    counting.install();
    for (int i = 0; i < 3; ++i) visit(a, WalkActedPass, 0);
    visit(a, WalkActedDrop, 0);
    tell({.kind = WalkEventVisit, .plugin = &b.registration, .acted = WalkActedPass, .changed = WalkChangedPacket});
    visit(b, WalkActedAbsorb, 1);
    visit(c, WalkActedHold, 2);
    EXPECT_EQ(counting.counts().text(),
              "  alpha  pass 3  drop 1  absorb 0  hold 0  replace 0\n"
              "  beta   pass 0  drop 0  absorb 1  hold 0  replace 1\n"
              "  gamma  pass 0  drop 0  absorb 0  hold 1  replace 0\n");
    EXPECT_EQ(counting.packetsTraced(), 0u);
    counting.uninstall();
    watch = std::make_unique<WalkWatch>(out, nullptr);  // for TearDown
}

// A watch without a trace is told the visits through its count routine
// (the walks make no event record for it) and counts them as it counts
// visit events; a tracing watch has no count routine: it needs the events.
TEST_F(Watch, CountingWatchTakesVisitsThroughItsCountRoutine)
{
    EXPECT_EQ(DrvWalkObserver->countVisit, nullptr);
    watch.reset();
    WalkWatch counting(nullptr, nullptr);
    counting.install();
    const WalkObserver* o = DrvWalkObserver;
    ASSERT_NE(o->countVisit, nullptr);
    EXPECT_NE(o->visitsOnly, 0u);
    o->countVisit(o->context, &a.registration, WalkActedPass, 0);
    o->countVisit(o->context, &a.registration, WalkActedPass, WalkChangedHeader);
    o->countVisit(o->context, &b.registration, WalkActedHold, 0);
    visit(b, WalkActedDrop, 1);
    EXPECT_EQ(counting.counts().text(),
              "  alpha  pass 1  drop 0  absorb 0  hold 0  replace 1\n"
              "  beta   pass 0  drop 1  absorb 0  hold 1  replace 0\n");
    counting.uninstall();
    watch = std::make_unique<WalkWatch>(out, nullptr);  // for TearDown
}

// Each thread counts into a shard of its own; the rows sum them all, also
// those of a thread that has ended. A thread that counts for one watch, then
// another, then the first again, adds to the right one each time.
TEST_F(Watch, VerdictsCountedOnManyThreadsAreSummed)
{
    watch.reset();
    {
        WalkWatch counting(nullptr, nullptr);
        counting.install();
        constexpr int kThreads = 4, kVisits = 10000;
        visit(a, WalkActedPass, 0);  // rows in this order
        visit(b, WalkActedPass, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kVisits; ++i) visit(t % 2 == 0 ? a : b, i % 4 == 0 ? WalkActedDrop : WalkActedPass, 0);
            });
        }
        for (std::thread& t : threads) t.join();
        visit(a, WalkActedPass, 0);
        EXPECT_EQ(counting.counts().text(),
                  "  alpha  pass 15002  drop 5000  absorb 0  hold 0  replace 0\n"
                  "  beta   pass 15001  drop 5000  absorb 0  hold 0  replace 0\n");
        counting.uninstall();
    }
    WalkWatch first(nullptr, nullptr), second(nullptr, nullptr);
    for (int round = 0; round < 3; ++round) {
        first.install();
        visit(a, WalkActedPass, 0);
        first.uninstall();
        second.install();
        visit(b, WalkActedDrop, 0);
        visit(b, WalkActedDrop, 0);
        second.uninstall();
    }
    EXPECT_EQ(first.counts().text(), "  alpha  pass 3  drop 0  absorb 0  hold 0  replace 0\n");
    EXPECT_EQ(second.counts().text(), "  beta  pass 0  drop 6  absorb 0  hold 0  replace 0\n");
    watch = std::make_unique<WalkWatch>(out, nullptr);  // for TearDown
}

// The counts' words: a count carried past 2^32 keeps every bit, and its
// neighbours are untouched.
TEST(WideCounts, CountsCrossingTwoToTheThirtyTwoStayExact)
{
    constexpr std::uint64_t kWord = std::uint64_t{1} << 32;
    struct Case {
        std::uint64_t start;
        int adds;
    } const cases[] = {
        {kWord - 3, 5},
        {kWord - 1, 1},
        {3 * kWord - 1, 2},
        {0xFFFFFFFEFFFFFFFEull, 3},
        {7, 0},
    };
    for (const Case& c : cases) {
        vokhost::WideCounts<std::uint32_t, 3> counts;
        counts.set(1, c.start);
        for (int i = 0; i < c.adds; ++i) counts.add(1);
        EXPECT_EQ(counts.read(1), c.start + c.adds) << std::hex << c.start;
        EXPECT_EQ(counts.read(0), 0u);
        EXPECT_EQ(counts.read(2), 0u);
    }
}

// A reader on another thread reads a count the adding thread has passed
// through while it carries into the high word (a low word of 8 bits carries
// every 256 adds): never one from a high word and a low word of two sides
// of a carry. The adder goes on until the reader has read many times.
TEST(WideCounts, AReaderOnAnotherThreadNeverSeesATornCount)
{
    constexpr std::uint64_t kReads = 200000;
    vokhost::WideCounts<std::uint8_t, 2> counts;
    std::atomic<std::uint64_t> added{0}, reads{0};
    std::atomic<bool> done{false};
    std::uint64_t early = 0, late = 0;
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            const std::uint64_t before = added.load(std::memory_order_acquire);
            const std::uint64_t now = counts.read(0);
            const std::uint64_t after = added.load(std::memory_order_acquire);
            early += now < before;
            late += now > after + 1;  // the add in progress may show
            reads.fetch_add(1, std::memory_order_release);
        }
    });
    std::uint64_t n = 0;
    while (n < 100000 || reads.load(std::memory_order_acquire) < kReads) {
        counts.add(0);
        added.store(++n, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(early, 0u) << reads.load() << " reads";
    EXPECT_EQ(late, 0u) << reads.load() << " reads";
    EXPECT_EQ(counts.read(0), n);
    EXPECT_EQ(counts.read(1), 0u);
}

}  // namespace
