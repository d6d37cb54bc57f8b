// Low-resource sweeps over a whole scene: VOK started, then adapters that
// answer at once, answer later, pend their open or refuse it, a WAN adapter
// with a line up and down, TCP/IP above; the scene binds, the protocol
// queries and sets, the adapters indicate status, everything is unbound and
// taken down. The allocations of everything after the start fail one at a
// time (each point once), then at random at a few rates with a printed seed.
// Whatever fails, nothing may crash, hang, break a platform rule (the
// verifier fails the test), leave a request uncompleted or leave anything
// behind.
#include <platform/verifier.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "sweep_seed.h"
#include "vok_scene.h"

using platform::verifier::Allocation;
using vok_test::VokScene;

namespace {

class FailureSweep : public VokScene {
protected:
    // One run of the scene; the failures are armed by `arm` once the driver
    // has started and the adapters and the protocol exist.
    void runScene(const std::function<void()>& arm)
    {
        ASSERT_EQ(scene->loadDriver("VOK", DriverEntry), STATUS_SUCCESS);
        scene->addAdapter({.deviceName = "\\Device\\{SWEEP-NOW}"});
        scene->addAdapter({.deviceName = "\\Device\\{SWEEP-LATER}", .answers = world::Answer::Pending});
        scene->addAdapter({.deviceName = "\\Device\\{SWEEP-PENDOPEN}", .pendOpen = true, .pendClose = true});
        scene->addAdapter({.deviceName = "\\Device\\{SWEEP-REFUSED}", .failOpen = NDIS_STATUS_ADAPTER_NOT_FOUND});
        world::Adapter& wan = scene->addAdapter({.medium = NdisMediumWan, .deviceName = "\\Device\\NDISWANIP"});
        world::UpperProtocol& tcpip = scene->addUpperProtocol();
        arm();

        scene->bind();
        for (world::Adapter* a : scene->adapters()) a->settle();
        checkReady();
        for (world::Adapter* a : scene->adapters()) {
            const std::string upper = scene->upperNameOf(*a);
            if (!tcpip.boundTo(upper)) continue;
            for (NDIS_OID oid : {OID_GEN_MAXIMUM_FRAME_SIZE, OID_802_3_CURRENT_ADDRESS, OID_GEN_LINK_SPEED}) {
                const world::RequestResult r = tcpip.query(upper, oid, 64);
                EXPECT_NE(r.status, NDIS_STATUS_PENDING) << a->name() << " query " << std::hex << oid;
            }
            const ULONG filter = 0x0000000B;  // directed, multicast, broadcast
            std::vector<UCHAR> bytes(4);
            std::memcpy(bytes.data(), &filter, 4);
            const world::RequestResult r = tcpip.set(upper, OID_GEN_CURRENT_PACKET_FILTER, bytes);
            EXPECT_NE(r.status, NDIS_STATUS_PENDING) << a->name() << " set";
        }
        for (world::Adapter* a : scene->adapters()) {
            if (!a->started()) continue;
            a->mediaDisconnect();
            a->mediaConnect();
            a->resetStart();
            a->resetEnd();
        }
        world::Adapter::LineUp up;
        up.remote = {0x02, 0, 0, 0, 0, 0x01};
        up.local = {0x02, 0, 0, 0, 0, 0x02};
        up.deviceName = "\\Device\\NDISWANIP";
        wan.wanLineUp(up);
        wan.wanLineDown(up.remote, up.local);
        for (world::Adapter* a : scene->adapters()) a->settle();
        checkReady();
        scene->unbindAll();
    }

    // A Binding that got both its adapters is ready, whatever failed on the
    // way (a refused or unallocated first query counts as answered).
    static void checkReady()
    {
        for (const Binding* b : bindings()) {
            if (b->bindingHandle != nullptr && b->miniportHandle != nullptr) {
                EXPECT_TRUE(ProBindingReady(b)) << b->lowerNameNarrow << " never became ready";
            }
        }
    }

    // Takes the scene down and checks that nothing is left; a fresh scene
    // for the next run.
    void finishRun(const std::string& label)
    {
        platform::verifier::clearFailures();
        scene->teardown();
        for (const std::string& left : scene->leftovers()) ADD_FAILURE() << label << ": left behind: " << left;
        EXPECT_EQ(DrvContext, nullptr) << label;
        scene = std::make_unique<world::Scene>();
        platform::registry::reset();
        platform::ndis::resetBehaviour();
        platform::ndis::clearRecords();
    }

    // Allocations of `kind` one run makes after the start.
    std::size_t pointsOf(Allocation kind)
    {
        std::size_t before = 0;
        runScene([&] { before = platform::verifier::allocationCount(kind); });
        const std::size_t points = platform::verifier::allocationCount(kind) - before;
        finishRun("counting run");
        return points;
    }
};

TEST_F(FailureSweep, EachAllocationFailsOnce)
{
    std::size_t swept = 0;
    for (Allocation kind : {Allocation::Memory, Allocation::Packet, Allocation::Buffer}) {
        const std::size_t points = pointsOf(kind);
        std::printf("%zu failure points of allocation kind %d\n", points, int(kind));
        for (std::size_t n = 1; n <= points; ++n) {
            const std::string label = "kind " + std::to_string(int(kind)) + " point " + std::to_string(n);
            SCOPED_TRACE(label);
            runScene([&] { platform::verifier::failAllocation({kind, n, 0, 0}); });
            finishRun(label);
            if (HasFatalFailure()) return;
        }
        swept += points;
    }
    EXPECT_GT(swept, 0u) << "the scene allocates nothing after the start: the sweep proves nothing";
}

TEST_F(FailureSweep, RandomFailuresAtSeveralRates)
{
    const std::uint32_t seed = vok_test::sweepSeed("failure sweep");
    std::uint32_t next = seed;
    for (double rate : {0.02, 0.1, 0.3}) {
        for (int round = 0; round < 8; ++round) {
            const std::uint32_t runSeed = next++;
            const std::string label = "seed " + std::to_string(runSeed) + " rate " + std::to_string(rate);
            SCOPED_TRACE(label);
            runScene([&] {
                for (Allocation kind : {Allocation::Memory, Allocation::Packet, Allocation::Buffer})
                    platform::verifier::failRandomly(kind, rate, runSeed * 3 + std::uint32_t(kind));
            });
            finishRun(label);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
