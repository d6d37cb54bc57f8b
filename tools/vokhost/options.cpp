#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <regex>

namespace vokhost {

namespace {

bool parseOs(const std::string& text, ULONG* major, ULONG* minor)
{
    static const std::regex form(R"((\d{1,3})\.(\d{1,3}))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    *major = std::stoul(m[1]);
    *minor = std::stoul(m[2]);
    return true;
}

// Device names ignore case.
std::string upcased(std::string name)
{
    for (char& c : name) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return name;
}

// Every adapter name and virtual adapter name given must differ from every
// other: NDIS would bind one of two adapters of the same name, and a virtual
// adapter named like an adapter would be bound below itself.
std::optional<std::string> checkNames(const std::vector<AdapterSpec>& adapters)
{
    std::map<std::string, std::string> taken;  // upcased name -> "name=..." or "upper=..."
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const std::string which = "--adapter " + std::to_string(i + 1) + ": ";
        for (const auto& [key, name] : {std::pair<std::string, std::string>{"name", adapters[i].config.deviceName},
                                        {"upper", adapters[i].upperName}}) {
            if (name.empty()) continue;
            auto [it, fresh] = taken.emplace(upcased(name), key + "=" + name);
            if (!fresh) return which + key + "=" + name + " is already taken by " + it->second;
        }
    }
    return std::nullopt;
}

// A replay needs an adapter to replay on, and a sent one a protocol to send.
std::optional<std::string> checkReplay(const Options& options, bool noProtocol)
{
    const bool replaying = !options.replayFile.empty() || !options.replaySendFile.empty();
    const std::string& wanted = options.replayAdapter;
    if (!wanted.empty() && !replaying) return std::string("--replay-adapter wants --replay or --replay-send");
    if (options.pace && !replaying) return std::string("--pace wants --replay or --replay-send");
    if (replaying && options.adapters.empty()) return std::string("a replay wants an adapter (not --no-adapters)");
    if (!options.replaySendFile.empty() && noProtocol)
        return std::string("--replay-send wants the upper protocol (not --no-protocol)");
    if (!wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos &&
        (wanted.size() > 6 || std::stoul(wanted) < 1 || std::stoul(wanted) > options.adapters.size()))
        return "--replay-adapter " + wanted + ": there are " + std::to_string(options.adapters.size()) +
               " adapter(s), numbered from 1";
    return std::nullopt;
}

}  // namespace

std::optional<int> readOptions(int argc, char** argv, Options* options)
{
    std::string os = "5.1";
    std::vector<std::string> adapters;
    bool noAdapters = false;
    std::string protocolMedia = "802.3";
    bool noProtocol = false;

    CLI::App app{"vokhost: load the VOK driver into the emulated platform, run it, unload it and report."};
    // The file is checked when it is loaded, which tells why it cannot be.
    app.add_option("--registry", options->registryFile,
                   "start from the hive in this registry export file (default: an empty registry)");
    app.add_option("--save-registry", options->saveRegistryFile, "write the hive to this file after unload");
    app.add_option("--os", os, "the version PsGetVersion answers, MAJOR.MINOR")->capture_default_str();
    app.add_flag("-v,--verbose", options->verbose, "also print the registry as the driver left it");
    app.add_option("--adapter", adapters, kAdapterHelp);
    app.add_flag("--no-adapters", noAdapters, "create no adapter (the driver only loads and unloads)");
    app.add_option("--protocol-media", protocolMedia, "the media the upper protocol (TCPIP) offers, comma-separated")
        ->capture_default_str();
    app.add_flag("--no-protocol", noProtocol, "bind no upper protocol above the virtual adapters");
    app.add_option("--plugin", options->plugins,
                   "load this plugin (a shared object exporting DriverEntry) after the driver; repeatable, in "
                   "load order; its configuration is its service key's Parameters in the registry file");
    app.add_option("--deregister-wait", options->deregisterWait,
                   "milliseconds VOK waits, when a plugin deregisters, for the packets it still holds")
        ->capture_default_str()
        ->check(CLI::Range(0u, 600000u));
    app.add_option("--control", options->controlPath,
                   "serve the control device \\\\.\\VOK (for vokctl) through a Unix socket at this path, owner "
                   "only, until interrupted (SIGINT, SIGTERM)");
    app.add_option("--replay", options->replayFile,
                   "indicate the frames of this capture (pcap or pcapng) on an adapter as received");
    app.add_option("--replay-send", options->replaySendFile,
                   "have the upper protocol send the frames of this capture down to an adapter (after --replay "
                   "when both are given)");
    app.add_option("--replay-adapter", options->replayAdapter,
                   "the adapter the capture is replayed on: its device name, or its number from 1 in the order of "
                   "--adapter (default: the first)");
    app.add_flag("--pace", options->pace, "replay at the capture's own pace (default: at full speed)");
    app.add_option("--write-wire", options->writeWire, "write the frames that reached the adapters to this capture");
    app.add_option("--write-up", options->writeUp, "write the frames that reached the protocol to this capture");
    app.add_flag("--trace", options->trace,
                 "print each packet: its number, direction, adapter, length and a summary of the frame, then each "
                 "plugin it visited in rank order with its verdict, then its fate");
    CLI::Option* json = app.add_option("--json", options->jsonFile,
                                       "the same trace as JSON lines, one object per packet, on stdout or in FILE")
                            ->expected(0, 1)
                            ->type_name("[FILE]");
    app.add_flag("--show-order", options->showOrder,
                 "print, per adapter and direction, the attachments in the order a packet meets them: plugin, "
                 "filter, rank, order value and where it came from");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);  // prints the help or the error
        return status == 0 ? ExitClean : ExitUsage;
    }

    options->json = json->count() != 0;

    for (const std::string& text : adapters) {
        AdapterSpec spec;
        if (auto error = parseAdapter(text, &spec)) {
            std::fprintf(stderr, "vokhost: --adapter %s: %s\n", text.c_str(), error->c_str());
            return ExitUsage;
        }
        options->adapters.push_back(spec);
    }
    if (auto error = checkNames(options->adapters)) {
        std::fprintf(stderr, "vokhost: %s\n", error->c_str());
        return ExitUsage;
    }
    if (options->adapters.empty() && !noAdapters) options->adapters.push_back({});
    if (auto error = checkReplay(*options, noProtocol)) {
        std::fprintf(stderr, "vokhost: %s\n", error->c_str());
        return ExitUsage;
    }
    if (auto error = parseMedia(protocolMedia, &options->protocolConfig.media)) {
        std::fprintf(stderr, "vokhost: --protocol-media: %s\n", error->c_str());
        return ExitUsage;
    }
    options->protocol = !noProtocol;
    if (!parseOs(os, &options->osMajor, &options->osMinor)) {
        std::fprintf(stderr, "vokhost: --os wants MAJOR.MINOR (for example 5.1 or 6.0), not '%s'\n", os.c_str());
        return ExitUsage;
    }
    return std::nullopt;
}

}  // namespace vokhost
