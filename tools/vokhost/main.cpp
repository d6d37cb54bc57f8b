// vokhost: loads VOK into the platform, runs it, unloads it, and reports
// what the driver did and what the verifier found.
//
// Exit status: 0 when the driver started and unloaded leaving nothing
// behind; 1 when DriverEntry failed; 2 when the verifier found anything
// (a rule broken, memory or objects left); 3 for a registry file that cannot
// be read or written. Usage errors exit with CLI11's code (105 and the like).
#include <CLI/CLI.hpp>
#include <platform/io.h>
#include <platform/loader.h>
#include <platform/registry.h>
#include <platform/system.h>
#include <platform/verifier.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <string>

#include <world/scene.h>

#include "binding.h"
#include "context.h"
#include "dispatch.h"
#include "entry.h"
#include "report.h"
#include "scene_options.h"

namespace {

struct Options {
    std::string registryFile;
    std::string saveRegistryFile;
    std::string os = "5.1";
    bool verbose = false;
    std::vector<std::string> adapters;
    bool noAdapters = false;
    std::string protocolMedia = "802.3";
    bool noProtocol = false;
};

// Each Binding as the driver holds it, in list order.
void reportBindings(const world::Scene& scene, const world::UpperProtocol* protocol)
{
    List* list = DrvContext->bindingList;
    std::vector<const Binding*> bindings;
    WinLockAcquire(&list->lock);
    PVOID e = nullptr;
    for (ListFirst(&e, list); e != nullptr; ListNext(&e, list, e, ListForward)) bindings.push_back((const Binding*)e);
    WinLockRelease(&list->lock);
    std::printf("  bindings (%zu):\n", bindings.size());
    for (const Binding* b : bindings) {
        const bool ready = b->lookaheadKnown && b->maxTotalSizeKnown && b->addressKnown && !b->queriesStarted;
        const std::string ordinal = b->ordinal == PRO_NO_ORDINAL ? "none" : std::to_string(b->ordinal);
        std::string upper;
        for (const world::Adapter* a : scene.adapters())
            if (a->name() == b->lowerNameNarrow) upper = scene.upperNameOf(*a);
        std::printf("    %s  ordinal %s\n", b->lowerNameNarrow, ordinal.c_str());
        std::printf("      lower medium %s, presented %s as %s\n", vokhost::mediumName(b->lowerMedium).c_str(),
                    b->miniportHandle ? vokhost::mediumName((NDIS_MEDIUM)b->upperMedium).c_str() : "nothing",
                    upper.empty() ? "-" : upper.c_str());
        std::printf("      current address %s, lookahead %lu, maximum total size %lu\n",
                    vokhost::macText(b->currentAddress, b->currentAddressLength).c_str(),
                    static_cast<unsigned long>(b->lookahead), static_cast<unsigned long>(b->maxTotalSize));
        std::string state = !b->bindingHandle ? "lower adapter not open"
                            : !b->miniportHandle ? "no virtual adapter"
                            : ready ? "ready" : "waiting for the adapter's answers";
        if (protocol != nullptr && !upper.empty())
            state += protocol->boundTo(upper) ? ", " + protocol->config().name + " bound above" : ", no protocol above";
        std::printf("      %s\n", state.c_str());
    }
}

bool parseOs(const std::string& text, ULONG* major, ULONG* minor)
{
    static const std::regex form(R"((\d{1,3})\.(\d{1,3}))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    *major = std::stoul(m[1]);
    *minor = std::stoul(m[2]);
    return true;
}

void line(const std::string& label, const std::string& value)
{
    std::printf("  %-20s %s\n", label.c_str(), value.c_str());
}

// Asks the control device for the driver and plugin interface versions, as a
// user-mode tool would.
void reportControlDevice()
{
    platform::io::UserFile file;
    NTSTATUS status = file.open("\\\\.\\VOK");
    if (!NT_SUCCESS(status)) {
        line("control device", "cannot be opened: " + vokhost::statusText(status));
        return;
    }
    line("control device", "\\Device\\VOK, reachable as \\\\.\\VOK");
    ULONG version[4] = {};
    ULONG returned = 0;
    if (NT_SUCCESS(file.deviceControl(IOCTL_VOK_DRIVER_VERSION, nullptr, 0, version, sizeof version, &returned)) &&
        returned == sizeof version) {
        line("driver version", std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                                   std::to_string(version[2]) + "." + std::to_string(version[3]));
    }
    ULONG interfaceVersion = 0;
    if (NT_SUCCESS(file.deviceControl(IOCTL_VOK_INTERFACE_VERSION, nullptr, 0, &interfaceVersion,
                                      sizeof interfaceVersion, &returned))) {
        line("plugin interface", std::to_string(interfaceVersion >> 16) + "." +
                                     std::to_string(interfaceVersion & 0xFFFF));
    }
    ULONG plugins = 0;
    if (NT_SUCCESS(file.deviceControl(IOCTL_VOK_PLUGIN_COUNT, nullptr, 0, &plugins, sizeof plugins, &returned))) {
        line("plugins", std::to_string(plugins) + " registered");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    CLI::App app{"vokhost: load the VOK driver into the emulated platform, run it, unload it and report."};
    app.add_option("--registry", options.registryFile,
                   "start from the hive in this registry export file (default: an empty registry)")
        ->check(CLI::ExistingFile);
    app.add_option("--save-registry", options.saveRegistryFile, "write the hive to this file after unload");
    app.add_option("--os", options.os, "the version PsGetVersion answers, MAJOR.MINOR")->capture_default_str();
    app.add_flag("-v,--verbose", options.verbose, "also print the registry as the driver left it");
    app.add_option("--adapter", options.adapters, vokhost::kAdapterHelp);
    app.add_flag("--no-adapters", options.noAdapters, "create no adapter (the driver only loads and unloads)");
    app.add_option("--protocol-media", options.protocolMedia,
                   "the media the upper protocol (TCPIP) offers, comma-separated")
        ->capture_default_str();
    app.add_flag("--no-protocol", options.noProtocol, "bind no upper protocol above the virtual adapters");
    CLI11_PARSE(app, argc, argv);

    std::vector<vokhost::AdapterSpec> adapterSpecs;
    for (const std::string& text : options.adapters) {
        vokhost::AdapterSpec spec;
        if (auto error = vokhost::parseAdapter(text, &spec)) {
            std::fprintf(stderr, "vokhost: --adapter %s: %s\n", text.c_str(), error->c_str());
            return 105;
        }
        adapterSpecs.push_back(spec);
    }
    if (adapterSpecs.empty() && !options.noAdapters) adapterSpecs.push_back({});
    world::UpperProtocolConfig protocolConfig;
    if (auto error = vokhost::parseMedia(options.protocolMedia, &protocolConfig.media)) {
        std::fprintf(stderr, "vokhost: --protocol-media: %s\n", error->c_str());
        return 105;
    }

    ULONG major = 0, minor = 0;
    if (!parseOs(options.os, &major, &minor)) {
        std::fprintf(stderr, "vokhost: --os wants MAJOR.MINOR (for example 5.1 or 6.0), not '%s'\n",
                     options.os.c_str());
        return 105;
    }
    platform::setOsVersion(major, minor);

    std::printf("VOK host\n");
    line("operating system", std::to_string(major) + "." + std::to_string(minor));
    platform::registry::reset();
    if (!options.registryFile.empty()) {
        if (auto error = platform::registry::loadFile(options.registryFile)) {
            std::fprintf(stderr, "vokhost: registry file refused: %s\n", error->message().c_str());
            return 3;
        }
        line("registry", "loaded from " + options.registryFile);
    } else {
        line("registry", "empty");
    }

    // Findings are collected and printed at the end, as the verifier's report.
    std::vector<platform::verifier::Violation> findings;
    platform::verifier::setSink([&findings](const platform::verifier::Violation& v) { findings.push_back(v); });

    std::printf("loading VOK\n");
    int exitCode = 0;
    try {
        world::Scene scene;
        NTSTATUS entry = scene.loadDriver("VOK", DriverEntry);
        line("DriverEntry", vokhost::statusText(entry));
        if (NT_SUCCESS(entry)) {
            reportControlDevice();
            line("NDIS", "layered miniport and protocol \"VOK\" registered");
            std::printf("  parameters in force (SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters):\n");
            for (const auto& [name, value] : vokhost::parametersInForce())
                std::printf("    %-22s %lu\n", name.c_str(), static_cast<unsigned long>(value));

            for (const auto& spec : adapterSpecs) {
                world::Adapter& adapter = scene.addAdapter(spec.config, spec.upperName);
                line("adapter", adapter.name() + " (" + vokhost::mediumName(adapter.config().medium) + ")");
            }
            world::UpperProtocol* protocol = nullptr;
            if (!options.noProtocol && !adapterSpecs.empty()) protocol = &scene.addUpperProtocol(protocolConfig);
            if (!adapterSpecs.empty()) {
                std::printf("binding\n");
                scene.bind();
                reportBindings(scene, protocol);
                std::printf("unbinding\n");
                scene.unbindAll();
                line("bindings left", DrvContext->bindingList->head == nullptr ? "none" : "some (see the verifier)");
            }
            for (world::Adapter* adapter : scene.adapters()) adapter->remove();

            std::printf("unloading VOK\n");
            NTSTATUS unload = scene.unloadDriver();
            line("unload", NT_SUCCESS(unload) ? "done" : "refused: " + vokhost::statusText(unload));
            if (!NT_SUCCESS(unload)) exitCode = 2;
        } else {
            if (entry == STATUS_INSUFFICIENT_RESOURCES)
                line("", "the driver could not get the resources it asks for (see PacketPoolSize, FragmentPoolSize)");
            exitCode = 1;
        }
        scene.teardown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vokhost: the scene could not be built: %s\n", e.what());
        exitCode = 2;
    }

    platform::verifier::setSink({});
    for (const auto& usage : platform::verifier::outstandingMemory()) {
        findings.push_back({"NdisFreeMemory", "memory left allocated with pool tag '" +
                                                   platform::verifier::tagText(usage.tag) + "': " +
                                                   std::to_string(usage.blocks) + " block(s), " +
                                                   std::to_string(usage.bytes) + " bytes"});
    }
    for (const auto& object : platform::verifier::outstandingObjects())
        findings.push_back({object.kind, object.description + " left behind"});
    if (findings.empty()) {
        std::printf("verifier: no findings\n");
    } else {
        std::printf("verifier: %zu finding(s)\n", findings.size());
        for (const auto& f : findings) std::printf("  %s: %s\n", f.routine.c_str(), f.message.c_str());
        if (exitCode == 0) exitCode = 2;
    }

    if (options.verbose) {
        std::printf("registry after unload:\n%s", platform::registry::saveText().text.c_str());
    }
    if (!options.saveRegistryFile.empty()) {
        if (auto error = platform::registry::saveFile(options.saveRegistryFile)) {
            std::fprintf(stderr, "vokhost: cannot save the registry: %s\n", error->c_str());
            return 3;
        }
        std::printf("registry saved to %s\n", options.saveRegistryFile.c_str());
    }
    return exitCode;
}
