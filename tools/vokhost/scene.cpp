#include "scene.h"

#include <platform/registry.h>
#include <platform/system.h>

#include <cstdio>

#include "api.h"
#include "entry.h"
#include "report.h"

namespace vokhost {

std::optional<int> prepareMachine(const Options& options)
{
    platform::setOsVersion(options.osMajor, options.osMinor);
    line("operating system", std::to_string(options.osMajor) + "." + std::to_string(options.osMinor));
    platform::registry::reset();
    if (options.registryFile.empty()) {
        line("registry", "empty");
        return std::nullopt;
    }
    if (auto error = platform::registry::loadFile(options.registryFile)) {
        std::fprintf(stderr, "vokhost: registry file refused: %s\n", error->message().c_str());
        return ExitRegistryFile;
    }
    line("registry", "loaded from " + options.registryFile);
    return std::nullopt;
}

BuiltScene buildScene(const Options& options, world::Scene& scene, LiveTraffic* live)
{
    ApiDeregisterWaitLimit = options.deregisterWait;
    BuiltScene built{scene.loadDriver("VOK", DriverEntry), nullptr};
    reportDriverEntry(built.entry);
    if (!NT_SUCCESS(built.entry)) return built;
    // Nothing here reads the frames back: replays see them through sinks,
    // and keeping a million of them would only cost memory.
    if (live != nullptr) live->addAdapters(scene);
    for (const AdapterSpec& spec : options.adapters) {
        world::AdapterConfig config = spec.config;
        config.recordWire = false;
        world::Adapter& adapter = scene.addAdapter(config, spec.upperName);
        line("adapter", adapter.name() + " (" + mediumName(adapter.config().medium) + ")");
    }
    if (options.protocol && !scene.adapters().empty()) {
        world::UpperProtocolConfig config = options.protocolConfig;
        config.recordFrames = false;
        built.protocol = &scene.addUpperProtocol(config);
        if (live != nullptr) live->joinProtocol(scene, *built.protocol);
    }
    return built;
}

}  // namespace vokhost
