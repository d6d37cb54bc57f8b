/*
 * Turns the command line into a filled Options, or into an exit status when the run should not go
 * on. readOptions lets CLI11 store the plain values, then works through the adapters, media, OS
 * version and trace limit itself and passes the result to the check functions. Each check answers
 * a message or nullopt; readOptions prints the message to stderr and answers ExitUsage. The order
 * matters: the names given are compared first, then a missing adapter and missing names are filled
 * in, and only after that can the replay and TAP options be matched against them.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>

namespace vokhost {

namespace {

// The whole text has to match, so "5.1" gives 5 and 1, while "5" and "5.1.2" are refused. At most
// three digits per part keep std::stoul within its range, and both outputs stay untouched when the
// form is wrong.
bool parseOs(const std::string& text, ULONG* major, ULONG* minor)
{
    static const std::regex form(R"((\d{1,3})\.(\d{1,3}))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    *major = std::stoul(m[1]);
    *minor = std::stoul(m[2]);
    return true;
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
            // An adapter without a name gets one from nameAdapters after this check, so two
            // unnamed ones do not count as duplicates.
            if (name.empty()) continue;
            // emplace keeps the first holder, so the message can cite it: name=A on adapter 1 and
            // upper=a on adapter 2 give "--adapter 2: upper=a is already taken by name=A".
            auto [it, fresh] = taken.emplace(upcasedName(name), key + "=" + name);
            if (!fresh) return which + key + "=" + name + " is already taken by " + it->second;
        }
    }
    return std::nullopt;
}

// An --adapter without name= gets the name the emulated adapters make up,
// \Device\{WORLD-N} for the Nth of them, here, so that the checks below
// know every adapter's name before the scene exists.
void nameAdapters(std::vector<AdapterSpec>* adapters)
{
    unsigned made = 0;
    // The counter moves only for unnamed adapters: of three with the second one named, the first
    // becomes \Device\{WORLD-1} and the third \Device\{WORLD-2}.
    for (AdapterSpec& a : *adapters)
        if (a.config.deviceName.empty()) a.config.deviceName = "\\Device\\{WORLD-" + std::to_string(++made) + "}";
}

// A replay needs an adapter to replay on, and a sent one a protocol to send.
// A number names the Nth --adapter (the --interface adapters go by name).
std::optional<std::string> checkReplay(const Options& options, bool noProtocol)
{
    const bool replaying = !options.replayFile.empty() || !options.replaySendFile.empty();
    const std::string& wanted = options.replayAdapter;
    if (!wanted.empty() && !replaying) return std::string("--replay-adapter wants --replay or --replay-send");
    if (options.pace && !replaying) return std::string("--pace wants --replay or --replay-send");
    if (replaying && options.adapters.empty() && options.interfaces.empty())
        return std::string("a replay wants an adapter (not --no-adapters)");
    if (!options.replaySendFile.empty() && noProtocol)
        return std::string("--replay-send wants the upper protocol (not --no-protocol)");
    if (wanted.empty()) return std::nullopt;
    // One character that is not a digit makes this a name, so a device name of digits alone is
    // read as a number. The tests above guarantee at least one adapter or interface here, so the
    // lists in the messages below cannot be empty.
    if (wanted.find_first_not_of("0123456789") != std::string::npos) {
        // A name: the device name of an adapter (an --interface's is
        // \Device\NAME, and it also goes by NAME), ignoring case.
        std::vector<std::string> names;
        for (const std::string& i : options.interfaces) names.push_back("\\Device\\" + i);
        for (const AdapterSpec& a : options.adapters) names.push_back(a.config.deviceName);
        std::string list;
        for (const std::string& name : names) {
            if (upcasedName(name) == upcasedName(wanted) || upcasedName(name) == upcasedName("\\Device\\" + wanted))
                return std::nullopt;
            list += (list.empty() ? "" : ", ") + name;
        }
        return "--replay-adapter " + wanted + ": no such adapter (there are " + list + ")";
    }
    const std::size_t count = options.adapters.size();
    // More than six digits become 0, which is out of range like "0" itself and keeps std::stoul
    // from overflowing. With two adapters, "2" and "02" pass and "3" is refused.
    const unsigned long n = wanted.size() > 6 ? 0 : std::stoul(wanted);
    if (n >= 1 && n <= count) return std::nullopt;
    // The run has only --interface adapters here, which are chosen by name, so the message lists
    // those names instead of a number range.
    if (count == 0) {
        std::string names;
        for (const std::string& i : options.interfaces) names += (names.empty() ? "" : ", ") + i;
        return "--replay-adapter " + wanted + ": a number counts the --adapter adapters, and there is none; name " +
               "the adapter instead (--interface " + names + ")";
    }
    return "--replay-adapter " + wanted + ": there " + (count == 1 ? "is 1 --adapter" : "are " + std::to_string(count) +
           " --adapter adapters") + ", numbered from 1";
}

// A Linux interface name as the kernel takes it: 1 to 15 bytes, none of
// them '/', ':' or white space.
std::optional<std::string> checkLinuxName(const std::string& name)
{
    // The kernel's name buffer holds 16 bytes including the terminating null, which leaves 15 for
    // the name.
    if (name.empty() || name.size() > 15) return "'" + name + "' is not a Linux interface name (1 to 15 characters)";
    for (char c : name)
        if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n')
            return "'" + name + "' is not a Linux interface name (no '/', ':' or spaces)";
    return std::nullopt;
}

// --interface and --tap: names the kernel takes, each device once, each TAP
// over an adapter the run has, no two TAPs over one adapter.
std::optional<std::string> checkLive(Options* options, const std::vector<std::string>& taps)
{
    // Linux names are compared exactly, so eth0 and ETH0 are two devices. Interfaces and TAPs
    // share this map, which keeps one name from serving as both.
    std::map<std::string, std::string> taken;  // Linux name -> the option that took it
    for (const std::string& name : options->interfaces) {
        if (auto error = checkLinuxName(name)) return "--interface " + *error;
        if (!taken.emplace(name, "--interface").second) return "--interface " + name + " is given twice";
    }
    std::map<std::string, std::string> over;  // upcased adapter -> the TAP above it
    for (const std::string& text : taps) {
        Options::Tap tap;
        const auto colon = text.find(':');
        // Only the first colon splits: "tap0:eth0" gives tap0 over eth0. Without a colon substr
        // takes the whole text, and both "tap0" and "tap0:" leave over empty, which selects the
        // default adapter.
        tap.name = text.substr(0, colon);
        if (colon != std::string::npos) tap.over = text.substr(colon + 1);
        if (auto error = checkLinuxName(tap.name)) return "--tap " + *error;
        if (auto [it, fresh] = taken.emplace(tap.name, "--tap"); !fresh)
            return "--tap " + tap.name + " is already taken by " + it->second + " " + tap.name;
        // options->protocol has to be set before checkLive is called; readOptions does so just
        // ahead of it.
        if (!options->protocol) return "--tap " + tap.name + " needs the upper protocol: drop --no-protocol";
        std::string below = tap.over;
        if (below.empty()) {
            // Interfaces take precedence because LiveTraffic adds their adapters ahead of the
            // others. joinProtocol resolves an empty over to the first adapter of the scene, and
            // this choice has to agree with that.
            if (!options->interfaces.empty()) below = options->interfaces.front();
            else if (!options->adapters.empty()) below = options->adapters.front().config.deviceName;
            else return "--tap " + tap.name + " needs an adapter below it: drop --no-adapters or add --interface";
        } else {
            bool known = false;
            // An interface must be spelled exactly as in --interface, while an adapter's device
            // name matches in any case.
            for (const std::string& i : options->interfaces) known |= i == below;
            for (const AdapterSpec& a : options->adapters)
                known |= upcasedName(a.config.deviceName) == upcasedName(below);
            if (!known)
                return "--tap " + text + ": " + below +
                       " is neither an --interface nor the name= of an --adapter of this run";
        }
        // The key is the resolved adapter, so a default counts too: with eth0 as the first
        // interface, "tap0" and "tap1:eth0" collide.
        if (auto [it, fresh] = over.emplace(upcasedName(below), tap.name); !fresh)
            return "--tap " + tap.name + ": TAP device " + it->second + " already stands above " +
                   (below.empty() ? "the first adapter" : below);
        // over is stored as typed, possibly empty. The resolved name in below serves only these
        // checks, and joinProtocol does its own lookup in the scene.
        options->taps.push_back(tap);
    }
    return std::nullopt;
}

}  // namespace

// Answers nullopt when the run should go on and an exit status otherwise. *options is written as
// parsing proceeds, so it may be half filled when a status comes back; main returns at once in
// that case.
std::optional<int> readOptions(int argc, char** argv, Options* options)
{
    // These locals hold text and flags that need more work after parsing. Their defaults must be
    // set before the options are declared, since capture_default_str takes the current value for
    // the help text.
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
    // The interval has to be at least 1 ms, unlike --deregister-wait, which accepts 0. Values
    // outside either range are refused during the parse.
    app.add_option("--detach-look", options->detachLook,
                   "milliseconds between the ten looks the removal request (vokctl detach-all) takes for plugins "
                   "that have not yet deregistered")
        ->capture_default_str()
        ->check(CLI::Range(1u, 60000u));
    app.add_option("--control", options->controlPath,
                   "serve the control device \\\\.\\VOK (for vokctl) through a Unix socket at this path, owner "
                   "only, until interrupted (SIGINT, SIGTERM)");
    app.add_option("--replay", options->replayFile,
                   "indicate the frames of this capture (pcap or pcapng) on an adapter as received");
    app.add_option("--replay-send", options->replaySendFile,
                   "have the upper protocol send the frames of this capture down to an adapter (after --replay "
                   "when both are given)");
    app.add_option("--replay-adapter", options->replayAdapter,
                   "the adapter the capture is replayed on: its device name (or an --interface's name), or its "
                   "number from 1 in the order of --adapter (default: the first adapter, an --interface's when "
                   "there is one)");
    app.add_flag("--pace", options->pace, "replay at the capture's own pace (default: at full speed)");
    app.add_option("--write-wire", options->writeWire, "write the frames that reached the adapters to this capture");
    app.add_option("--write-up", options->writeUp, "write the frames that reached the protocol to this capture");
    app.add_flag("--trace", options->trace,
                 "print each packet: its number, direction, adapter, length and a summary of the frame, then each "
                 "plugin it visited in rank order with its verdict, then its fate");
    std::string traceLimit;
    app.add_option("--trace-limit", traceLimit,
                   "trace (--trace, --json) only the first N packets of each direction, send and receive; the "
                   "verdicts per plugin still count them all")
        ->type_name("N");
    // The file is optional, so --json alone is valid. The Option pointer is kept because its count
    // tells whether the option was given at all, which an empty file name cannot.
    CLI::Option* json = app.add_option("--json", options->jsonFile,
                                       "the same trace as JSON lines, one object per packet, on stdout or in FILE")
                            ->expected(0, 1)
                            ->type_name("[FILE]");
    app.add_flag("--show-order", options->showOrder,
                 "print, per adapter and direction, the attachments in the order a packet meets them: plugin, "
                 "filter, rank, order value and where it came from");
    app.add_option("--interface", options->interfaces,
                   "make this Linux Ethernet interface a lower adapter (a packet socket): the frames it receives go "
                   "up through VOK, the frames VOK sends go out on it; repeatable; runs until interrupted (needs "
                   "CAP_NET_RAW)");
    std::vector<std::string> taps;
    app.add_option("--tap", taps,
                   "NAME[:ADAPTER]: put the Linux TAP device NAME (made if missing) above the virtual adapter of "
                   "ADAPTER (an --interface or an adapter's name=; default: the first), so that the Linux network "
                   "stack is the protocol there; repeatable; runs until interrupted (needs CAP_NET_ADMIN)");
    bool noPromiscuous = false;
    app.add_flag("--no-promiscuous", noPromiscuous,
                 "leave the --interface devices in their own receive mode (by default they take every frame on "
                 "their wire, as the TAP above them has an address of its own)");
    // CLI11 reports a request for help by throwing as well. app.exit answers 0 for it, which
    // becomes ExitClean; its various error codes all become ExitUsage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);  // prints the help or the error
        return status == 0 ? ExitClean : ExitUsage;
    }

    options->json = json->count() != 0;
    // An empty text leaves options->traceLimit at the default it came with.
    if (!traceLimit.empty()) {
        // Digits only: CLI11's integer reading takes signs, spaces and 0x.
        const bool digits = traceLimit.size() <= 10 && traceLimit.find_first_not_of("0123456789") == std::string::npos;
        // Ten digits always fit in unsigned long long, so the range test below is exact:
        // 4294967295 passes and 4294967296 does not. Malformed text becomes 0 and is refused
        // together with a real 0.
        const unsigned long long n = digits ? std::strtoull(traceLimit.c_str(), nullptr, 10) : 0;
        if (n == 0 || n > 0xFFFFFFFFull) {
            std::fprintf(stderr, "vokhost: --trace-limit wants a positive whole number of packets, not '%s'\n",
                         traceLimit.c_str());
            return ExitUsage;
        }
        options->traceLimit = static_cast<ULONG>(n);
    }

    // The first text that does not parse ends the run. The specs keep the order of the command
    // line, which is the numbering that checkNames reports and --replay-adapter counts by.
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
    // With --interface, the emulated adapter that stands in when no
    // --adapter is given is not made: the live devices join the first.
    if (options->adapters.empty() && !noAdapters && options->interfaces.empty()) options->adapters.push_back({});
    nameAdapters(&options->adapters);
    if (auto error = checkReplay(*options, noProtocol)) {
        std::fprintf(stderr, "vokhost: %s\n", error->c_str());
        return ExitUsage;
    }
    if (auto error = parseMedia(protocolMedia, &options->protocolConfig.media)) {
        std::fprintf(stderr, "vokhost: --protocol-media: %s\n", error->c_str());
        return ExitUsage;
    }
    // checkLive reads protocol, so it is set first. Both flags on the command line are the
    // negative of the field they fill.
    options->protocol = !noProtocol;
    options->promiscuous = !noPromiscuous;
    // Besides checking, this call splits the --tap texts and fills options->taps, which
    // LiveTraffic::open reads.
    if (auto error = checkLive(options, taps)) {
        std::fprintf(stderr, "vokhost: %s\n", error->c_str());
        return ExitUsage;
    }
    if (!parseOs(os, &options->osMajor, &options->osMinor)) {
        std::fprintf(stderr, "vokhost: --os wants MAJOR.MINOR (for example 5.1 or 6.0), not '%s'\n", os.c_str());
        return ExitUsage;
    }
    // The file and socket paths have only been stored by now; nothing in readOptions tries to open
    // them.
    return std::nullopt;
}

}  // namespace vokhost
