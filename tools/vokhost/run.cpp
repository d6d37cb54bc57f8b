#include "run.h"

#include <platform/loader.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <exception>
#include <vector>

#include "control.h"
#include "interrupt.h"
#include "order_view.h"
#include "replay.h"
#include "report.h"
#include "scene.h"
#include "walk_trace.h"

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
            notePlugins(driver);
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
    for (auto it = loaded->rbegin(); it != loaded->rend(); ++it) {
        const std::string name = driverName(*it);
        platform::loader::unloadDriver(*it);
        checkPluginPools(name);
    }
    loaded->clear();
    reportDebugOutput();
}

// Starts serving the control socket for as long as the run lasts: the
// replay, or without one until SIGINT or SIGTERM. Answers null when the
// socket cannot be made, after saying why.
std::unique_ptr<ControlServer> startControl(const Options& options, const world::Scene& scene,
                                            const world::UpperProtocol* protocol, const WalkWatch& watch)
{
    auto views = [&scene, protocol, &watch](vok::control::HostView view) -> std::optional<std::string> {
        switch (view) {
        case vok::control::HostView::Plugins: return pluginsText();
        case vok::control::HostView::Bindings: return bindingsText(scene, protocol);
        case vok::control::HostView::Order: return effectiveOrderText();
        case vok::control::HostView::Counters: return watch.counts().text();
        default: return std::nullopt;
        }
    };
    std::string error;
    std::unique_ptr<ControlServer> server = ControlServer::start(options.controlPath, views, &error);
    if (server == nullptr) {
        std::fprintf(stderr, "vokhost: --control: %s\n", error.c_str());
        return nullptr;
    }
    line("control", "serving \\\\.\\VOK at " + server->path() +
                        (replayWanted(options) ? " while the replay lasts" : " until interrupted"));
    std::fflush(stdout);
    return server;
}

void stopControl(std::unique_ptr<ControlServer> server, const std::string& why)
{
    server.reset();
    line("control", "stopped (" + why + ")");
    reportDebugOutput();
}

// Starts carrying the live traffic. Answers false when it cannot, after
// saying why.
bool startLive(LiveTraffic* live, world::UpperProtocol* protocol)
{
    if (auto error = live->start(protocol)) {
        std::fprintf(stderr, "vokhost: %s\n", error->c_str());
        return false;
    }
    line("live", "carrying frames until interrupted (SIGINT, SIGTERM)");
    return true;
}

// Loads the plugins, binds the adapters, reports what the driver made of
// them, replays what the options ask for, serves the control socket and
// carries live traffic when asked (until SIGINT or SIGTERM, or with a
// replay and no live traffic while the replay lasts), unbinds the adapters,
// removes them, unloads the plugins and the driver.
int run(const Options& options, world::Scene& scene, world::UpperProtocol* protocol, std::FILE* traceJson,
        LiveTraffic* live)
{
    std::vector<PDRIVER_OBJECT> plugins;
    const bool pluginsLoaded = loadPlugins(options, &plugins);
    const bool adapters = !scene.adapters().empty();
    if (adapters) {
        std::printf("binding\n");
        scene.bind();
        reportBindings(scene, protocol);
    }
    if (!options.plugins.empty()) reportPlugins();
    if (options.showOrder) std::printf("%s", effectiveOrderText().c_str());
    // Traffic from here to the unbinding is watched: counted per plugin,
    // traced when asked.
    WalkWatch watch(options.trace ? stdout : nullptr, options.json ? traceJson : nullptr);
    watch.limitPerDirection(options.traceLimit);
    watch.install();
    std::unique_ptr<ControlServer> control;
    if (!options.controlPath.empty()) control = startControl(options, scene, protocol, watch);
    const bool controlServed = options.controlPath.empty() || control != nullptr;
    const bool liveStarted = live == nullptr || (controlServed && startLive(live, protocol));
    int replayed = ExitClean;
    if (controlServed && liveStarted && replayWanted(options)) {
        replayed = replay(options, scene, protocol, &watch);
        if (control && live == nullptr) stopControl(std::move(control), "the replay ended");
    }
    if (controlServed && liveStarted && (control || live != nullptr)) {
        std::fflush(stdout);
        const int signal = waitForInterrupt();
        const std::string how = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        if (live != nullptr) {
            live->stop();
            line("live", "stopped (" + how + ")");
            live->report();
        }
        if (control) stopControl(std::move(control), how);
    }
    if (control) stopControl(std::move(control), "live traffic could not start");
    watch.finish();
    watch.uninstall();
    if (adapters) {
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
    if (!controlServed || !liveStarted) return ExitScene;
    if (!NT_SUCCESS(unload)) return ExitFindings;
    return replayed;
}

}  // namespace

int runScene(const Options& options)
{
    // Before any thread starts: a signal must interrupt the run, not end the process.
    if (!options.controlPath.empty() || options.live()) catchInterrupts();
    // The devices are opened first, and outlive the scene: the adapters and
    // the protocol write to them until they are gone.
    std::unique_ptr<LiveTraffic> live;
    if (options.live()) {
        if (auto error = LiveTraffic::open(options, &live)) {
            std::fprintf(stderr, "vokhost: %s\n", error->c_str());
            return ExitScene;
        }
    }
    std::FILE* json = options.json ? stdout : nullptr;
    if (options.json && !options.jsonFile.empty()) {
        json = std::fopen(options.jsonFile.c_str(), "w");
        if (json == nullptr) {
            std::fprintf(stderr, "vokhost: --json: cannot write %s: %s\n", options.jsonFile.c_str(), std::strerror(errno));
            return ExitUsage;
        }
    }
    std::printf("loading VOK\n");
    int exitCode = 0;
    try {
        world::Scene scene;
        BuiltScene built = buildScene(options, scene, live.get());
        exitCode = NT_SUCCESS(built.entry) ? run(options, scene, built.protocol, json, live.get()) : ExitEntryFailed;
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
    if (json != nullptr && json != stdout && std::fclose(json) != 0) {
        std::fprintf(stderr, "vokhost: --json: writing %s failed: %s\n", options.jsonFile.c_str(), std::strerror(errno));
        if (exitCode == ExitClean) exitCode = ExitScene;
    }
    return exitCode;
}

}  // namespace vokhost
