// Adapter and upper-protocol descriptions on the vokhost command line.
#pragma once
#include <world/adapter.h>
#include <world/protocol.h>

#include <optional>
#include <string>
#include <vector>

namespace vokhost {

// One adapter: "medium=802.3,name=\Device\{E1},mac=02:00:5e:10:00:01,
// frame=1500,lookahead=1500,total=1514,pending". Every key is optional.
struct AdapterSpec {
    world::AdapterConfig config;
    std::string upperName;  // the virtual adapter's name; empty: the scene's default
};

// Parses one specification; answers why it is wrong, or nothing.
std::optional<std::string> parseAdapter(const std::string& text, AdapterSpec* spec);
// "802.3,wan": the media an upper protocol offers.
std::optional<std::string> parseMedia(const std::string& text, std::vector<NDIS_MEDIUM>* media);

std::string mediumName(NDIS_MEDIUM medium);
// A device name in capitals, for comparing names (device names ignore case).
std::string upcasedName(std::string name);
std::string macText(const UCHAR* address, ULONG length);

// The text of --help that explains an adapter description.
extern const char* const kAdapterHelp;

}  // namespace vokhost
