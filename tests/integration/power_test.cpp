// Power and reconfigure events of the lower adapters: plugins are told of
// sleep and wake, requests from above wait while the lower adapter sleeps
// and are answered after it wakes, in order.
#include <chrono>
#include <future>
#include <thread>

#include "vok_scene.h"

using vok_test::VokScene;
using vok_test::WatchingPlugin;

namespace {

class Power : public VokScene {
protected:
    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    Binding* binding = nullptr;
    std::string upper;

    void SetUp() override
    {
        VokScene::SetUp();
        start();
        nic = &scene->addAdapter({.deviceName = "\\Device\\{P1}"});
        tcpip = &scene->addUpperProtocol();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        binding = bindingFor(nic->name());
        ASSERT_NE(binding, nullptr);
        nic->clearRequests();
    }
    void power(NDIS_DEVICE_POWER_STATE state)
    {
        EXPECT_EQ(platform::ndis::setPower(nic->name(), state), 1u) << "VOK is the one protocol bound";
    }
    // Waits until the virtual adapter holds a request for the wake.
    bool holding()
    {
        for (int i = 0; i < 2000; ++i) {
            WinLockAcquire(&binding->lock);
            const bool held = binding->requestDeferred != 0;
            WinLockRelease(&binding->lock);
            if (held) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::vector<NDIS_OID> oidsSeen() const
    {
        std::vector<NDIS_OID> out;
        for (const auto& r : nic->requests()) out.push_back(r.oid);
        return out;
    }
};

TEST_F(Power, PluginsHearOfSleepAndWakeOnce)
{
    WatchingPlugin plugin;
    power(NdisDeviceStateD3);
    EXPECT_EQ(binding->lowerAsleep, 1);
    EXPECT_EQ(binding->lowerPowerState, ULONG(NdisDeviceStateD3));
    power(NdisDeviceStateD2);  // deeper or shallower, still asleep: no news
    EXPECT_EQ(plugin.calls(NotifyLowPower).size(), 1u);
    EXPECT_TRUE(plugin.calls(NotifyFullPower).empty());
    power(NdisDeviceStateD0);
    EXPECT_EQ(binding->lowerAsleep, 0);
    EXPECT_EQ(plugin.calls(NotifyFullPower).size(), 1u);
    power(NdisDeviceStateD0);
    EXPECT_EQ(plugin.calls(NotifyFullPower).size(), 1u) << "already awake";
}

TEST_F(Power, RequestsWaitForTheWakeAndGoDownInOrder)
{
    power(NdisDeviceStateD3);
    auto first = std::async(std::launch::async, [&] { return tcpip->query(upper, OID_GEN_LINK_SPEED, 4); });
    ASSERT_TRUE(holding());
    // NDIS keeps the next request until the held one is answered.
    auto second =
        std::async(std::launch::async, [&] { return tcpip->query(upper, OID_GEN_MAXIMUM_FRAME_SIZE, 4); });
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    nic->settle();
    EXPECT_TRUE(oidsSeen().empty()) << "nothing reaches a sleeping adapter";

    power(NdisDeviceStateD0);
    const world::RequestResult a = first.get(), b = second.get();
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(a.pended);
    EXPECT_EQ(a.data.size(), 4u);
    EXPECT_EQ(b.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(oidsSeen(), (std::vector<NDIS_OID>{OID_GEN_LINK_SPEED, OID_GEN_MAXIMUM_FRAME_SIZE}));
    EXPECT_EQ(binding->requestInProgress, 0);
}

// Below 6.0 an unbind while the lower adapter sleeps closes it and keeps
// the virtual adapter, with the protocol above still bound, for the next bind.
TEST_F(Power, AStandbyUnbindKeepsTheVirtualAdapterUntilTheNextBind)
{
    power(NdisDeviceStateD3);
    ASSERT_TRUE(platform::ndis::unbind("VOK", nic->name()));
    ASSERT_EQ(bindingFor(nic->name()), binding) << "kept for the next bind";
    EXPECT_EQ(binding->bindingHandle, nullptr);
    EXPECT_NE(binding->miniportHandle, nullptr);
    EXPECT_TRUE(tcpip->boundTo(upper));

    // The next bind takes the kept virtual adapter down and makes a new one.
    EXPECT_TRUE(platform::ndis::reconfigure("VOK"));
    EXPECT_GE(platform::ndis::bindAll(), 1u);
    EXPECT_EQ(bindStatus(nic->name()), NDIS_STATUS_SUCCESS);
    Binding* again = bindingFor(nic->name());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->bindingHandle, nullptr);
    EXPECT_TRUE(tcpip->boundTo(upper));
    EXPECT_EQ(tcpip->query(upper, OID_GEN_LINK_SPEED, 4).status, NDIS_STATUS_SUCCESS);
}

// A virtual adapter kept across standby that no bind took back is halted
// at unload (the teardown's leftovers would show it otherwise).
TEST_F(Power, UnloadHaltsAVirtualAdapterKeptAcrossStandby)
{
    power(NdisDeviceStateD3);
    ASSERT_TRUE(platform::ndis::unbind("VOK", nic->name()));
    ASSERT_NE(bindingFor(nic->name()), nullptr);
    scene->unbindAll();
    EXPECT_EQ(scene->unloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(scene->driver(), nullptr);
}

// On systems from 6.0 on an unbind takes the virtual adapter down even
// while the lower adapter sleeps.
class PowerNewerOs : public Power {
protected:
    void SetUp() override
    {
        platform::setOsVersion(6, 0);
        Power::SetUp();
    }
    void TearDown() override
    {
        Power::TearDown();
        platform::setOsVersion(5, 1);
    }
};

TEST_F(PowerNewerOs, ARequestHeldAtUnbindFails)
{
    power(NdisDeviceStateD3);
    auto held = std::async(std::launch::async, [&] { return tcpip->query(upper, OID_GEN_LINK_SPEED, 4); });
    ASSERT_TRUE(holding());
    scene->unbindAll();
    EXPECT_EQ(held.get().status, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(oidsSeen().empty());
}

TEST_F(Power, ReconfigureOffersTheAdaptersAgain)
{
    auto& late = scene->addAdapter({.deviceName = "\\Device\\{P2}", .failOpen = NDIS_STATUS_RESOURCES});
    scene->bind();
    platform::ndis::setOpenBehaviour(late.name(), {});
    EXPECT_EQ(platform::ndis::bindAll(), 0u) << "offered once already";
    EXPECT_TRUE(platform::ndis::reconfigure("VOK"));
    EXPECT_GE(platform::ndis::bindAll(), 1u);
    EXPECT_EQ(bindStatus(late.name()), NDIS_STATUS_SUCCESS);
}

}  // namespace
