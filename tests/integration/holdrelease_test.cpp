// The hold-and-release sample plugin, built apart and loaded like a driver:
// every Nth send held and let go from a DPC, nothing lost or completed twice.
#include <platform/loader.h>
#include <platform/system.h>

#include <numeric>

#include "dispatch.h"
#include "vok_scene.h"

namespace {

// Loads the sample plugin into a running scene and judges it from outside, by the wire, the
// protocol's send results, the load status and the debug output. Each test writes "Every" to the
// registry before the load. The fixture keeps the driver pointer so that a plugin still loaded is
// unloaded before the scene goes down.
const std::string kParameters =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\holdrelease\\Parameters]\n";

class HoldRelease : public vok_test::VokScene {
protected:
    void TearDown() override
    {
        if (plugin != nullptr) platform::loader::unloadDriver(plugin);
        VokScene::TearDown();
    }
    NTSTATUS load()
    {
        std::string error;
        const NTSTATUS status = platform::loader::loadDriverFile(std::string(VOK_PLUGIN_DIR) + "/holdrelease.so", "",
                                                                  &plugin, &error);
        // Null tells TearDown that there is nothing to unload after a failed start.
        if (!NT_SUCCESS(status)) plugin = nullptr;
        return status;
    }
    PDRIVER_OBJECT plugin = nullptr;
};

std::vector<UCHAR> frameOf(UCHAR seed)
{
    std::vector<UCHAR> f(64);
    std::iota(f.begin(), f.end(), seed);
    // The Ethernet type, 0x0800 for IPv4, replaces two bytes of the counting pattern.
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

}  // namespace

TEST_F(HoldRelease, EveryNthSendIsHeldAndResumedWithPass)
{
    loadRegistry(kParameters + "\"Every\"=dword:00000002\n");
    auto& nic = scene->addAdapter({});
    auto& tcpip = scene->addUpperProtocol({});
    start();
    scene->bind();
    const std::string upper = scene->upperNameOf(nic);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // Earlier output is dropped, so the one line expected below comes from the sends and the
    // unload.
    platform::takeDebugOutput();
    for (UCHAR i = 0; i < 6; ++i) tcpip.send(upper, frameOf(UCHAR(i * 10)));
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_EQ(nic.wire().size(), 6u);
    EXPECT_EQ(tcpip.sendsOutstanding(), 0u);
    EXPECT_EQ(tcpip.sendResults(), std::vector<NDIS_STATUS>(6, NDIS_STATUS_SUCCESS));
    EXPECT_EQ(platform::loader::unloadDriver(plugin), STATUS_SUCCESS);
    // Cleared at once, or TearDown would unload the same driver again.
    plugin = nullptr;
    const auto lines = platform::takeDebugOutput();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "holdrelease: passed 3, held 3, resumed 3\n");
}

TEST_F(HoldRelease, AZeroIntervalFailsTheStart)
{
    loadRegistry(kParameters + "\"Every\"=dword:00000000\n");
    start();
    EXPECT_EQ(load(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(platform::takeDebugOutput(), std::vector<std::string>{"holdrelease: \"Every\" must be at least 1\n"});
}
