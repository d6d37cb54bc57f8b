#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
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

}  // namespace

std::optional<int> readOptions(int argc, char** argv, Options* options)
{
    std::string os = "5.1";
    std::vector<std::string> adapters;
    bool noAdapters = false;
    std::string protocolMedia = "802.3";
    bool noProtocol = false;

    CLI::App app{"vokhost: load the VOK driver into the emulated platform, run it, unload it and report."};
    app.add_option("--registry", options->registryFile,
                   "start from the hive in this registry export file (default: an empty registry)")
        ->check(CLI::ExistingFile);
    app.add_option("--save-registry", options->saveRegistryFile, "write the hive to this file after unload");
    app.add_option("--os", os, "the version PsGetVersion answers, MAJOR.MINOR")->capture_default_str();
    app.add_flag("-v,--verbose", options->verbose, "also print the registry as the driver left it");
    app.add_option("--adapter", adapters, kAdapterHelp);
    app.add_flag("--no-adapters", noAdapters, "create no adapter (the driver only loads and unloads)");
    app.add_option("--protocol-media", protocolMedia, "the media the upper protocol (TCPIP) offers, comma-separated")
        ->capture_default_str();
    app.add_flag("--no-protocol", noProtocol, "bind no upper protocol above the virtual adapters");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    for (const std::string& text : adapters) {
        AdapterSpec spec;
        if (auto error = parseAdapter(text, &spec)) {
            std::fprintf(stderr, "vokhost: --adapter %s: %s\n", text.c_str(), error->c_str());
            return 105;
        }
        options->adapters.push_back(spec);
    }
    if (options->adapters.empty() && !noAdapters) options->adapters.push_back({});
    if (auto error = parseMedia(protocolMedia, &options->protocolConfig.media)) {
        std::fprintf(stderr, "vokhost: --protocol-media: %s\n", error->c_str());
        return 105;
    }
    options->protocol = !noProtocol;
    if (!parseOs(os, &options->osMajor, &options->osMinor)) {
        std::fprintf(stderr, "vokhost: --os wants MAJOR.MINOR (for example 5.1 or 6.0), not '%s'\n", os.c_str());
        return 105;
    }
    return std::nullopt;
}

}  // namespace vokhost
