// Building what a vokhost run drives: the machine (operating-system version,
// registry) and the scene (the driver loaded, the adapters below it and the
// upper protocol above).
#pragma once
#include <world/scene.h>

#include <optional>

#include "live.h"
#include "options.h"

namespace vokhost {

// Sets the operating-system version and the registry the driver will see.
// Answers the exit status when the registry file cannot be read.
std::optional<int> prepareMachine(const Options& options);

struct BuiltScene {
    NTSTATUS entry;                     // DriverEntry's answer
    world::UpperProtocol* protocol;     // null without one
};

// Loads the driver into `scene` and, when it started, adds the adapters and
// the upper protocol the options ask for, with the live devices joined to
// them (none is bound yet). `live` is null without live devices.
BuiltScene buildScene(const Options& options, world::Scene& scene, LiveTraffic* live);

// The adapter a replay runs on, as --replay-adapter names it: by device
// name (ignoring case) or an --interface's name, or by a number from 1 in
// the order of --adapter; without it the first adapter of the scene. Null,
// with the reason, when there is no such adapter.
world::Adapter* replayAdapter(const Options& options, const world::Scene& scene, std::string* error);

}  // namespace vokhost
