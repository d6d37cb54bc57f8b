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

struct Options {
    std::string registryFile;      // empty: start from an empty registry
    std::string saveRegistryFile;  // empty: do not save
    ULONG osMajor = 5;
    ULONG osMinor = 1;
    bool verbose = false;
    std::vector<AdapterSpec> adapters;  // empty: the driver only loads and unloads
    bool protocol = true;               // an upper protocol above the virtual adapters
    world::UpperProtocolConfig protocolConfig;
};

// Reads the command line into `options`. Answers the exit status when the
// run ends here (--help, a usage error, after printing why), or nothing.
std::optional<int> readOptions(int argc, char** argv, Options* options);

}  // namespace vokhost
