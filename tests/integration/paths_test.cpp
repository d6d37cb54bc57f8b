// Frames through VOK both ways: the send walk and its completion, the
// receive walks, transfer data and packet return, between an emulated
// adapter and the emulated upper protocol, with plugins on AllTraffic.
#include <atomic>
#include <numeric>
#include <thread>

#include "path_plugin.h"
#include "winabs_attribute.h"
#include "vok_scene.h"

using vok_test::CallKind;
using vok_test::frameOf;
using vok_test::PathPlugin;
using vok_test::pathLog;
using vok_test::VokScene;
using world::Answer;
using world::Indication;

namespace {

// Each test calls build() first, then adds plugins, then sends or indicates frames and compares
// the call log with what the adapter's wire and the protocol saw.
class Paths : public VokScene {
protected:
    // Adapter and protocol are added before the driver starts, and the upper name and binding are
    // looked up only after bind() has made them.
    void build(world::AdapterConfig adapter = {}, world::UpperProtocolConfig protocol = {})
    {
        nic = &scene->addAdapter(std::move(adapter));
        tcpip = &scene->addUpperProtocol(std::move(protocol));
        start();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
        binding = bindingFor(nic->name());
        ASSERT_NE(binding, nullptr);
        // Plugin call counts in a test start from here, so nothing logged while binding can
        // disturb them.
        pathLog().clear();
    }
    void TearDown() override
    {
        // The plugins detach through DrvContext, so they must be destroyed while the driver is
        // still loaded. Tests that loop over modes call this themselves, followed by SetUp, to get
        // a fresh scene.
        plugins.clear();
        VokScene::TearDown();
    }
    // The reference stays valid when more plugins are added, since the vector holds pointers.
    // Creation order gives the index that ids() takes.
    PathPlugin& plugin(ULONG flags = 0)
    {
        plugins.push_back(std::make_unique<PathPlugin>(flags));
        return *plugins.back();
    }
    // Turns indexes within this test into the program-wide ids the log records. If earlier tests
    // used up ids 0 to 6, ids({0, 1}) is {7, 8}.
    std::vector<int> ids(std::initializer_list<int> indexes)
    {
        std::vector<int> out;
        for (int i : indexes) out.push_back(plugins[i]->id());
        return out;
    }

    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    Binding* binding = nullptr;
    std::vector<std::unique_ptr<PathPlugin>> plugins;
};

// Sends one frame in three buffer layouts with no plugin attached. The bytes on the wire must
// match each time, while the buffer chain shows how the header was put back.
TEST_F(Paths, UnmatchedPacketGoesDownWithItsHeaderBackAndContiguousBuffersMerged)
{
    build();
    const auto frame = frameOf(60);
    EXPECT_EQ(tcpip->send(upper, frame, {14}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tcpip->send(upper, frame, {14}, true), NDIS_STATUS_SUCCESS);
    // The cuts make pieces of 6, 14 and 40 bytes. The 14-byte header takes the first 6 and then 8
    // of the second piece, which leaves 6 and 40 behind it.
    EXPECT_EQ(tcpip->send(upper, frame, {6, 20}, true), NDIS_STATUS_SUCCESS);
    const auto wire = nic->wire();
    ASSERT_EQ(wire.size(), 3u);
    for (const auto& sent : wire) EXPECT_EQ(sent.bytes, frame);
    EXPECT_EQ(wire[0].bufferLengths, std::vector<ULONG>{60});        // header and data adjacent: one buffer
    EXPECT_EQ(wire[1].bufferLengths, (std::vector<ULONG>{14, 46}));  // apart: header chained in front
    EXPECT_EQ(wire[2].bufferLengths, (std::vector<ULONG>{14, 6, 40}));  // header gathered from two pieces
    // Comparing with the whole mask requires both bits, where a plain nonzero test would accept
    // either one.
    EXPECT_EQ(wire[0].flags & 0x480, 0x480u);
    EXPECT_EQ(tcpip->sendResults().size(), 3u);
}

// Completions run in the same order as the sends, not in reverse, whether the adapter finishes
// inside the call or later.
TEST_F(Paths, PassingFiltersSeeTheSendAndItsCompletionInRankOrder)
{
    for (Answer mode : {Answer::Immediate, Answer::Pending}) {
        SCOPED_TRACE(static_cast<int>(mode));
        build({.sends = mode});
        plugin();
        plugin();
        const NDIS_STATUS status = tcpip->send(upper, frameOf(100));
        EXPECT_EQ(status, mode == Answer::Pending ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS);
        // In pending mode the completion comes after send() has returned, so the log and results
        // are read only after both waits.
        ASSERT_TRUE(tcpip->waitForSends());
        nic->settle();
        EXPECT_EQ(pathLog().of(CallKind::Send), ids({0, 1}));
        EXPECT_EQ(pathLog().of(CallKind::SendComplete), ids({0, 1}));
        EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
        EXPECT_EQ(nic->wire().size(), 1u);
        // Starts each mode with an empty wire, no plugins and no earlier results. The last SetUp
        // also leaves a scene for the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

// The adapter's failure status is not passed up: the protocol still gets success, and the filter
// that passed the packet still gets its completion.
TEST_F(Paths, FailingLowerAdapterCompletesTheWalkAndTheProtocolSeesSuccess)
{
    build({.sendStatus = NDIS_STATUS_FAILURE});
    plugin();
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pathLog().of(CallKind::SendComplete), ids({0}));
}

// The dropping filter gets no completion for its own verdict, and the third is not asked at all.
// Only the filter that had already passed the packet is told that it is finished.
TEST_F(Paths, DropBySecondOfThreeCallsOnlyTheFirstCompletion)
{
    build();
    plugin();
    plugin().onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusDrop; };
    plugin();
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pathLog().of(CallKind::Send), ids({0, 1}));
    EXPECT_EQ(pathLog().of(CallKind::SendComplete), ids({0}));
    EXPECT_TRUE(nic->wire().empty());
}

TEST_F(Paths, FaultingSendFilterCountsAsDrop)
{
    build();
    // The write through null faults on purpose, and volatile keeps the compiler from removing it.
    // The protocol must still see success, and the faulting filter, like one that drops, gets no
    // completion.
    plugin().onSend = [](PathPlugin&, PathPlugin::SendArgs&) {
        *static_cast<volatile int*>(nullptr) = 1;
        return StatusPass;
    };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(nic->wire().empty());
    EXPECT_TRUE(pathLog().of(CallKind::SendComplete).empty());
}

// Differs from a drop in one point: the absorbing filter is completed too, so the log shows 0 and
// 1 where a drop by the second shows only 0.
TEST_F(Paths, AbsorbEndsTheWalkAndEveryVisitedFilterIsCompleted)
{
    build();
    plugin();
    plugin().onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusAbsorb; };
    plugin();
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pathLog().of(CallKind::SendComplete), ids({0, 1}));
    EXPECT_TRUE(nic->wire().empty());
}

TEST_F(Paths, ReplacementIsWhatGoesDownAndTheDriverFreesOnlyItsOwn)
{
    // With a pending adapter the replacement must outlive the send call, so it can be freed only
    // from the completion callback.
    build({.sends = Answer::Pending});
    const auto replacement = frameOf(50, 0x40);
    PNDIS_PACKET made = nullptr;
    auto& p = plugin();
    p.onSend = [&](PathPlugin& self, PathPlugin::SendArgs& a) {
        // The packet handed to a filter carries the payload without the MAC header, so the
        // replacement is built from byte 14 on: 50 bytes give a payload of 36.
        made = self.makePacket(std::vector<UCHAR>(replacement.begin() + 14, replacement.end()));
        *a.packet = made;
        // The header the walk chains back stays the driver's.
        return StatusPass;
    };
    PNDIS_PACKET completed = nullptr;
    p.onSendComplete = [&](PathPlugin& self, PNDIS_PACKET packet) {
        completed = packet;
        // The plugin frees only what it made. Any other packet reported here belongs to the
        // driver.
        if (packet == made) self.freePacket(packet);
    };
    const auto frame = frameOf(80);
    EXPECT_EQ(tcpip->send(upper, frame), NDIS_STATUS_PENDING);
    ASSERT_TRUE(tcpip->waitForSends());
    nic->settle();
    ASSERT_EQ(nic->wire().size(), 1u);
    // The wire frame is the protocol's own 14 header bytes followed by the 36 replacement bytes,
    // 50 in all, although 80 were sent.
    std::vector<UCHAR> expected(frame.begin(), frame.begin() + 14);
    expected.insert(expected.end(), replacement.begin() + 14, replacement.end());
    EXPECT_EQ(nic->wire()[0].bytes, expected);
    EXPECT_EQ(completed, made);
}

// The hold stops the walk at the first filter, and the resume carries on with the second.
TEST_F(Paths, HoldThenResumeWithPassSendsAndCompletesTheProtocol)
{
    build();
    auto& holder = plugin();
    holder.onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    plugin();
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    EXPECT_EQ(pathLog().of(CallKind::Send), ids({0}));
    EXPECT_TRUE(nic->wire().empty());
    EXPECT_EQ(tcpip->sendsOutstanding(), 1u);
    ASSERT_NE(holder.lastHeld, nullptr);
    vok_test::resumeHeld(holder.lastHeld, PacketFlagDecidedPass);
    // The holder appears once. Its hook still answers StatusPending, so a second visit would have
    // held the packet again instead of sending it.
    EXPECT_EQ(pathLog().of(CallKind::Send), ids({0, 1}));
    EXPECT_EQ(nic->wire().size(), 1u);
    EXPECT_EQ(tcpip->sendsOutstanding(), 0u);
    EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
}

// A pass verdict does not reach the wire while all filters are being detached, yet the protocol's
// send must complete and the driver's packet must return to its pool.
TEST_F(Paths, ResumeWhileDetachAllIsInProgressCompletesAndFreesOnce)
{
    build();
    auto& holder = plugin();
    holder.onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    // Set by hand to stand for a detach in progress, and cleared straight after the resume so that
    // teardown runs normally.
    DrvContext->detachAllInProgress = 1;
    vok_test::resumeHeld(holder.lastHeld, PacketFlagDecidedPass);
    DrvContext->detachAllInProgress = 0;
    EXPECT_TRUE(nic->wire().empty());
    EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
    EXPECT_EQ(NdisPacketPoolUsage(DrvContext->systemHandle->packetPool), 0u);
}

TEST_F(Paths, ResumedWalkWithoutOriginReclaimsItsPacket)
{
    build();
    auto& holder = plugin();
    holder.onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    // The origin lost: nothing can be completed, but the packet is freed.
    PNDIS_PACKET held = holder.lastHeld;
    // Fetched before the resume, because the held packet and its context are gone afterwards.
    PNDIS_PACKET original = PktContext(held)->origin.originalPacket;
    // The null entry handle takes away the path to the protocol's completion, leaving the walk
    // with only its own packet to clean up.
    PktContext(held)->origin.entryHandle = nullptr;
    vok_test::resumeHeld(held, PacketFlagDecidedPass);
    EXPECT_EQ(NdisPacketPoolUsage(DrvContext->systemHandle->packetPool), 0u);
    // The protocol's packet is still the driver's to complete.
    KIRQL old;
    // The test completes the original send itself, at DISPATCH_LEVEL as a miniport would. Without
    // this the protocol's send would stay outstanding into teardown.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMSendComplete(binding->miniportHandle, original, NDIS_STATUS_SUCCESS);
    KeLowerIrql(old);
}

// Filters see the same 14-byte header as on Ethernet, but the adapter receives only what follows
// it: 60 of the 74 bytes sent.
TEST_F(Paths, WirelessWanLowerAdapterGetsTheFrameWithoutTheHeaderTheFiltersSaw)
{
    build({.medium = NdisMediumWirelessWan}, {.media = {NdisMedium802_3, NdisMediumWirelessWan}});
    ULONG headerSeen = 0;
    plugin().onSend = [&](PathPlugin&, PathPlugin::SendArgs& a) {
        headerSeen = (*a.header)->ByteCount;
        return StatusPass;
    };
    const auto frame = frameOf(74);
    EXPECT_EQ(tcpip->send(upper, frame), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(headerSeen, 14u);
    ASSERT_EQ(nic->wire().size(), 1u);
    EXPECT_EQ(nic->wire()[0].bytes, std::vector<UCHAR>(frame.begin() + 14, frame.end()));
}

// Frames of a wireless-WAN adapter are raw IP: the protocol above gets them
// behind the template header the filters saw, IPv4's for a first byte of
// 0x45 to 0x4F and the other one for anything else, however they arrive.
TEST_F(Paths, WirelessWanFramesReachTheProtocolBehindTheirTemplateHeader)
{
    build({.medium = NdisMediumWirelessWan}, {.media = {NdisMedium802_3, NdisMediumWirelessWan}});
    std::vector<UCHAR> headerSeen;
    plugin().onReceive = [&](PathPlugin&, PathPlugin::ReceiveArgs& a) {
        // The header is copied out during the callback, since the buffer is the driver's and need
        // not last beyond it.
        const auto* p = static_cast<const UCHAR*>(MmGetSystemAddressForMdl(*a.header));
        headerSeen.assign(p, p + (*a.header)->ByteCount);
        return StatusPass;
    };
    // These 12 characters fill both address fields, and the 2 type bytes added per case complete a
    // 14-byte header.
    const std::string addresses = "*ppip1*ppip2";
    // The first bytes probe the edges of the IPv4 range: 0x45 and 0x4F lie inside it, 0x44 just
    // below and 0x60 above. The kinds of indication are mixed in so that each path builds its
    // header.
    struct Case {
        UCHAR first;
        UCHAR type[2];
        Indication how;
        std::vector<ULONG> cuts;
    } cases[] = {
        {0x45, {0x08, 0x00}, Indication::Packet, {}},
        {0x4F, {0x08, 0x00}, Indication::Packet, {20}},
        {0x60, {0x86, 0xDD}, Indication::Packet, {}},
        {0x44, {0x86, 0xDD}, Indication::PacketResources, {}},
        {0x45, {0x08, 0x00}, Indication::Lookahead, {}},
        {0x60, {0x86, 0xDD}, Indication::Lookahead, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.first) * 10 + int(c.how));
        // One scene serves all the cases, so what the previous one left must be cleared or the
        // count of one received frame would fail.
        tcpip->clearReceived();
        headerSeen.clear();
        std::vector<UCHAR> frame = frameOf(60);
        // All 60 bytes are payload here, with no MAC header in front, so byte 0 is the first byte
        // of the IP packet. The protocol then gets 14 + 60 = 74 bytes.
        frame[0] = c.first;
        nic->indicate(frame, {.how = c.how, .cuts = c.cuts});
        std::vector<UCHAR> expected(addresses.begin(), addresses.end());
        expected.insert(expected.end(), {c.type[0], c.type[1]});
        EXPECT_EQ(headerSeen, expected);
        expected.insert(expected.end(), frame.begin(), frame.end());
        const auto got = tcpip->received(upper);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, expected);
        EXPECT_EQ(nic->packetsOut(), 0u);
    }
}

TEST_F(Paths, SendInD3FailsWithNothingQueued)
{
    build();
    binding->virtualPowerState = NdisDeviceStateD3;
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_FAILURE);
    // Restored before the remaining checks, so that teardown finds the binding powered up.
    binding->virtualPowerState = NdisDeviceStateD0;
    EXPECT_TRUE(nic->wire().empty());
    // A send refused for the power state must leave nothing behind that could go out once power
    // returns.
    EXPECT_EQ(WinDeferredState()->sendQueueHead, nullptr);
}

// ---- Receive -------------------------------------------------------------------

TEST_F(Paths, UntouchedPacketGoesUpWithItsHeaderAndTheLowerPacketIsKeptUntilReturned)
{
    // keepPackets makes the protocol hold on to the packet, which splits the indication from the
    // return and lets each be checked alone.
    build({}, {.keepPackets = true});
    plugin();
    const auto frame = frameOf(200);
    nic->indicate(frame, {.cuts = {120}});
    const auto got = tcpip->received(upper);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_TRUE(got[0].asPacket);
    EXPECT_FALSE(got[0].resources);
    EXPECT_EQ(nic->packetsOut(), 1u);
    // The release callback waits for the return: while the protocol still holds the data, the
    // filters must not be told that the packet is finished.
    EXPECT_TRUE(pathLog().of(CallKind::Release).empty());
    // This one return has two effects, checked below: the adapter gets its packet back and the
    // filter gets its release.
    EXPECT_EQ(tcpip->returnPackets(), 1u);
    EXPECT_EQ(nic->packetsOut(), 0u);
    EXPECT_EQ(pathLog().of(CallKind::Receive), ids({0}));
    EXPECT_EQ(pathLog().of(CallKind::Release), ids({0}));
}

// The protocol is set to keep packets, but one marked with the resources status has to be copied
// during the call. So the release is already logged here without any returnPackets().
TEST_F(Paths, ResourcesPacketIsReleasedBeforeTheIndicationReturns)
{
    build({}, {.keepPackets = true});
    plugin();
    const auto frame = frameOf(90);
    nic->indicate(frame, {.how = Indication::PacketResources});
    const auto got = tcpip->received(upper);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_TRUE(got[0].resources);
    EXPECT_EQ(pathLog().of(CallKind::Release), ids({0}));
    EXPECT_EQ(tcpip->packetsKept(), 0u);
}

// Receive runs opposite to send: the last plugin is asked first. The second then drops, so the
// first is never called, and only the third, which had passed the frame, is released.
TEST_F(Paths, ReceiveWalksInDescendingRankAndADropIndicatesNothing)
{
    build();
    plugin();
    plugin().onReceive = [](PathPlugin&, PathPlugin::ReceiveArgs&) { return StatusDrop; };
    plugin();
    for (Indication how : {Indication::Packet, Indication::Lookahead}) {
        pathLog().clear();
        nic->indicate(frameOf(100), {.how = how});
        EXPECT_EQ(pathLog().of(CallKind::Receive), ids({2, 1}));
        EXPECT_EQ(pathLog().of(CallKind::Release), ids({2}));
    }
    EXPECT_TRUE(tcpip->received(upper).empty());
    EXPECT_EQ(nic->packetsOut(), 0u);
}

// Both ways of indicating are tried, as a fault must end in a drop on each of them and the adapter
// must get its packet back.
TEST_F(Paths, FaultingReceiveFilterCountsAsDrop)
{
    build();
    plugin().onReceive = [](PathPlugin&, PathPlugin::ReceiveArgs&) {
        *static_cast<volatile int*>(nullptr) = 1;
        return StatusPass;
    };
    for (Indication how : {Indication::Packet, Indication::Lookahead}) nic->indicate(frameOf(100), {.how = how});
    EXPECT_TRUE(tcpip->received(upper).empty());
    EXPECT_EQ(nic->packetsOut(), 0u);
}

// The driver fetches the rest of the frame before it starts the walk, so a filter is told the full
// data length even when the adapter showed only a part.
TEST_F(Paths, ShortLookaheadIsCompletedByTransferDataBeforeAnyPluginSeesIt)
{
    for (Answer transfers : {Answer::Immediate, Answer::Pending}) {
        SCOPED_TRACE(static_cast<int>(transfers));
        build({.transfers = transfers});
        ULONG seen = 0;
        plugin().onReceive = [&](PathPlugin&, PathPlugin::ReceiveArgs& a) {
            seen = *a.dataLength;
            return StatusPass;
        };
        const auto frame = frameOf(600);
        nic->indicate(frame, {.how = Indication::Lookahead, .lookahead = 40});
        // With pending transfers the walk starts only once the adapter has delivered the data, so
        // nothing is checked before this.
        nic->settle();
        const auto got = tcpip->received(upper);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, frame);
        // The length leaves out the MAC header: 600 - 14 = 586, far beyond the 40 bytes of
        // lookahead.
        EXPECT_EQ(seen, 600u - 14u);
        EXPECT_GE(tcpip->receiveCompletes(upper), 1u);
        TearDown();
        SetUp();
    }
}

// The plugin answers with an empty packet of the right size, and the driver fills it with the
// frame's data and attributes before the release callback reads them.
TEST_F(Paths, AbsorbingReceivePluginGetsTheWholeFrameInItsOwnPacket)
{
    build();
    const auto frame = frameOf(300);
    std::vector<UCHAR> absorbed;
    PNDIS_PACKET own = nullptr;
    auto& p = plugin();
    ULONG priority = 0;
    p.onReceive = [&](PathPlugin& self, PathPlugin::ReceiveArgs& a) {
        ULONG five = 5;
        EXPECT_EQ(ApiSetPacketAttribute(ApiSystemOwner(), PacketAttributePriority, *a.packet, &five, 4), StatusSuccess);
        // The new packet holds 286 zero bytes, so the frame data found in it later can only have
        // been copied in by the driver.
        own = self.makePacket(std::vector<UCHAR>(*a.dataLength));
        *a.packet = own;
        return StatusAbsorb;
    };
    p.onRelease = [&](PathPlugin& self, PNDIS_PACKET packet) {
        // Only the plugin's own packet is examined and freed; others are left to the driver.
        if (packet != own) return;
        ULONG size = 4;
        EXPECT_EQ(ApiGetPacketAttribute(self.get(), PacketAttributePriority, packet, &priority, &size), StatusSuccess);
        // The data may be spread over several buffers, so the whole chain is walked and joined.
        for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) {
            auto* bytes = static_cast<UCHAR*>(MmGetSystemAddressForMdl(b));
            absorbed.insert(absorbed.end(), bytes, bytes + b->ByteCount);
        }
        self.freePacket(packet);
    };
    nic->indicate(frame, {.cuts = {14, 100, 200}});
    EXPECT_EQ(absorbed, std::vector<UCHAR>(frame.begin() + 14, frame.end()));
    EXPECT_EQ(priority, 5u);  // the frame's attributes went with it
    EXPECT_TRUE(tcpip->received(upper).empty());
    EXPECT_EQ(nic->packetsOut(), 0u);
}

TEST_F(Paths, SwappedHeaderGoesUpAsLookaheadAndTransfersAreServedFromTheDriverPacket)
{
    // This protocol takes no packets, so the frame is offered as lookahead and the remainder has
    // to be asked for.
    build({}, {.receivePackets = false});
    std::vector<UCHAR> newHeader(14, 0xEE);
    // Bytes 12 and 13 are the Ethernet type. 0x0800 keeps the frame marked as IPv4 while the
    // addresses are visibly different.
    newHeader[12] = 0x08;
    newHeader[13] = 0x00;
    PNDIS_BUFFER swapped = nullptr;
    ASSERT_EQ(ApiAllocateBuffer(ApiSystemOwner(), 14, newHeader.data(), &swapped, ApiModeDescribe), StatusSuccess);
    plugin().onReceive = [&](PathPlugin&, PathPlugin::ReceiveArgs& a) {
        *a.header = swapped;
        return StatusPass;
    };
    const auto frame = frameOf(400);
    // Data in two buffers: the lookahead holds the first, the protocol
    // transfers the rest.
    nic->indicate(frame, {.cuts = {14, 100}});
    const auto got = tcpip->received(upper);
    ASSERT_EQ(got.size(), 1u);
    std::vector<UCHAR> expected = newHeader;
    expected.insert(expected.end(), frame.begin() + 14, frame.end());
    // The new 14-byte header is followed by the 386 original data bytes: 86 from the first data
    // buffer and 300 that had to be transferred.
    EXPECT_EQ(got[0].bytes, expected);
    EXPECT_TRUE(got[0].transferred);
    EXPECT_EQ(nic->packetsOut(), 0u);
    // The swapped header stays the test's own, so it is freed here, after the indication is over
    // and in the mode it was allocated with.
    ApiFreeBuffer(ApiSystemOwner(), swapped, ApiModeDescribe);
}

// The protocol asks for a transfer even when it could do without one, and the adapter answers
// later. The completion must find its way back to the protocol's request.
TEST_F(Paths, ForwardedTransferPendingAtTheLowerAdapterCompletesToTheProtocol)
{
    build({.transfers = Answer::Pending}, {.alwaysTransfer = true});
    const auto frame = frameOf(300);
    nic->indicate(frame, {.how = Indication::Lookahead});
    nic->settle();
    const auto got = tcpip->received(upper);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_TRUE(got[0].transferPended);
    EXPECT_EQ(tcpip->transfersOutstanding(), 0u);
}

TEST_F(Paths, NoReleaseFlagSilencesReleaseCallbacks)
{
    build();
    plugin(PluginFlagNoRelease);
    nic->indicate(frameOf(100));
    nic->indicate(frameOf(100), {.how = Indication::Lookahead});
    // Two receives prove that the plugin was called for both frames, so the empty release list
    // comes from the flag and not from a missed walk.
    EXPECT_EQ(pathLog().of(CallKind::Receive).size(), 2u);
    EXPECT_TRUE(pathLog().of(CallKind::Release).empty());
}

}  // namespace

namespace {

// ---- The ranking a packet was classified under ------------------------------------

TEST_F(Paths, ReplacedRankingLivesUntilTheLastPacketClassifiedUnderItIsDone)
{
    build();
    auto& holder = plugin();
    holder.onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    auto* ranking = static_cast<AttachmentRanking*>(PktContext(holder.lastHeld)->attachmentTable);
    // The hold is only a useful start if the packet was classified under the current ranking,
    // which the rebuild then replaces.
    ASSERT_EQ(ranking, RankCurrent());
    ASSERT_EQ(RankRebuild(), StatusSuccess);
    // Replaced, but the held packet still points at it: it is kept.
    EXPECT_NE(RankCurrent(), ranking);
    EXPECT_EQ(ranking->state, RankingReplaced);
    // The held packet is the one reference that keeps the replaced ranking alive.
    EXPECT_EQ(RankPackets(ranking), 1u);
    // With the hook gone, the holder would pass the packet if it were called again.
    holder.onSend = nullptr;
    vok_test::resumeHeld(holder.lastHeld, PacketFlagDecidedPass);
    EXPECT_EQ(tcpip->sendResults().size(), 1u);
    // The old ranking may be freed by the resume, so the pointer to it is not used any more and
    // only the current one is asked.
    EXPECT_EQ(RankPackets(RankCurrent()), 0u);  // the old one went with its last packet
}

// Rankings are replaced from a second thread while frames go both ways. Each frame must still
// arrive, and no packet may remain counted at the end.
TEST_F(Paths, AttachesRacingTrafficLeaveEveryPacketItsRanking)
{
    build();
    plugin();
    std::atomic<bool> stop{false};
    std::thread reranker([&] {
        // Attaching re-ranks: each round replaces the ranking packets point at.
        while (!stop) {
            FilterAttachment* extra = nullptr;
            // Attaches the existing plugin record a second time under cookie 99. The callbacks
            // look hooks up by cookie, so a number without a live plugin is logged and passed.
            if (FiltAttach(static_cast<FilterContext*>(DrvContext->allTrafficFilter), plugins[0]->get(), &extra,
                           99) == StatusSuccess) {
                RankRebuild();
                FiltDetach(extra);
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        tcpip->send(upper, frameOf(64 + i % 100));
        // Odd rounds indicate packets and even ones lookahead, 150 of each, with sizes running
        // from 80 to 179 bytes.
        nic->indicate(frameOf(80 + i % 100), {.how = i % 2 ? Indication::Packet : Indication::Lookahead});
    }
    stop = true;
    // Joined before the checks, so that the current ranking no longer changes while it is read,
    // and before teardown destroys the plugin the thread uses.
    reranker.join();
    EXPECT_EQ(tcpip->sendResults().size(), 300u);
    EXPECT_EQ(tcpip->received(upper).size(), 300u);
    EXPECT_EQ(RankPackets(RankCurrent()), 0u);
}

}  // namespace
