// Replaying captures through the bound scene: their frames indicated by an
// adapter as received (--replay), then sent by the upper protocol
// (--replay-send), at full speed or at the capture's own pace, with what reached the
// adapters' wires and the protocol written to captures of their own
// (--write-wire, --write-up), a progress line on a terminal, and a summary
// of the packets per edge at the end.
#pragma once
#include <world/protocol.h>
#include <world/scene.h>

#include "options.h"
#include "packet_events.h"

namespace vokhost {

// Whether the options ask for anything replay() does.
bool replayWanted(const Options& options);

// Runs the replay the options ask for on the bound scene; `observer` (may
// be null) hears of every packet. Answers ExitClean, or ExitCapture when a
// capture cannot be read, does not fit the adapter, is damaged (the frames
// before the damage have gone through and are written) or an output cannot
// be written.
int replay(const Options& options, world::Scene& scene, world::UpperProtocol* protocol, PacketEvents* observer);

}  // namespace vokhost
