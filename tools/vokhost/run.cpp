#include "run.h"

#include <cstdio>
#include <exception>

#include "report.h"
#include "scene.h"

namespace vokhost {

namespace {

// Binds the adapters, reports what the driver made of them, unbinds them,
// removes them and unloads the driver.
int run(const Options& options, world::Scene& scene, const world::UpperProtocol* protocol)
{
    if (!options.adapters.empty()) {
        std::printf("binding\n");
        scene.bind();
        reportBindings(scene, protocol);
        std::printf("unbinding\n");
        scene.unbindAll();
        reportBindingsLeft();
    }
    for (world::Adapter* adapter : scene.adapters()) adapter->remove();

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
