// Unbind, rebind and power cycles under traffic, as a seeded property: two
// adapters and the upper protocol exchange frames both ways through two
// plugins that pass, drop and hold them, while adapters are unbound and
// bound again, sleep and wake (with requests waiting for the wake), and the
// plugins deregister and register again now and then. Sends, transfers and
// requests of one adapter complete from its own thread, so each lifecycle
// step meets work in flight. Every protocol packet must be completed once,
// every lower packet returned once, every request answered once, and
// nothing may be left at teardown (the verifier reports a second completion
// or return at once, and what is left at the end).
//
// A failure prints the seed; VOK_SEED replays one. VOK_STRESS_CYCLES sets
// the length (`make stress` runs thousands of cycles).
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "api.h"
#include "api_status.h"
#include "../driver/plugin_fixture.h"
#include "path_plugin.h"
#include "vok_scene.h"

using vok_test::PluginRecord;
using vok_test::VokScene;
using world::Answer;
using world::Indication;

namespace {

enum class Verdict { Pass, Drop, Hold };

// One of the two plugins: registered through the service, attached to
// AllTraffic with its slot as cookie; its verdict for the next frame is set
// by the scene.
struct StressPlugin {
    std::unique_ptr<PluginRecord> record;  // null while deregistered
    Verdict send = Verdict::Pass;
    Verdict receive = Verdict::Pass;
    std::mutex lock;
    std::vector<std::pair<PNDIS_PACKET, NDIS_HANDLE>> held;  // with its binding; guarded by lock
};
StressPlugin plugins[2];

StressPlugin* slot(ULONG cookie) { return cookie < 2 ? &plugins[cookie] : nullptr; }

StatusCode VOK_STDCALL OnSend(ULONG cookie, NDIS_HANDLE* binding, FilterContext*, PULONG, PNDIS_BUFFER*,
                              PNDIS_PACKET* packet)
{
    StressPlugin* p = slot(cookie);
    if (p == nullptr) return StatusPass;
    switch (p->send) {
    case Verdict::Drop: return StatusDrop;
    case Verdict::Hold: {
        std::lock_guard guard(p->lock);
        p->held.emplace_back(*packet, *binding);
        return StatusPending;
    }
    default: return StatusPass;
    }
}

StatusCode VOK_STDCALL OnReceive(ULONG cookie, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_BUFFER*,
                                 PNDIS_PACKET*, PULONG)
{
    StressPlugin* p = slot(cookie);
    return p != nullptr && p->receive == Verdict::Drop ? StatusDrop : StatusPass;
}

class LifecycleStress : public VokScene {
protected:
    void TearDown() override
    {
        for (StressPlugin& p : plugins) {
            p.record.reset();
            p.held.clear();
        }
        VokScene::TearDown();
        platform::setOsVersion(5, 1);
    }

    void registerPlugin(int i)
    {
        auto record = std::make_unique<PluginRecord>(i == 0 ? u"stress0" : u"stress1");
        record->set(CallbackFilterSend, &OnSend);
        record->set(CallbackFilterReceive, &OnReceive);
        ASSERT_EQ(record->registerIt(), StatusSuccess);
        ASSERT_EQ(ApiAttachFilter(record->get(), ULONG(i), (FilterContext*)DrvContext->allTrafficFilter),
                  StatusSuccess);
        plugins[i].record = std::move(record);
    }
    // Deregistering completes the plugin's held sends (as dropped).
    void deregisterPlugin(int i)
    {
        {
            std::lock_guard guard(plugins[i].lock);
            plugins[i].held.clear();
        }
        EXPECT_EQ(ApiDeregisterPlugin(plugins[i].record->get()), StatusSuccess);
        plugins[i].record.reset();
    }
    // Lets every held send go on, passed or dropped; the plugins after the
    // holder pass it.
    void resumeHeld(std::mt19937& random)
    {
        for (StressPlugin& p : plugins) p.send = Verdict::Pass;
        for (StressPlugin& p : plugins) {
            std::vector<std::pair<PNDIS_PACKET, NDIS_HANDLE>> held;
            {
                std::lock_guard guard(p.lock);
                held.swap(p.held);
            }
            for (const auto& [packet, binding] : held) {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                const StatusCode status =
                    ApiResumePacket(p.record->get(), packet, random() % 4 == 0 ? StatusDrop : StatusPass);
                KeLowerIrql(old);
                EXPECT_EQ(status, StatusSuccess);
            }
        }
    }

    // The unbind of `binding` ended the sends held on it: they are no
    // longer the plugins' to resume.
    void forgetHeldOn(NDIS_HANDLE binding)
    {
        for (StressPlugin& p : plugins) {
            std::lock_guard guard(p.lock);
            std::erase_if(p.held, [binding](const auto& h) { return h.second == binding; });
        }
    }

    static int cycles()
    {
        const char* text = std::getenv("VOK_STRESS_CYCLES");
        return text != nullptr ? std::max(1, std::atoi(text)) : 500;
    }
};

TEST_F(LifecycleStress, UnbindRebindAndPowerCyclesUnderTrafficLoseAndRepeatNothing)
{
    const char* fixed = std::getenv("VOK_SEED");
    const unsigned seed = fixed != nullptr ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with VOK_SEED=" + std::to_string(seed) + ")");
    std::mt19937 random(seed);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };

    const bool newerOs = pick(2) == 0;
    platform::setOsVersion(newerOs ? 6 : 5, newerOs ? 0 : 1);
    world::Adapter* nics[2] = {
        &scene->addAdapter({.deviceName = "\\Device\\{S1}", .answers = Answer::Pending, .sends = Answer::Pending,
                            .transfers = Answer::Pending}),
        &scene->addAdapter({.deviceName = "\\Device\\{S2}"}),
    };
    auto& tcpip = scene->addUpperProtocol({.receivePackets = pick(3) != 0, .keepPackets = true, .recordFrames = false});
    start();
    scene->bind();
    std::string upper[2];
    for (int i = 0; i < 2; ++i) {
        upper[i] = scene->upperNameOf(*nics[i]);
        ASSERT_TRUE(tcpip.boundTo(upper[i]));
    }
    registerPlugin(0);
    registerPlugin(1);

    std::size_t sends = 0, requests = 0, indicatedPackets = 0;
    auto traffic = [&](int n) {
        if (!tcpip.boundTo(upper[n])) return;
        for (int k = pick(4); k > 0; --k) {
            for (StressPlugin& p : plugins) {
                const int v = pick(8);
                p.send = v == 0 ? Verdict::Drop : v == 1 ? Verdict::Hold : Verdict::Pass;
            }
            tcpip.send(upper[n], vok_test::frameOf(60 + pick(200), UCHAR(k)), {14});
            ++sends;
        }
        for (int k = pick(4); k > 0; --k) {
            for (StressPlugin& p : plugins) p.receive = pick(6) == 0 ? Verdict::Drop : Verdict::Pass;
            const Indication how = Indication(pick(3));
            indicatedPackets += how != Indication::Lookahead;
            nics[n]->indicate(vok_test::frameOf(60 + pick(300), UCHAR(k)),
                              {.how = how, .lookahead = ULONG(pick(2) * 30)});
        }
        if (pick(3) == 0) tcpip.returnPackets();
    };
    auto rebind = [&] {
        EXPECT_TRUE(platform::ndis::reconfigure("VOK"));
        platform::ndis::bindAll();
    };

    const int total = cycles();
    for (int cycle = 0; cycle < total && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int n = pick(2);
        traffic(0);
        traffic(1);
        if (pick(4) == 0 && tcpip.boundTo(upper[n])) {
            EXPECT_EQ(tcpip.query(upper[n], OID_GEN_LINK_SPEED, 4).status, NDIS_STATUS_SUCCESS);
            ++requests;
        }
        if (pick(2) == 0) resumeHeld(random);
        switch (pick(5)) {
        case 0: {  // unbind and bind again, with traffic in flight and sends held
            Binding* unbound = bindingFor(nics[n]->name());
            platform::ndis::unbind("VOK", nics[n]->name());
            forgetHeldOn(unbound);
            traffic(1 - n);
            rebind();
            break;
        }
        case 1: {  // sleep and wake; a request waits for the wake, or fails at an unbind
            resumeHeld(random);
            EXPECT_EQ(platform::ndis::setPower(nics[n]->name(), NdisDeviceStateD3), 1u);
            std::future<world::RequestResult> waiting;
            if (pick(2) == 0) {
                waiting = std::async(std::launch::async, [&, n] { return tcpip.query(upper[n], OID_GEN_LINK_SPEED, 4); });
                ++requests;
            }
            traffic(n);  // sends fail while the lower adapter sleeps
            traffic(1 - n);
            const bool unbindAsleep = pick(3) == 0;
            if (waiting.valid()) {
                // The request must be held before the wake or unbind decides its fate.
                Binding* b = bindingFor(nics[n]->name());
                for (int look = 0; look < 5000 && b != nullptr && b->requestDeferred == 0; ++look)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (unbindAsleep) {
                platform::ndis::unbind("VOK", nics[n]->name());
                if (waiting.valid()) {
                    EXPECT_EQ(waiting.get().status, NDIS_STATUS_FAILURE);
                }
                rebind();
            } else {
                EXPECT_EQ(platform::ndis::setPower(nics[n]->name(), NdisDeviceStateD0), 1u);
                if (waiting.valid()) {
                    EXPECT_EQ(waiting.get().status, NDIS_STATUS_SUCCESS);
                }
            }
            break;
        }
        case 2: {  // a plugin leaves or comes back
            const int i = pick(2);
            if (plugins[i].record != nullptr)
                deregisterPlugin(i);
            else
                registerPlugin(i);
            break;
        }
        default:
            break;
        }
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(tcpip.boundTo(upper[i])) << "adapter " << i << " bound again";
    }

    // Everything in flight ends: held sends go on, adapters finish, the
    // protocol gives back what it keeps.
    resumeHeld(random);
    for (world::Adapter* nic : nics) nic->settle();
    ASSERT_TRUE(tcpip.waitForSends());
    tcpip.returnPackets();
    platform::ndis::waitForIdle();
    EXPECT_EQ(tcpip.sendResults().size(), sends) << "every protocol packet completed once";
    EXPECT_EQ(tcpip.sendsOutstanding(), 0u);
    EXPECT_EQ(tcpip.transfersOutstanding(), 0u);
    EXPECT_LE(tcpip.asyncCompletions(), requests);
    std::size_t returned = 0;
    for (world::Adapter* nic : nics) {
        EXPECT_EQ(nic->packetsOut(), 0u);
        returned += nic->packetsReturned();
    }
    EXPECT_EQ(returned, indicatedPackets) << "every lower packet returned once";
    for (int i = 0; i < 2; ++i)
        if (plugins[i].record != nullptr) deregisterPlugin(i);
    // The teardown's verifier check: nothing left, nothing completed twice.
}

}  // namespace
