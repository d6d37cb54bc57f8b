// The vokhost command line: what a run is asked to do, read and checked
// before anything is built.
#pragma once
#include <nt/ntdef.h>
#include <world/protocol.h>

#include <optional>
#include <string>
#include <vector>

#include "adapter_spec.h"

namespace vokhost {

// Exit statuses, as the README lists them.
enum ExitStatus : int {
    ExitClean = 0,          // started and unloaded leaving nothing behind
    ExitEntryFailed = 1,    // DriverEntry failed
    ExitFindings = 2,       // the verifier found something, or the unload was refused
    ExitRegistryFile = 3,   // a registry file is missing, malformed or cannot be written
    ExitScene = 4,          // the scene could not be built (its registry entries, an adapter, the protocol,
                            // a plugin, the control socket)
    ExitCapture = 5,        // a capture cannot be read, does not fit the adapter or is damaged, or an output
                            // cannot be written
    ExitUsage = 64,         // the command line cannot be used
};

struct Options {
    std::string registryFile;      // empty: start from an empty registry
    std::string saveRegistryFile;  // empty: do not save
    ULONG osMajor = 5;
    ULONG osMinor = 1;
    bool verbose = false;
    std::vector<AdapterSpec> adapters;  // empty: the driver only loads and unloads
    bool protocol = true;               // an upper protocol above the virtual adapters
    world::UpperProtocolConfig protocolConfig;
    std::vector<std::string> plugins;   // plugin files, in load order
    ULONG deregisterWait = 5000;        // ms a deregistering plugin's packets are waited for
    ULONG detachLook = 1000;            // ms between the removal request's ten looks for plugins
    std::string controlPath;            // the control socket to serve; empty: none
    // Captures: replayed as received by an adapter, then as sent by the
    // protocol, on the adapter named or numbered
    // (empty: the first), at full speed or at the capture's pace; and the
    // frames that reached the wire and the protocol, written.
    std::string replayFile;
    std::string replaySendFile;
    std::string replayAdapter;
    bool pace = false;
    std::string writeWire;
    std::string writeUp;
    bool trace = false;                 // the verdict trace as text on stdout
    ULONG traceLimit = 0;               // trace the first N packets of each direction; 0: all
    bool json = false;                  // the verdict trace as JSON lines
    std::string jsonFile;               // where they go; empty: stdout
    bool showOrder = false;             // print the effective order after binding
    // Live traffic: Linux interfaces as lower adapters (before the emulated
    // ones), and TAP devices above virtual adapters, the Linux stack as the
    // protocol there.
    std::vector<std::string> interfaces;
    struct Tap {
        std::string name;
        std::string over;  // the adapter below (an --interface or a device name); empty: the first adapter
    };
    std::vector<Tap> taps;
    bool promiscuous = true;  // the interfaces take every frame on their wire
    bool live() const { return !interfaces.empty() || !taps.empty(); }
};

// Reads the command line into `options`. Answers the exit status when the
// run ends here (--help, a usage error, after printing why), or nothing.
std::optional<int> readOptions(int argc, char** argv, Options* options);

}  // namespace vokhost
