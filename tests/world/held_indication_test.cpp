// The accounting of indicated packets that protocols keep: an emulated
// adapter indicates to a small protocol of the test's own whose receive
// handler returns the packet early, keeps it, or hands it to another thread,
// as each case says; the packet must go back to the adapter exactly once,
// when the last reference is given back, and every misuse is reported.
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
using vok_test::frameOf;

namespace {

// What the receive handler does with each packet.
struct Behaviour {
    int returnsInside = 0;  // NdisReturnPackets calls from inside the handler
    INT answer = 0;         // the references it answers it keeps
    std::atomic<PNDIS_PACKET>* handTo = nullptr;  // another thread's slot, filled before answering
};
Behaviour behaviour;
PNDIS_PACKET lastPacket = nullptr;  // the last packet the handler was given

void returnPacket(PNDIS_PACKET packet)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisReturnPackets(&packet, 1);
    KeLowerIrql(old);
}

INT NTAPI receivePacket(NDIS_HANDLE, PNDIS_PACKET packet)
{
    lastPacket = packet;
    for (int i = 0; i < behaviour.returnsInside; ++i) NdisReturnPackets(&packet, 1);
    if (behaviour.handTo != nullptr) behaviour.handTo->store(packet);
    return behaviour.answer;
}
void NTAPI openComplete(NDIS_HANDLE, NDIS_STATUS, NDIS_STATUS) {}
void NTAPI closeComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NTAPI sendComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS) {}
void NTAPI transferComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}
void NTAPI resetComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NTAPI requestComplete(NDIS_HANDLE, PNDIS_REQUEST, NDIS_STATUS) {}
NDIS_STATUS NTAPI receive(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT) { return NDIS_STATUS_SUCCESS; }
void NTAPI receiveComplete(NDIS_HANDLE) {}
void NTAPI status(NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}
void NTAPI statusComplete(NDIS_HANDLE) {}

class HeldIndication : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::registry::reset();
        platform::ndis::resetBehaviour();
        behaviour = {};
        lastPacket = nullptr;
        nic = &scene.addAdapter({});
        NDIS40_PROTOCOL_CHARACTERISTICS chars{};
        chars.Ndis30Chars.MajorNdisVersion = 4;
        chars.Ndis30Chars.OpenAdapterCompleteHandler = openComplete;
        chars.Ndis30Chars.CloseAdapterCompleteHandler = closeComplete;
        chars.Ndis30Chars.SendCompleteHandler = sendComplete;
        chars.Ndis30Chars.TransferDataCompleteHandler = transferComplete;
        chars.Ndis30Chars.ResetCompleteHandler = resetComplete;
        chars.Ndis30Chars.RequestCompleteHandler = requestComplete;
        chars.Ndis30Chars.ReceiveHandler = receive;
        chars.Ndis30Chars.ReceiveCompleteHandler = receiveComplete;
        chars.Ndis30Chars.StatusHandler = status;
        chars.Ndis30Chars.StatusCompleteHandler = statusComplete;
        chars.Ndis30Chars.Name = name.string;
        chars.ReceivePacketHandler = receivePacket;
        NDIS_STATUS s;
        NdisRegisterProtocol(&s, &protocol, &chars, sizeof chars);
        ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
        adapterName = std::u16string(nic->name().begin(), nic->name().end());
        NDIS_STRING device{static_cast<USHORT>(adapterName.size() * 2), static_cast<USHORT>(adapterName.size() * 2),
                           reinterpret_cast<PWSTR>(adapterName.data())};
        NDIS_STATUS openError;
        UINT selected;
        NDIS_MEDIUM medium = NdisMedium802_3;
        NdisOpenAdapter(&s, &openError, &binding, &selected, &medium, 1, protocol, nullptr, &device, 0, nullptr);
        ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        NDIS_STATUS s;
        if (binding != nullptr) NdisCloseAdapter(&s, binding);
        if (protocol != nullptr) NdisDeregisterProtocol(&s, protocol);
        scene.teardown();
        EXPECT_EQ(scene.leftovers(), std::vector<std::string>{});
        platform::registry::reset();
    }
    struct Name {
        std::u16string text = u"HELDTEST";
        NDIS_STRING string{16, 16, reinterpret_cast<PWSTR>(text.data())};
    } name;
    std::u16string adapterName;
    world::Scene scene;
    world::Adapter* nic = nullptr;
    NDIS_HANDLE protocol = nullptr;
    NDIS_HANDLE binding = nullptr;
};

// The handler returns the packet `returnsInside` times and answers it keeps
// `answer` references; the test then returns it `returnsAfter` times. The
// packet is out of the adapter while references are left, and goes back
// when the last one is given back; a return beyond the references kept is
// reported, whether inside the indication or after it.
TEST_F(HeldIndication, ThePacketGoesBackOnceWithTheLastReference)
{
    struct Case {
        int returnsInside;
        INT answer;
        int returnsAfter;
    };
    const Case cases[] = {
        {0, 0, 0},  // not kept
        {0, 1, 1},  // kept, returned later
        {0, 2, 2},  // two references, both returned later
        {1, 1, 0},  // returned inside the handler, answered kept: sound
        {1, 2, 1},  // one of two returned inside
        {2, 3, 1},
        {1, 0, 0},  // returned inside, answered not kept: one return too many
        {2, 1, 0},
        {0, 1, 2},  // kept once, returned twice
        {0, 0, 1},  // not kept, returned anyway
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.returnsInside << " inside, " << c.answer << " kept, " << c.returnsAfter
                                        << " after");
        behaviour = {c.returnsInside, c.answer};
        const int refs = c.answer - c.returnsInside;
        ExpectViolations expect;
        ASSERT_TRUE(nic->indicate(frameOf(64)));
        EXPECT_EQ(nic->packetsOut(), refs > 0 ? 1u : 0u);
        for (int i = 0; i < c.returnsAfter; ++i) {
            returnPacket(lastPacket);
            EXPECT_EQ(nic->packetsOut(), refs - (i + 1) > 0 ? 1u : 0u);
        }
        EXPECT_EQ(nic->packetsOut(), 0u);
        const bool misused = refs < 0 || c.returnsAfter > std::max(refs, 0);
        EXPECT_EQ(expect.sawRoutine("NdisReturnPackets"), misused);
        EXPECT_EQ(expect.seen().size(), misused ? 1u : 0u);
    }
}

// A packet the protocol still keeps is indicated again by the miniport:
// reported, and the protocol is not given it a second time.
TEST_F(HeldIndication, IndicatingAKeptPacketAgainIsReported)
{
    behaviour = {0, 1};
    ASSERT_TRUE(nic->prepare(frameOf(64)));
    EXPECT_FALSE(nic->indicatePrepared());  // kept
    PNDIS_PACKET kept = lastPacket;
    lastPacket = nullptr;
    {
        ExpectViolations expect;
        nic->indicatePrepared();
        EXPECT_TRUE(expect.sawRoutine("NdisMIndicateReceivePacket"));
    }
    EXPECT_EQ(lastPacket, nullptr);  // not given to the protocol again
    returnPacket(kept);
    EXPECT_EQ(nic->packetsOut(), 0u);
    // Given back, it may be indicated again.
    behaviour = {};
    EXPECT_TRUE(nic->indicatePrepared());
    EXPECT_EQ(lastPacket, kept);
}

// The protocol hands each packet it keeps to another thread, which returns
// it at once, racing the end of the indication: each packet goes back
// exactly once and nothing is reported.
TEST_F(HeldIndication, ReturnsOnAnotherThreadRaceTheEndOfTheIndication)
{
    std::atomic<PNDIS_PACKET> handed{nullptr};
    // Stopped and joined when the test leaves, also by a failed assertion.
    std::jthread returner([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            PNDIS_PACKET p = handed.exchange(nullptr);
            if (p != nullptr) returnPacket(p);
        }
    });
    constexpr int kFrames = 5000;
    const auto frame = frameOf(64);
    behaviour = {0, 1, &handed};
    ExpectViolations expect;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(nic->indicate(frame));
        for (int spin = 0; spin < 1000000 && nic->packetsOut() != 0; ++spin) std::this_thread::yield();
        ASSERT_EQ(nic->packetsOut(), 0u);
    }
    returner.request_stop();
    returner.join();
    EXPECT_TRUE(expect.seen().empty());
}

}  // namespace
