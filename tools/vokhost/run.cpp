#include "run.h"

#include <platform/loader.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "report.h"
#include "scene.h"

namespace vokhost {

namespace {

// Loads the plugins in order; a plugin that cannot be loaded is told with
// its reason and the others go on. Answers false when one could not.
bool loadPlugins(const Options& options, std::vector<PDRIVER_OBJECT>* loaded)
{
    bool all = true;
    for (const std::string& file : options.plugins) {
        PDRIVER_OBJECT driver = nullptr;
        std::string error;
        const NTSTATUS status = platform::loader::loadDriverFile(file, "", &driver, &error);
        if (NT_SUCCESS(status)) {
            loaded->push_back(driver);
            line("plugin", file + " loaded");
        } else {
            line("plugin", file + " not loaded: " + statusText(status) + (error.empty() ? "" : ", " + error));
            all = false;
        }
        reportDebugOutput();
    }
    return all;
}

void unloadPlugins(std::vector<PDRIVER_OBJECT>* loaded)
{
    if (loaded->empty()) return;
    std::printf("unloading the plugins\n");
    for (auto it = loaded->rbegin(); it != loaded->rend(); ++it) platform::loader::unloadDriver(*it);
    loaded->clear();
    reportDebugOutput();
}

// Loads the plugins, binds the adapters, reports what the driver made of
// them, unbinds them, removes them, unloads the plugins and the driver.
int run(const Options& options, world::Scene& scene, const world::UpperProtocol* protocol)
{
    std::vector<PDRIVER_OBJECT> plugins;
    const bool pluginsLoaded = loadPlugins(options, &plugins);
    if (!options.adapters.empty()) {
        std::printf("binding\n");
        scene.bind();
        reportBindings(scene, protocol);
    }
    if (!options.plugins.empty()) reportPlugins();
    if (!options.adapters.empty()) {
        std::printf("unbinding\n");
        scene.unbindAll();
        reportBindingsLeft();
    }
    for (world::Adapter* adapter : scene.adapters()) adapter->remove();
    unloadPlugins(&plugins);
    if (!pluginsLoaded) {
        std::printf("unloading VOK\n");
        scene.unloadDriver();
        return ExitScene;
    }

    std::printf("unloading VOK\n");
    NTSTATUS unload = scene.unloadDriver();
    line("unload", NT_SUCCESS(unload) ? "done" : "refused: " + statusText(unload));
    return NT_SUCCESS(unload) ? ExitClean : ExitFindings;
}

}  // namespace

int runScene(const Options& options)
{
    std::printf("loading VOK\n");
    int exitCode = 0;
    try {
        world::Scene scene;
        BuiltScene built = buildScene(options, scene);
        exitCode = NT_SUCCESS(built.entry) ? run(options, scene, built.protocol) : ExitEntryFailed;
        scene.teardown();
    } catch (const std::exception& e) {
        // The scene writes its binding entries into the hive the user's file
        // gave; a link or a volatile key there is the usual cause.
        std::fprintf(stderr, "vokhost: the scene could not be built: %s\n", e.what());
        if (!options.registryFile.empty())
            std::fprintf(stderr, "vokhost: (the registry came from %s: check the keys it holds there)\n",
                         options.registryFile.c_str());
        exitCode = ExitScene;
    }
    return exitCode;
}

}  // namespace vokhost
