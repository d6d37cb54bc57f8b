// NDIS binding through a world scene: a tiny intermediate driver between
// emulated adapters and the emulated upper protocol.
#include "tiny_im.h"

#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <cstring>
#include <future>
#include <thread>

using platform::verifier::ExpectViolations;
using world::Answer;

namespace {

ULONG ulongOf(const std::vector<UCHAR>& data)
{
    ULONG v = 0;
    if (data.size() >= 4) std::memcpy(&v, data.data(), 4);
    return v;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::registry::reset();
        platform::ndis::resetBehaviour();
        platform::ndis::clearRecords();
        tim::resetSeen();
    }
    void TearDown() override
    {
        scene.teardown();
        EXPECT_EQ(scene.leftovers(), std::vector<std::string>{});
        platform::registry::reset();
    }
    world::Scene scene;
};

TEST_F(Binding, BindHandlerRunsPerAdapterWithItsConfigurationPath)
{
    auto& a = scene.addAdapter({.deviceName = "\\Device\\{NIC-A}"});
    auto& b = scene.addAdapter({.deviceName = "\\Device\\{NIC-B}"}, "\\Device\\{UPPER-B}");
    auto& tcpip = scene.addUpperProtocol();
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(scene.bind(), 4u);  // two lower binds, two upper binds

    EXPECT_EQ(tim::seen().bindDevices, (std::vector<std::string>{a.name(), b.name()}));
    EXPECT_EQ(tim::seen().bindSections[0],
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\{NIC-A}\\Parameters\\TIM");
    EXPECT_EQ(tim::seen().upperBindings[1], "\\Device\\{UPPER-B}");
    EXPECT_EQ(tim::seen().initializes, 2);
    ASSERT_TRUE(tcpip.boundTo(scene.upperNameOf(a)));
    ASSERT_TRUE(tcpip.boundTo("\\Device\\{UPPER-B}"));
    EXPECT_EQ(tcpip.binds()[0].configurationPath,
              platform::ndis::protocolConfigurationPath(scene.upperNameOf(a), "TCPIP"));
    int virtuals = 0;
    for (const auto& info : platform::ndis::adapters()) {
        if (!info.isVirtual) continue;
        ++virtuals;
        EXPECT_EQ(info.state, platform::ndis::AdapterState::Running);
        EXPECT_EQ(info.attributeFlags, 0x73u);
        EXPECT_EQ(info.medium, NdisMedium802_3);
    }
    EXPECT_EQ(virtuals, 2);
    // A second round offers nothing new.
    EXPECT_EQ(scene.bind(), 0u);

    scene.unbindAll();
    EXPECT_EQ(tim::seen().halts, 2);
    EXPECT_TRUE(platform::ndis::opens().empty());
    EXPECT_TRUE(tcpip.boundAdapters().empty());
}

// Every medium the intermediate driver offers, presented unchanged above.
TEST_F(Binding, EveryMediumBindsThroughTheVirtualAdapter)
{
    const NDIS_MEDIUM mediaList[] = {NdisMedium802_3,       NdisMediumDix, NdisMedium802_5,      NdisMediumFddi,
                                     NdisMediumArcnet878_2, NdisMediumWan, NdisMediumWirelessWan};
    std::vector<NDIS_MEDIUM> all(std::begin(mediaList), std::end(mediaList));
    std::vector<world::Adapter*> adapters;
    for (NDIS_MEDIUM m : mediaList) adapters.push_back(&scene.addAdapter({.medium = m}));
    auto& tcpip = scene.addUpperProtocol({.media = all});
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    for (world::Adapter* a : adapters) {
        SCOPED_TRACE(world::mediumName(a->config().medium));
        EXPECT_EQ(tcpip.mediumOf(scene.upperNameOf(*a)), a->config().medium);
        // The lower adapter's maximum total size reaches the protocol through the driver.
        auto r = tcpip.query(scene.upperNameOf(*a), OID_GEN_MAXIMUM_TOTAL_SIZE, 4);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(ulongOf(r.data), a->config().maxTotalSize);
    }
}

// Device names ignore case, and an adapter and a virtual adapter may not
// share one: the scene refuses the second name before NDIS sees it.
TEST_F(Binding, TakenNamesAreRefused)
{
    scene.addAdapter({.deviceName = "\\Device\\VIRTUAL_A"});
    EXPECT_THROW(scene.addAdapter({.deviceName = "\\Device\\virtual_a"}), std::runtime_error);
    // Its default virtual adapter, \Device\VIRTUAL_A, is the first adapter.
    EXPECT_THROW(scene.addAdapter({.deviceName = "\\Device\\A"}), std::runtime_error);
    EXPECT_THROW(scene.addAdapter({.deviceName = "\\Device\\B"}, "\\Device\\B"), std::runtime_error);
    EXPECT_THROW(scene.addAdapter({.deviceName = "\\Device\\C"}, "\\Device\\virtual_virtual_a"), std::runtime_error);
    scene.addAdapter({.deviceName = "\\Device\\D"});
    EXPECT_EQ(scene.adapters().size(), 2u);
}

TEST_F(Binding, PendingOpensAndClosesAreWaitedFor)
{
    auto& a = scene.addAdapter({.pendOpen = true, .pendClose = true});
    platform::ndis::setOpenBehaviour("\\Device\\VIRTUAL_" + a.name().substr(8), {true, true});
    // The upper protocol also pends its binds and completes them from another thread.
    auto& tcpip = scene.addUpperProtocol({.pendBinds = true});
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    ASSERT_TRUE(tcpip.boundTo(scene.upperNameOf(a)));
    EXPECT_TRUE(tcpip.binds()[0].openPended);
    for (const auto& r : platform::ndis::bindRecords()) EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.adapter;
    scene.unbindAll();
    EXPECT_TRUE(platform::ndis::opens().empty());
}

TEST_F(Binding, FailedOpenFailsTheBind)
{
    scene.addAdapter({.failOpen = NDIS_STATUS_OPEN_FAILED});
    scene.addAdapter({.pendOpen = true, .failOpen = NDIS_STATUS_OPEN_FAILED});
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    const auto records = platform::ndis::bindRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.status, NDIS_STATUS_OPEN_FAILED);
    EXPECT_TRUE(platform::ndis::opens().empty());
}

TEST_F(Binding, MediumSelectionAndUnsupportedMedia)
{
    auto& a = scene.addAdapter({});
    auto& fddiOnly = scene.addUpperProtocol({.name = "FDDIONLY", .media = {NdisMediumFddi}});
    auto& late = scene.addUpperProtocol({.name = "LATE", .media = {NdisMediumFddi, NdisMediumWan, NdisMedium802_3}});
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    ASSERT_EQ(fddiOnly.binds().size(), 1u);
    EXPECT_EQ(fddiOnly.binds()[0].openStatus, NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_FALSE(fddiOnly.boundTo(scene.upperNameOf(a)));
    ASSERT_TRUE(late.boundTo(scene.upperNameOf(a)));
    EXPECT_EQ(late.binds()[0].selectedMediumIndex, 2u);
}

TEST_F(Binding, VirtualAdapterThatRefusesTheOfferedMediaLeavesNoAdapter)
{
    auto& a = scene.addAdapter({});
    platform::ndis::setInstanceMedia(scene.upperNameOf(a), {NdisMediumFddi});
    auto& tcpip = scene.addUpperProtocol();
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    const auto instances = platform::ndis::instanceRecords();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(instances[0].openErrorStatus, NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_EQ(tim::seen().offered, std::vector<NDIS_MEDIUM>{NdisMediumFddi});
    EXPECT_TRUE(tcpip.boundAdapters().empty());
    EXPECT_EQ(platform::ndis::opens().size(), 1u);  // the driver's open of the lower adapter
}

TEST_F(Binding, FailedInstanceIsReportedToTheBind)
{
    scene.addAdapter({});
    platform::ndis::failNextInstance(NDIS_STATUS_RESOURCES);
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    ASSERT_EQ(platform::ndis::bindRecords().size(), 1u);
    EXPECT_EQ(platform::ndis::bindRecords()[0].status, NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(platform::ndis::opens().empty());
}

TEST_F(Binding, DeferredInstanceIsBoundAboveOnceInitialised)
{
    auto& a = scene.addAdapter({});
    auto& tcpip = scene.addUpperProtocol();
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    platform::ndis::deferInstanceInitialization(true);
    scene.bind();
    EXPECT_EQ(tim::seen().initializes, 0);
    EXPECT_FALSE(tcpip.boundTo(scene.upperNameOf(a)));
    platform::ndis::startDeferredInstances();
    EXPECT_EQ(tim::seen().initializes, 1);
    EXPECT_EQ(scene.bind(), 1u);
    EXPECT_TRUE(tcpip.boundTo(scene.upperNameOf(a)));
}

// Requests through the driver, answered at once or pending by the adapter.
TEST_F(Binding, RequestsSynchronousAndPendingBothWays)
{
    struct Case {
        Answer mode;
        bool pends;
    } cases[] = {{Answer::Immediate, false}, {Answer::Pending, true}};
    auto& a = scene.addAdapter({});
    auto& tcpip = scene.addUpperProtocol();
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    const std::string upper = scene.upperNameOf(a);
    for (const Case& c : cases) {
        a.setAnswers(c.mode);
        auto q = tcpip.query(upper, OID_GEN_MAXIMUM_FRAME_SIZE, 4);
        EXPECT_EQ(q.pended, c.pends);
        EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(ulongOf(q.data), 1500u);
        EXPECT_EQ(q.bytesDone, 4u);
        auto s = tcpip.set(upper, OID_GEN_CURRENT_LOOKAHEAD, {0x80, 0, 0, 0});
        EXPECT_EQ(s.pended, c.pends);
        EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(s.bytesDone, 4u);
        EXPECT_EQ(ulongOf(tcpip.query(upper, OID_GEN_CURRENT_LOOKAHEAD, 4).data), 0x80u);
        // Short buffers tell how much is needed.
        auto shortQuery = tcpip.query(upper, OID_802_3_CURRENT_ADDRESS, 2);
        EXPECT_EQ(shortQuery.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(shortQuery.bytesNeeded, 6u);
    }
    EXPECT_EQ(tcpip.asyncCompletions(), 4u);
    const auto seen = a.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().pended);
}

// The adapter holds one request; a second waits in NDIS's queue and is
// started when the first completes.
TEST_F(Binding, RequestsReachTheMiniportOneAtATime)
{
    auto& a = scene.addAdapter({});
    auto& tcpip = scene.addUpperProtocol();
    scene.bind();  // no intermediate driver: the protocol binds the adapter itself
    ASSERT_TRUE(tcpip.boundTo(a.name()));
    a.setAnswerMode(OID_GEN_LINK_SPEED, Answer::Held);
    auto first = std::async(std::launch::async, [&] { return tcpip.query(a.name(), OID_GEN_LINK_SPEED, 4); });
    while (!a.holding()) std::this_thread::yield();
    // Another binding's request while the first is held.
    auto& other = scene.addUpperProtocol({.name = "OTHER"});
    scene.bind();
    ASSERT_TRUE(other.boundTo(a.name()));
    auto second = std::async(std::launch::async, [&] { return other.query(a.name(), OID_GEN_MAXIMUM_FRAME_SIZE, 4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(a.requests().size(), 1u);  // the second has not reached the miniport
    ASSERT_TRUE(a.releaseHeld());
    const auto r1 = first.get();
    const auto r2 = second.get();
    EXPECT_TRUE(r1.pended);
    EXPECT_EQ(ulongOf(r1.data), a.config().linkSpeed);
    EXPECT_TRUE(r2.pended);  // it waited in the queue
    EXPECT_EQ(ulongOf(r2.data), 1500u);
}

TEST_F(Binding, StatusIndicationsReachEveryProtocolAbove)
{
    auto& a = scene.addAdapter({.medium = NdisMediumWan, .deviceName = "\\DEVICE\\NDISWANIP"});
    auto& tcpip = scene.addUpperProtocol({.media = {NdisMediumWan}});
    ASSERT_EQ(scene.loadDriver("TIM", tim::DriverEntry), STATUS_SUCCESS);
    scene.bind();
    const std::string upper = scene.upperNameOf(a);
    ASSERT_TRUE(tcpip.boundTo(upper));
    a.mediaDisconnect();
    a.mediaConnect();
    a.resetStart();
    a.resetEnd();
    world::Adapter::LineUp up;
    up.maximumTotalSize = 1400;
    up.protocolBuffer = {1, 2, 3, 4};
    a.wanLineUp(up);
    a.wanLineDown({1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12});
    const auto seen = tcpip.statuses(upper);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].status, NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_EQ(seen[1].status, NDIS_STATUS_MEDIA_CONNECT);
    EXPECT_EQ(seen[2].status, NDIS_STATUS_RESET_START);
    EXPECT_EQ(seen[3].status, NDIS_STATUS_RESET_END);
    EXPECT_EQ(seen[4].status, NDIS_STATUS_WAN_LINE_UP);
    ASSERT_EQ(seen[4].buffer.size(), sizeof(NDIS_WAN_LINE_UP));
    EXPECT_EQ(ulongOf({seen[4].buffer.begin() + 4, seen[4].buffer.end()}), 1400u);
    EXPECT_EQ(seen[5].status, NDIS_STATUS_WAN_LINE_DOWN);
    EXPECT_EQ(seen[5].buffer[6], 7);
    EXPECT_EQ(tcpip.statusCompletes(upper), 6u);
}

TEST_F(Binding, AdaptersAnswerWhatTheirMediumHas)
{
    auto& wan = scene.addAdapter({.medium = NdisMediumWan});
    auto& tr = scene.addAdapter({.medium = NdisMedium802_5, .mac = {0x10, 0, 0, 0, 0, 0x20}});
    auto& wireless = scene.addAdapter({.medium = NdisMediumWirelessWan, .taskOffload = true});
    auto& tcpip =
        scene.addUpperProtocol({.media = {NdisMediumWan, NdisMedium802_5, NdisMediumWirelessWan}});
    scene.bind();
    auto info = tcpip.query(wan.name(), OID_WAN_GET_INFO, sizeof(NDIS_WAN_INFO));
    ASSERT_EQ(info.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(info.data.size(), 40u);
    EXPECT_EQ(ulongOf(info.data), 1500u);
    EXPECT_EQ(tcpip.query(tr.name(), OID_WAN_GET_INFO, 40).status, NDIS_STATUS_NOT_SUPPORTED);
    auto address = tcpip.query(tr.name(), OID_802_5_CURRENT_ADDRESS, 6);
    ASSERT_EQ(address.data.size(), 6u);
    EXPECT_EQ(address.data[5], 0x20);
    EXPECT_EQ(tcpip.query(tr.name(), OID_802_3_CURRENT_ADDRESS, 6).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(tcpip.query(wireless.name(), OID_802_3_CURRENT_ADDRESS, 6).status, NDIS_STATUS_SUCCESS);
    auto pnp = tcpip.query(wireless.name(), OID_PNP_CAPABILITIES, sizeof(NDIS_PNP_CAPABILITIES));
    EXPECT_EQ(pnp.data.size(), 16u);
    auto offload = tcpip.query(wireless.name(), OID_TCP_TASK_OFFLOAD, sizeof(NDIS_TASK_OFFLOAD_HEADER));
    ASSERT_EQ(offload.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ulongOf(offload.data), 1u);
    EXPECT_EQ(tcpip.query(wan.name(), OID_TCP_TASK_OFFLOAD, 28).status, NDIS_STATUS_NOT_SUPPORTED);
    wan.setAnswer(OID_GEN_MAXIMUM_FRAME_SIZE, NDIS_STATUS_SUCCESS, {0xdc, 0x05, 0, 0});
    EXPECT_EQ(ulongOf(tcpip.query(wan.name(), OID_GEN_MAXIMUM_FRAME_SIZE, 4).data), 1500u);
    std::vector<UCHAR> addresses(6 + 4 + 16);
    EXPECT_EQ(tcpip.set(wan.name(), OID_GEN_NETWORK_LAYER_ADDRESSES, addresses).status, NDIS_STATUS_SUCCESS);
}

// ---- The verifier's view -------------------------------------------------------------

TEST_F(Binding, MisusedHandlesAreReported)
{
    auto& a = scene.addAdapter({});
    {
        ExpectViolations expect;
        NdisMQueryInformationComplete(a.handle(), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(expect.sawRoutine("NdisMQueryInformationComplete"));
        NDIS_STATUS status;
        int notAnOpen;
        NdisCloseAdapter(&status, &notAnOpen);
        EXPECT_TRUE(expect.sawRoutine("NdisCloseAdapter"));
        NdisCompleteUnbindAdapter(&notAnOpen, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(expect.sawRoutine("NdisCompleteUnbindAdapter"));
    }
}

}  // namespace
