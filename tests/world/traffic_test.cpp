// Frames between an emulated upper protocol and an emulated adapter bound
// directly (no intermediate driver): sends immediate, pending, held and
// failing; indications as packets, as packets to be copied at once, and as
// lookahead shorter than the frame; returns at once and later; and the
// verifier's accounting of packets completed or returned twice or never.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "frames.h"

using platform::verifier::ExpectViolations;
using world::Answer;
using world::Indication;
using vok_test::frameOf;

namespace {

class Traffic : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::registry::reset();
        platform::ndis::resetBehaviour();
        platform::ndis::clearRecords();
    }
    void TearDown() override
    {
        scene.teardown();
        EXPECT_EQ(scene.leftovers(), std::vector<std::string>{});
        platform::registry::reset();
    }
    // One adapter with the protocol bound straight to it.
    void build(world::AdapterConfig adapter, world::UpperProtocolConfig protocol = {})
    {
        nic = &scene.addAdapter(std::move(adapter));
        tcpip = &scene.addUpperProtocol(std::move(protocol));
        ASSERT_EQ(scene.bind(), 1u);
        ASSERT_TRUE(tcpip->boundTo(nic->name()));
    }
    world::Scene scene;
    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
};

TEST_F(Traffic, SendsReachTheWireByteForByteWhateverTheAnswer)
{
    struct Case {
        Answer mode;
        NDIS_STATUS status;
        NDIS_STATUS answered;
    };
    for (const Case c : {Case{Answer::Immediate, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS},
                         Case{Answer::Immediate, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
                         Case{Answer::Pending, NDIS_STATUS_SUCCESS, NDIS_STATUS_PENDING},
                         Case{Answer::Pending, NDIS_STATUS_FAILURE, NDIS_STATUS_PENDING}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        world::Scene& s = scene;
        auto& a = s.addAdapter({.sends = c.mode, .sendStatus = c.status});
        std::vector<std::vector<UCHAR>> sunk;
        a.addSendSink([&](std::span<const UCHAR> f) { sunk.emplace_back(f.begin(), f.end()); });
        if (tcpip == nullptr) tcpip = &s.addUpperProtocol();
        s.bind();
        const auto frame = frameOf(60);
        EXPECT_EQ(tcpip->send(a.name(), frame, {14, 30}, true), c.answered);
        // The sink sees the three buffers gathered, whatever the adapter answers.
        EXPECT_EQ(sunk, std::vector<std::vector<UCHAR>>{frame});
        ASSERT_TRUE(tcpip->waitForSends());
        EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{c.status});
        ASSERT_EQ(a.wire().size(), 1u);
        EXPECT_EQ(a.wire()[0].bytes, frame);
        EXPECT_EQ(a.wire()[0].bufferLengths, (std::vector<ULONG>{14, 16, 30}));
        tcpip->clearSendResults();
    }
}

TEST_F(Traffic, HeldSendsCompleteOnceWhenReleased)
{
    build({.sends = Answer::Held});
    EXPECT_EQ(tcpip->send(nic->name(), frameOf(64)), NDIS_STATUS_PENDING);
    EXPECT_EQ(tcpip->send(nic->name(), frameOf(80)), NDIS_STATUS_PENDING);
    EXPECT_EQ(tcpip->sendsOutstanding(), 2u);
    EXPECT_EQ(nic->completeHeldSends(), 2u);
    EXPECT_EQ(tcpip->sendsOutstanding(), 0u);
    EXPECT_EQ(tcpip->sendResults().size(), 2u);
}

TEST_F(Traffic, SendNeverCompletedIsLeftBehind)
{
    build({.sends = Answer::Held});
    tcpip->send(nic->name(), frameOf(64));
    bool reported = false;
    for (const auto& o : platform::verifier::outstandingObjects()) reported |= o.kind == "sent packet";
    EXPECT_TRUE(reported);
    nic->completeHeldSends();
}

TEST_F(Traffic, CompletingASendTwiceIsReported)
{
    build({.sends = Answer::Held});
    tcpip->send(nic->name(), frameOf(64));
    // Completing twice: the held packet goes out of the list on the first.
    ExpectViolations expect;
    const auto held = nic->sendsHeld();
    ASSERT_EQ(held, 1u);
    nic->completeHeldSends();
    // A second completion of a packet that is no longer pending.
    NDIS_PACKET fake{};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMSendComplete(nic->handle(), &fake, NDIS_STATUS_SUCCESS);
    KeLowerIrql(old);
    EXPECT_TRUE(expect.sawRoutine("NdisMSendComplete"));
}

TEST_F(Traffic, IndicatedFramesReachTheProtocolByteForByteEveryWay)
{
    struct Case {
        bool receivePackets;
        bool keep;
        Indication how;
        ULONG lookahead;
        Answer transfers;
        bool asPacket, transferred;
        bool record = true;
    };
    const Case cases[] = {
        {true, false, Indication::Packet, 0, Answer::Immediate, true, false},
        {true, false, Indication::Packet, 0, Answer::Immediate, true, false, false},
        {true, false, Indication::Lookahead, 0, Answer::Immediate, false, false, false},
        {true, false, Indication::Lookahead, 20, Answer::Pending, false, true, false},
        {true, true, Indication::Packet, 0, Answer::Immediate, true, false},
        {true, false, Indication::PacketResources, 0, Answer::Immediate, true, false},
        {false, false, Indication::Packet, 0, Answer::Immediate, false, false},
        {true, false, Indication::Lookahead, 0, Answer::Immediate, false, false},
        {true, false, Indication::Lookahead, 20, Answer::Immediate, false, true},
        {true, false, Indication::Lookahead, 20, Answer::Pending, false, true},
    };
    scene.teardown();  // each case builds a scene of its own
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        world::Scene local;
        auto& a = local.addAdapter({.transfers = c.transfers});
        auto& p = local.addUpperProtocol(
            {.receivePackets = c.receivePackets, .keepPackets = c.keep, .recordFrames = c.record});
        std::vector<std::pair<std::string, std::vector<UCHAR>>> sunk;
        p.addReceiveSink([&](const std::string& from, std::span<const UCHAR> f) {
            sunk.emplace_back(from, std::vector<UCHAR>(f.begin(), f.end()));
        });
        ASSERT_EQ(local.bind(), 1u);
        const auto frame = frameOf(300);
        EXPECT_TRUE(a.indicate(frame, {.how = c.how, .lookahead = c.lookahead, .cuts = {14, 100}}));
        a.settle();
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(sunk[0].first, a.name());
        EXPECT_EQ(sunk[0].second, frame);
        const auto got = p.received(a.name());
        if (!c.record) {
            EXPECT_TRUE(got.empty());
            local.teardown();
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, frame);
        EXPECT_EQ(got[0].asPacket, c.asPacket);
        EXPECT_EQ(got[0].transferred, c.transferred);
        EXPECT_EQ(got[0].transferPended, c.transfers == Answer::Pending);
        EXPECT_EQ(a.packetsOut(), c.keep ? 1u : 0u);
        EXPECT_EQ(p.returnPackets(), c.keep ? 1u : 0u);
        EXPECT_EQ(a.packetsOut(), 0u);
        if (c.how == Indication::Lookahead || !c.receivePackets) {
            EXPECT_EQ(p.receiveCompletes(a.name()), 1u);
        }
        local.teardown();
        EXPECT_EQ(local.leftovers(), std::vector<std::string>{});
    }
}

// An adapter whose packets are all out drops the next frame and says so,
// as a full receive ring does, and takes frames again once they come back.
TEST_F(Traffic, IndicationWithEveryPacketOutIsDroppedNotFatal)
{
    build({}, {.keepPackets = true});
    std::size_t taken = 0;
    while (taken < 1000 && nic->indicate(frameOf(64))) ++taken;
    EXPECT_EQ(taken, nic->packetsOut());
    EXPECT_LT(taken, 1000u);
    EXPECT_EQ(tcpip->returnPackets(), taken);
    EXPECT_TRUE(nic->indicate(frameOf(64)));
    tcpip->returnPackets();
}

TEST_F(Traffic, KeptPacketNeverReturnedIsLeftBehindAndReturningTwiceIsReported)
{
    build({}, {.keepPackets = true});
    nic->indicate(frameOf(100));
    bool reported = false;
    for (const auto& o : platform::verifier::outstandingObjects()) reported |= o.kind == "indicated packet";
    EXPECT_TRUE(reported);
    EXPECT_EQ(nic->packetsOut(), 1u);
    tcpip->returnPackets();
    ExpectViolations expect;
    NDIS_PACKET fake{};
    PNDIS_PACKET array[1] = {&fake};
    NdisReturnPackets(array, 1);
    EXPECT_TRUE(expect.sawRoutine("NdisReturnPackets"));
}

// The adapter keeps its packets from one frame to the next: a frame of
// three buffers and one of one, alternately and more times than the pool
// has packets, each reach the protocol whole and alone; kept and returned
// later, or marked to be copied at once, they come back the same; nothing
// is left at the teardown.
TEST_F(Traffic, PacketsKeptForTheNextFrameCarryNothingOfTheLast)
{
    build({}, {.keepPackets = true});
    std::vector<std::vector<UCHAR>> sunk;
    tcpip->addReceiveSink(
        [&](const std::string&, std::span<const UCHAR> f) { sunk.emplace_back(f.begin(), f.end()); });
    std::vector<std::vector<UCHAR>> sent;
    for (int i = 0; i < 600; ++i) {
        std::vector<UCHAR> frame = frameOf(i % 2 == 0 ? 300 : 64 + i % 7);
        frame[20] = static_cast<UCHAR>(i);
        const Indication how = i % 3 == 0 ? Indication::PacketResources : Indication::Packet;
        ASSERT_TRUE(nic->indicate(frame, {.how = how, .cuts = i % 2 == 0 ? std::vector<ULONG>{14, 100}
                                                                          : std::vector<ULONG>{}}))
            << i;
        sent.push_back(frame);
        if (i % 5 == 4) tcpip->returnPackets();
    }
    tcpip->returnPackets();
    EXPECT_EQ(nic->packetsOut(), 0u);
    EXPECT_EQ(nic->packetsReturned(), 600u);
    EXPECT_EQ(sunk, sent);
}

// Two threads indicating at once on one adapter: the count of packets out
// never shows more than are in flight, and the counts come out exact.
// Packets kept and given back by another thread later are counted too, and
// their records serve the next frames.
TEST_F(Traffic, PacketsOutAndBackAreCountedOnEveryThread)
{
    build({});
    // The first frame makes the adapter's pools (made at a first indication,
    // which two threads must not race to).
    ASSERT_TRUE(nic->indicate(frameOf(60)));
    constexpr int kFrames = 5000;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread watcher([&] {
        while (!done.load()) most = std::max<std::size_t>(most.load(), nic->packetsOut());
    });
    std::vector<std::thread> indicators;
    for (int t = 0; t < 2; ++t) {
        indicators.emplace_back([&] {
            for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(nic->indicate(frameOf(60 + i % 50)));
        });
    }
    for (std::thread& t : indicators) t.join();
    done = true;
    watcher.join();
    EXPECT_LE(most.load(), 2u);
    EXPECT_EQ(nic->packetsOut(), 0u);
    EXPECT_EQ(nic->packetsReturned(), 2u * kFrames + 1);
}

TEST_F(Traffic, PacketsKeptAndGivenBackFromAnotherThreadAreCounted)
{
    build({}, {.keepPackets = true});
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(nic->indicate(frameOf(64)));
        EXPECT_EQ(nic->packetsOut(), 100u);
        std::thread([&] { EXPECT_EQ(tcpip->returnPackets(), 100u); }).join();
        EXPECT_EQ(nic->packetsOut(), 0u);
        EXPECT_EQ(nic->packetsReturned(), 100u * (round + 1));
    }
}

}  // namespace
