// The bind records under traffic from several threads at once: sends and
// indications hold only their thread's share of the bind lock, so these
// tests pin down what a close must still wait for, what it must still
// report, and that counts changed on one thread and summed on another add up.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "frames.h"

using platform::ndis::OpenState;
using platform::verifier::ExpectViolations;
using namespace std::chrono_literals;
using vok_test::frameOf;

namespace {

// A gate a handler waits at: entered() tells the test the handler is inside,
// open() lets it go on.
class Gate {
public:
    void wait()
    {
        entered_.set_value();
        opened_.wait();
    }
    bool entered(std::chrono::milliseconds within)
    {
        return entered_.get_future().wait_for(within) == std::future_status::ready;
    }
    void open()
    {
        if (!opened.exchange(true)) release_.set_value();
    }

    // Opens the gate when a test ends early, before the threads waiting at
    // it are joined.
    struct OpenAtExit {
        Gate& gate;
        ~OpenAtExit() { gate.open(); }
    };

private:
    std::atomic<bool> opened{false};
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> opened_ = release_.get_future().share();
};

class BindConcurrency : public ::testing::Test {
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
    std::vector<platform::ndis::OpenInfo> opensOf(const std::string& adapter)
    {
        std::vector<platform::ndis::OpenInfo> out;
        for (const auto& o : platform::ndis::opens())
            if (o.adapter == adapter) out.push_back(o);
        return out;
    }
    // Waits (a while) for the binding to the adapter to show closing.
    bool closingSeen(const std::string& adapter)
    {
        for (int i = 0; i < 2000; ++i) {
            const auto o = opensOf(adapter);
            if (o.empty()) return false;
            if (o[0].state == OpenState::Closing) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    world::Scene scene;
};

// A send is at the miniport on one thread when the protocol's binding is
// closed on another: the close is not done (the binding shows closing) until
// the send is back from the miniport.
TEST_F(BindConcurrency, CloseWaitsForASendBegunOnAnotherThread)
{
    auto& nic = scene.addAdapter({});
    auto& tcpip = scene.addUpperProtocol({});
    ASSERT_EQ(scene.bind(), 1u);
    Gate gate;
    nic.addSendSink([&](std::span<const UCHAR>) { gate.wait(); });
    auto send = std::async(std::launch::async, [&] { return tcpip.send(nic.name(), frameOf(64)); });
    ASSERT_TRUE(gate.entered(10s));
    auto close = std::async(std::launch::async, [&] { return platform::ndis::unbind("TCPIP", nic.name()); });
    Gate::OpenAtExit opener{gate};
    ASSERT_TRUE(closingSeen(nic.name()));
    EXPECT_EQ(close.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(opensOf(nic.name()).size(), 1u);
    gate.open();
    EXPECT_EQ(send.get(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(close.get());
    EXPECT_TRUE(opensOf(nic.name()).empty());
    EXPECT_FALSE(tcpip.boundTo(nic.name()));
}

// The same for an indication: a protocol's receive handler runs on one
// thread while its binding is closed on another.
TEST_F(BindConcurrency, CloseWaitsForAnIndicationBegunOnAnotherThread)
{
    scene.teardown();  // each case builds a scene of its own
    for (const bool asPackets : {true, false}) {
        SCOPED_TRACE(asPackets);
        world::Scene local;
        auto& nic = local.addAdapter({});
        auto& tcpip = local.addUpperProtocol({.receivePackets = asPackets});
        ASSERT_EQ(local.bind(), 1u);
        Gate gate;
        tcpip.addReceiveSink([&](const std::string&, std::span<const UCHAR>) { gate.wait(); });
        auto indicate = std::async(std::launch::async, [&] { return nic.indicate(frameOf(64)); });
        ASSERT_TRUE(gate.entered(10s));
        auto close = std::async(std::launch::async, [&] { return platform::ndis::unbind("TCPIP", nic.name()); });
        Gate::OpenAtExit opener{gate};
        ASSERT_TRUE(closingSeen(nic.name()));
        EXPECT_EQ(close.wait_for(50ms), std::future_status::timeout);
        gate.open();
        EXPECT_TRUE(indicate.get());
        ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(close.get());
        EXPECT_TRUE(opensOf(nic.name()).empty());
        local.teardown();
        EXPECT_EQ(local.leftovers(), std::vector<std::string>{});
    }
}

// A send the miniport pends, completed on another thread after the close
// began: the close completes with that completion, not before.
TEST_F(BindConcurrency, PendedCloseFinishesWithTheLastCompletion)
{
    auto& nic = scene.addAdapter({.sends = world::Answer::Held});
    auto& tcpip = scene.addUpperProtocol({});
    ASSERT_EQ(scene.bind(), 1u);
    EXPECT_EQ(tcpip.send(nic.name(), frameOf(64)), NDIS_STATUS_PENDING);
    EXPECT_EQ(tcpip.send(nic.name(), frameOf(80)), NDIS_STATUS_PENDING);
    auto close = std::async(std::launch::async, [&] { return platform::ndis::unbind("TCPIP", nic.name()); });
    ASSERT_TRUE(closingSeen(nic.name()));
    EXPECT_EQ(close.wait_for(50ms), std::future_status::timeout);
    // Completed from a thread of its own, as a miniport's interrupt would.
    std::thread([&] { EXPECT_EQ(nic.completeHeldSends(), 2u); }).join();
    ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(close.get());
    EXPECT_TRUE(opensOf(nic.name()).empty());
    EXPECT_EQ(tcpip.sendResults().size(), 2u);
}

// A packet array the miniport completes at once is told to the protocol
// while it still counts among the binding's sends: a close begun after it
// still waits for the send the miniport holds.
TEST_F(BindConcurrency, APacketArrayCompletedAtOnceLeavesTheHeldSendCounted)
{
    auto& nic = scene.addAdapter({.sends = world::Answer::Held});
    auto& tcpip = scene.addUpperProtocol({.sendPackets = true});
    ASSERT_EQ(scene.bind(), 1u);
    EXPECT_EQ(tcpip.send(nic.name(), frameOf(64)), NDIS_STATUS_PENDING);
    nic.setSends(world::Answer::Immediate);
    tcpip.send(nic.name(), frameOf(80));
    EXPECT_EQ(tcpip.sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
    auto close = std::async(std::launch::async, [&] { return platform::ndis::unbind("TCPIP", nic.name()); });
    ASSERT_TRUE(closingSeen(nic.name()));
    EXPECT_EQ(close.wait_for(50ms), std::future_status::timeout);
    std::thread([&] { EXPECT_EQ(nic.completeHeldSends(), 1u); }).join();
    ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(close.get());
    EXPECT_EQ(tcpip.sendResults().size(), 2u);
}

// Once a binding is closed its handle is reported on every per-packet call,
// and so is a handle that never was one; neither is followed.
TEST_F(BindConcurrency, ClosedAndForeignHandlesAreReportedOnThePacketCalls)
{
    auto& nic = scene.addAdapter({});
    scene.addUpperProtocol({});
    ASSERT_EQ(scene.bind(), 1u);
    const NDIS_HANDLE closed = opensOf(nic.name()).at(0).handle;
    ASSERT_TRUE(platform::ndis::unbind("TCPIP", nic.name()));
    int foreign = 0;
    NDIS_PACKET packet{};
    PNDIS_PACKET packets[1] = {&packet};
    for (NDIS_HANDLE handle : {closed, static_cast<NDIS_HANDLE>(&foreign)}) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        struct Call {
            const char* routine;
            std::function<void()> call;
        };
        const Call calls[] = {
            {"NdisSend", [&] { NDIS_STATUS s; NdisSend(&s, handle, &packet); }},
            {"NdisSendPackets", [&] { NdisSendPackets(handle, packets, 1); }},
            {"NdisTransferData",
             [&] {
                 NDIS_STATUS s;
                 UINT n;
                 NdisTransferData(&s, handle, nullptr, 0, 10, &packet, &n);
             }},
            {"NdisMSendComplete", [&] { NdisMSendComplete(handle, &packet, NDIS_STATUS_SUCCESS); }},
            {"NdisMIndicateReceivePacket", [&] { NdisMIndicateReceivePacket(handle, packets, 1); }},
            {"NdisMEthIndicateReceiveComplete", [&] { NdisMEthIndicateReceiveComplete(handle); }},
        };
        for (const Call& c : calls) {
            SCOPED_TRACE(c.routine);
            ExpectViolations expect;
            c.call();
            EXPECT_TRUE(expect.sawRoutine(c.routine));
        }
        KeLowerIrql(old);
    }
    EXPECT_EQ(packet.WrapperReserved[0], 0u);  // never marked as sent
}

// Several threads send on bindings of their own while another keeps taking
// the whole lock (requests and status indications): every packet reaches
// its wire once, and the counts a close waits for come back to nothing, so
// every binding closes at once at the end.
TEST_F(BindConcurrency, SendsOnManyThreadsAndRequestsBetweenThemAddUp)
{
    constexpr int kThreads = 4;
    constexpr int kSends = 20000;
    std::vector<world::Adapter*> nics;
    for (int i = 0; i < kThreads; ++i) nics.push_back(&scene.addAdapter({.recordWire = false}));
    auto& tcpip = scene.addUpperProtocol({});
    ASSERT_EQ(scene.bind(), std::size_t(kThreads));
    std::vector<std::atomic<int>> sent(kThreads);
    for (int i = 0; i < kThreads; ++i)
        nics[i]->addSendSink([&sent, i](std::span<const UCHAR>) { sent[i].fetch_add(1, std::memory_order_relaxed); });
    std::atomic<bool> stop{false};
    std::thread control([&] {
        while (!stop.load()) {
            tcpip.query(nics[0]->name(), OID_GEN_MAXIMUM_FRAME_SIZE, 4);
            nics[1]->indicateStatus(NDIS_STATUS_MEDIA_CONNECT);
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (int i = 0; i < kThreads; ++i) {
        senders.emplace_back([&, i] {
            const auto frame = frameOf(64);
            for (int n = 0; n < kSends; ++n)
                if (tcpip.send(nics[i]->name(), frame) != NDIS_STATUS_SUCCESS) failed.fetch_add(1);
        });
    }
    for (std::thread& t : senders) t.join();
    stop = true;
    control.join();
    EXPECT_EQ(failed.load(), 0);
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(sent[i].load(), kSends);
    for (const auto& o : platform::verifier::outstandingObjects()) EXPECT_NE(o.kind, "sent packet");
    for (world::Adapter* nic : nics) {
        auto close = std::async(std::launch::async, [&] { return platform::ndis::unbind("TCPIP", nic->name()); });
        ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(close.get());
    }
}

}  // namespace
