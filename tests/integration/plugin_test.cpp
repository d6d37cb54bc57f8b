// Plugins built apart as shared objects: loaded after VOK, they register
// through internal device control 0x100, create and attach filters from
// their registry configuration, and leave nothing when they unload; the
// removal request asks them to detach and, with ForcePluginDetach, cuts off
// the ones that stay.
#include <gtest/gtest.h>
#include <platform/io.h>
#include <platform/loader.h>
#include <platform/ndis.h>
#include <platform/registry.h>
#include <platform/system.h>

#include <string>
#include <vector>

#include "api.h"
#include "dispatch.h"
#include "entry.h"
#include "filter.h"
#include "../driver/plugin_fixture.h"
#include "vok_scene.h"

namespace {

const std::string kServices = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// An Ethernet frame carrying IPv4 with `protocol` (6 TCP, 17 UDP) between
// the two ports, `size` bytes long.
std::vector<UCHAR> ipFrame(UCHAR protocol, USHORT sourcePort, USHORT destinationPort, std::size_t size = 80)
{
    std::vector<UCHAR> f(size, 0);
    for (int i = 0; i < 6; ++i) f[i] = 0x02, f[6 + i] = 0x04;
    f[12] = 0x08;
    f[13] = 0x00;
    UCHAR* ip = &f[14];
    ip[0] = 0x45;
    const USHORT total = static_cast<USHORT>(size - 14);
    ip[2] = static_cast<UCHAR>(total >> 8);
    ip[3] = static_cast<UCHAR>(total);
    ip[8] = 64;
    ip[9] = protocol;
    ip[12] = 10, ip[15] = 1;
    ip[16] = 10, ip[19] = 2;
    UCHAR* l4 = ip + 20;
    l4[0] = static_cast<UCHAR>(sourcePort >> 8);
    l4[1] = static_cast<UCHAR>(sourcePort);
    l4[2] = static_cast<UCHAR>(destinationPort >> 8);
    l4[3] = static_cast<UCHAR>(destinationPort);
    if (protocol == 6) l4[12] = 0x50;
    return f;
}

class PluginScene : public vok_test::VokScene {
protected:
    void SetUp() override
    {
        VokScene::SetUp();
        platform::takeDebugOutput();
        DrvDetachLookInterval = 1;
    }
    void TearDown() override
    {
        for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) platform::loader::unloadDriver(*it);
        plugins.clear();
        DrvDetachLookInterval = 1000;
        VokScene::TearDown();
    }
    NTSTATUS loadPlugin(const std::string& name)
    {
        PDRIVER_OBJECT driver = nullptr;
        std::string error;
        NTSTATUS status =
            platform::loader::loadDriverFile(std::string(VOK_PLUGIN_DIR) + "/" + name + ".so", "", &driver, &error);
        if (NT_SUCCESS(status)) plugins.push_back(driver);
        lastError = error;
        return status;
    }
    void unloadPlugins()
    {
        for (auto it = plugins.rbegin(); it != plugins.rend(); ++it)
            EXPECT_EQ(platform::loader::unloadDriver(*it), STATUS_SUCCESS);
        plugins.clear();
    }
    static std::vector<PluginRegistration*> registered()
    {
        std::vector<PluginRegistration*> out;
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        for (PVOID e = nullptr; ListNext(&e, list, e, ListForward) != nullptr;) out.push_back((PluginRegistration*)e);
        WinLockRelease(&list->lock);
        return out;
    }
    // The filters `plugin` is attached to, by name.
    static std::vector<std::string> attachedFilters(PluginRegistration* plugin)
    {
        std::vector<std::string> names;
        FilterContext* filters[64];
        ULONG count = 64;
        EXPECT_EQ(ApiEnumeratePluginFilters(plugin, filters, &count), StatusSuccess);
        for (ULONG i = 0; i < count; ++i) names.push_back(filters[i]->description->name);
        return names;
    }
    static std::string pluginName(PluginRegistration* plugin)
    {
        std::string text;
        for (USHORT i = 0; i < plugin->name->Length / 2; ++i) text += (char)plugin->name->Buffer[i];
        return text;
    }
    static ULONG detachRequest()
    {
        platform::io::UserFile file;
        EXPECT_EQ(file.open("\\\\.\\VOK"), STATUS_SUCCESS);
        return (ULONG)file.deviceControl(IOCTL_VOK_DETACH_ALL, nullptr, 0, nullptr, 0);
    }
    // One Ethernet adapter with TCPIP above it, bound.
    void bindOne()
    {
        nic = &scene->addAdapter({});
        tcpip = &scene->addUpperProtocol({});
    }
    void bindNow()
    {
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
    }
    std::vector<PDRIVER_OBJECT> plugins;
    std::string lastError;
    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
};

}  // namespace

TEST_F(PluginScene, SeparatelyBuiltPluginsRegisterAttachAndLeaveNothing)
{
    loadRegistry(kServices + "passthrough\\Parameters]\n\"Port\"=dword:00000050\n\n" + kServices +
                 "portfilter\\Parameters]\n\"Ports\"=\"23, 445\"\n");
    start();
    ASSERT_EQ(loadPlugin("passthrough"), STATUS_SUCCESS) << lastError;
    ASSERT_EQ(loadPlugin("portfilter"), STATUS_SUCCESS) << lastError;

    const auto plugins = registered();
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(pluginName(plugins[0]), "portfilter");  // newest first
    EXPECT_EQ(pluginName(plugins[1]), "passthrough");
    for (PluginRegistration* p : plugins) {
        ASSERT_NE(p->wedge, nullptr);
        EXPECT_EQ(static_cast<const Wedge*>(p->wedge)->serviceTable, &ApiServices);
        EXPECT_NE(p->packetPool, nullptr);
        EXPECT_NE(p->objectReference, nullptr);
        EXPECT_NE(*p->objectReference, nullptr);  // the file object it holds
    }
    EXPECT_EQ(attachedFilters(plugins[1]), std::vector<std::string>{"passthrough port"});
    EXPECT_EQ(attachedFilters(plugins[0]).size(), 4u);  // TCP and UDP for each port

    unloadPlugins();
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(DrvContext->filterCount, 2u);  // only AllTraffic and POST_SCAN
    const auto lines = platform::takeDebugOutput();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "portfilter: dropped 0 sent, 0 received\n");
    EXPECT_EQ(lines[1], "passthrough: sent 0, send-completed 0, received 0, released 0\n");
    // The verifier's teardown check: nothing of either plugin left.
}

TEST_F(PluginScene, PluginStartsFailCleanlyAndVokGoesOn)
{
    loadRegistry(kServices + "portfilter\\Parameters]\n\"Ports\"=\"23,x\"\n");
    start();
    EXPECT_EQ(loadPlugin("portfilter"), STATUS_INVALID_PARAMETER);
    const auto lines = platform::takeDebugOutput();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"Ports\" is not a list"), std::string::npos) << lines[0];
    EXPECT_EQ(loadPlugin("nonesuch"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(registered().empty());
    ASSERT_EQ(loadPlugin("passthrough"), STATUS_SUCCESS) << lastError;
    EXPECT_EQ(registered().size(), 1u);
}

// The removal request with ForcePluginDetach 1: the plugins agree but do
// not leave, so they are terminated with the unload message; their object
// references are released and the driver unloads.
TEST_F(PluginScene, ForcedDetachTerminatesAndTheDriverUnloads)
{
    loadRegistry(kServices + "VOK\\Parameters]\n\"ForcePluginDetach\"=dword:00000001\n");
    start();
    ASSERT_EQ(loadPlugin("passthrough"), STATUS_SUCCESS) << lastError;
    PluginRegistration* plugin = registered().at(0);
    platform::takeDebugOutput();

    EXPECT_EQ(detachRequest(), (ULONG)STATUS_NOT_SUPPORTED);  // no plugin remains
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(*plugin->objectReference, nullptr);
    const auto lines = platform::takeDebugOutput();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "passthrough: terminated (0xE123002C): Must detach from plugin for VOK to unload.\n");
    // A plugin arriving now is refused: its start fails.
    EXPECT_EQ(loadPlugin("portfilter"), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(scene->unloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(DrvContext, nullptr);
    unloadPlugins();  // the terminated plugin lets go of nothing more
}

// With ForcePluginDetach 0 a plugin that stays keeps the driver loaded: the
// request answers that plugins remain, and the unload is refused with
// nothing torn down, until the plugin goes.
TEST_F(PluginScene, WithoutForcedDetachTheUnloadIsRefused)
{
    start();
    ASSERT_EQ(loadPlugin("passthrough"), STATUS_SUCCESS) << lastError;
    EXPECT_EQ(detachRequest(), (ULONG)STATUS_SUCCESS);  // plugins remain, removal prepared
    EXPECT_EQ(registered().size(), 1u);

    DrvUnload(scene->driver());  // what NDIS's unload calls
    ASSERT_NE(DrvContext, nullptr);
    EXPECT_NE(DrvContext->protocolHandle, nullptr);
    EXPECT_EQ(registered().size(), 1u);

    unloadPlugins();
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(scene->unloadDriver(), STATUS_SUCCESS);
}

// Two plugins over a bound adapter: NDIS has unbound everything when it
// unloads the driver, yet each unload is refused while either plugin is
// registered, and the driver keeps working (it binds again and filters);
// after the last deregistration it unloads and leaves nothing behind.
TEST_F(PluginScene, UnloadWaitsForTheLastPluginAndLeavesNothing)
{
    loadRegistry(kServices + "portfilter\\Parameters]\n\"Ports\"=\"23\"\n");
    bindOne();
    start();
    ASSERT_EQ(loadPlugin("portfilter"), STATUS_SUCCESS) << lastError;
    ASSERT_EQ(loadPlugin("passthrough"), STATUS_SUCCESS) << lastError;
    bindNow();
    tcpip->send(upper, ipFrame(6, 40000, 80), {14});
    nic->indicate(ipFrame(6, 80, 40000), {});

    scene->unbindAll();
    DrvUnload(scene->driver());
    ASSERT_NE(DrvContext, nullptr);
    EXPECT_NE(DrvContext->protocolHandle, nullptr);
    EXPECT_NE(DrvContext->controlDeviceHandle, nullptr);
    EXPECT_EQ(platform::loader::unloadDriver(plugins.back()), STATUS_SUCCESS);  // passthrough goes
    plugins.pop_back();
    DrvUnload(scene->driver());
    ASSERT_NE(DrvContext, nullptr) << "portfilter is still registered";
    EXPECT_EQ(registered().size(), 1u);

    // Still a working driver: it binds again and portfilter still filters.
    EXPECT_TRUE(platform::ndis::reconfigure("VOK"));
    platform::ndis::bindAll();
    ASSERT_TRUE(tcpip->boundTo(upper));
    nic->clearWire();
    tcpip->send(upper, ipFrame(6, 40000, 23), {14});
    tcpip->send(upper, ipFrame(6, 40000, 80), {14});
    EXPECT_EQ(nic->wire().size(), 1u);

    scene->unbindAll();
    unloadPlugins();
    EXPECT_EQ(scene->unloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(DrvContext, nullptr);
    EXPECT_TRUE(platform::ndis::registeredDevices().empty());
    // The teardown's verifier check: nothing of the driver or the plugins left.
}

// The traffic scene: passthrough on TCP port 80 sees exactly the frames to
// or from that port, both ways, and reports them at its unload; portfilter
// drops what goes to its ports and lets the rest through.
TEST_F(PluginScene, PluginsSeeExactlyTheirTraffic)
{
    loadRegistry(kServices + "passthrough\\Parameters]\n\"Port\"=dword:00000050\n\n" + kServices +
                 "portfilter\\Parameters]\n\"Ports\"=\"23\"\n");
    bindOne();
    start();
    ASSERT_EQ(loadPlugin("passthrough"), STATUS_SUCCESS) << lastError;
    ASSERT_EQ(loadPlugin("portfilter"), STATUS_SUCCESS) << lastError;
    bindNow();

    const std::vector<std::vector<UCHAR>> sends = {
        ipFrame(6, 40000, 80), ipFrame(6, 40000, 443), ipFrame(17, 40000, 80), ipFrame(6, 80, 40001),
        ipFrame(6, 40000, 23), ipFrame(17, 40000, 23), ipFrame(6, 40000, 80, 1514),
    };
    for (const auto& frame : sends) tcpip->send(upper, frame, {14});
    const std::vector<std::vector<UCHAR>> receives = {
        ipFrame(6, 80, 40000), ipFrame(6, 443, 40000), ipFrame(6, 40000, 23), ipFrame(6, 8080, 80, 600),
    };
    for (const auto& frame : receives) nic->indicate(frame, {});

    // TCP port 80 at either end: sends 0, 3, 6; receives 0, 3. Port 23: sends 4, 5 and receive 2 dropped.
    EXPECT_EQ(nic->wire().size(), sends.size() - 2);
    EXPECT_EQ(tcpip->received(upper).size(), receives.size() - 1);
    unloadPlugins();
    const auto lines = platform::takeDebugOutput();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "portfilter: dropped 2 sent, 1 received\n");
    EXPECT_EQ(lines[1], "passthrough: sent 3, send-completed 3, received 2, released 2\n");
    EXPECT_EQ(platform::registry::readDword(
                  "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\passthrough\\Parameters", "Sent"),
              3u);
}

// A plugin holding a send when it deregisters: the packet is completed once,
// as dropped, with the completion shown to the plugin before it only.
TEST_F(PluginScene, HeldSendsOfADepartingPluginAreCompletedOnceAsDropped)
{
    bindOne();
    start();
    ASSERT_EQ(loadPlugin("passthrough"), STATUS_SUCCESS) << lastError;  // first in rank: sees the completion
    bindNow();

    static int holderCompletions;
    holderCompletions = 0;
    vok_test::PluginRecord holder(u"holder");
    holder.set(CallbackFilterSend, +[](ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_PACKET*)
                                        __attribute__((stdcall)) -> StatusCode { return StatusPending; });
    holder.set(CallbackFilterSendComplete,
               +[](ULONG, NDIS_HANDLE, FilterContext*, ULONG, PNDIS_PACKET) __attribute__((stdcall)) {
                   ++holderCompletions;
               });
    ASSERT_EQ(holder.registerIt(), StatusSuccess);
    ASSERT_EQ(ApiAttachFilter(holder.get(), 1, (FilterContext*)DrvContext->allTrafficFilter), StatusSuccess);

    EXPECT_EQ(tcpip->send(upper, ipFrame(6, 1, 2), {14}), NDIS_STATUS_PENDING);
    EXPECT_EQ(tcpip->send(upper, ipFrame(6, 1, 3), {14}), NDIS_STATUS_PENDING);
    EXPECT_EQ(tcpip->sendsOutstanding(), 2u);
    EXPECT_EQ(ApiDeregisterPlugin(holder.get()), StatusSuccess);
    EXPECT_EQ(tcpip->sendsOutstanding(), 0u);
    EXPECT_EQ(tcpip->sendResults(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}));
    EXPECT_TRUE(nic->wire().empty());
    EXPECT_EQ(holderCompletions, 0);
    unloadPlugins();
    EXPECT_EQ(platform::takeDebugOutput().back(), "passthrough: sent 2, send-completed 2, received 0, released 0\n");
}
