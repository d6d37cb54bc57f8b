// Plugins built apart as shared objects: loaded after VOK, they register
// through internal device control 0x100, create and attach filters from
// their registry configuration, and leave nothing when they unload; the
// removal request asks them to detach and, with ForcePluginDetach, cuts off
// the ones that stay.
#include <gtest/gtest.h>
#include <platform/io.h>
#include <platform/loader.h>
#include <platform/registry.h>
#include <platform/system.h>

#include <string>
#include <vector>

#include "api.h"
#include "dispatch.h"
#include "entry.h"
#include "filter.h"
#include "vok_scene.h"

namespace {

const std::string kServices = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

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
    std::vector<PDRIVER_OBJECT> plugins;
    std::string lastError;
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
