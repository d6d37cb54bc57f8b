// A tiny intermediate driver for the binding tests: one virtual adapter per
// lower adapter, requests and status passed straight through.
#pragma once
#include <nt/ndis.h>

#include <string>
#include <vector>

namespace tim {

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// What the driver saw, for the tests.
struct Seen {
    std::vector<std::string> bindDevices;
    std::vector<std::string> bindSections;
    std::vector<std::string> upperBindings;
    int initializes = 0;
    int halts = 0;
    std::vector<NDIS_MEDIUM> offered;  // the medium array of the last initialisation
};
Seen& seen();
void resetSeen();

}  // namespace tim
