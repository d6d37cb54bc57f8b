/*
 * Readies the machine, then fills a world::Scene with what a run drives. prepareMachine has to
 * come before buildScene, because loading the driver runs DriverEntry, which sees the version and
 * registry as they stand then. buildScene adds adapters and the upper protocol only after a
 * successful entry. Its adapter order, live ones ahead of those from --adapter, is what
 * replayAdapter counts on when it turns a number into an index.
 */
#include "scene.h"

#include <platform/registry.h>
#include <platform/system.h>

#include <cstdio>

#include "adapter_spec.h"
#include "api.h"
#include "dispatch.h"
#include "entry.h"
#include "report.h"

namespace vokhost {

std::optional<int> prepareMachine(const Options& options)
{
    platform::setOsVersion(options.osMajor, options.osMinor);
    line("operating system", std::to_string(options.osMajor) + "." + std::to_string(options.osMinor));
    // Emptied even when a file follows, so the driver sees only that file's contents.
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
    DrvDetachLookInterval = options.detachLook;
    BuiltScene built{scene.loadDriver("VOK", DriverEntry), nullptr};
    reportDriverEntry(built.entry);
    // The caller must look at entry first: after a failed start the scene has no adapters and
    // protocol is null.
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
    // Without an adapter no protocol is made even if one was asked for, so protocol may be null
    // after a good entry too.
    if (options.protocol && !scene.adapters().empty()) {
        world::UpperProtocolConfig config = options.protocolConfig;
        config.recordFrames = false;
        built.protocol = &scene.addUpperProtocol(config);
        if (live != nullptr) live->joinProtocol(scene, *built.protocol);
    }
    return built;
}

world::Adapter* replayAdapter(const Options& options, const world::Scene& scene, std::string* error)
{
    // The scene makes the --interface adapters first, then the --adapter ones.
    const std::vector<world::Adapter*> adapters = scene.adapters();
    const std::string& wanted = options.replayAdapter;
    if (adapters.empty()) {
        *error = "there is no adapter to replay on";
        return nullptr;
    }
    if (wanted.empty()) return adapters.front();
    if (wanted.find_first_not_of("0123456789") == std::string::npos) {
        // readOptions has checked the number against the --adapter ones.
        const std::size_t n = wanted.size() > 6 ? 0 : std::stoul(wanted);
        // Skips the live adapters: with two interfaces, number 1 gives 2 + 1 - 1 = 2, the third
        // adapter. For n = 0 the sum may wrap, but the test of n below comes first and refuses it.
        const std::size_t at = options.interfaces.size() + n - 1;
        if (n >= 1 && n <= options.adapters.size() && at < adapters.size()) return adapters[at];
        *error = "--replay-adapter " + wanted + ": there is no --adapter " + wanted;
        return nullptr;
    }
    // An --interface's adapter is \Device\NAME.
    for (world::Adapter* a : adapters) {
        // Both sides are upcased, so case does not matter and a full device name matches as well
        // as a bare one.
        const std::string name = upcasedName(a->name());
        if (name == upcasedName(wanted) || name == upcasedName("\\Device\\" + wanted)) return a;
    }
    std::string names;
    for (const world::Adapter* a : adapters) names += (names.empty() ? "" : ", ") + a->name();
    *error = "--replay-adapter " + wanted + ": no such adapter (there are " + names + ")";
    return nullptr;
}

}  // namespace vokhost
