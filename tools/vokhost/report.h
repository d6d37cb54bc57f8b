// What vokhost tells its user: the driver's state in plain terms, and the
// verifier's findings. Only the report reads the driver's records.
#pragma once
#include <nt/ntdef.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"

struct PluginRegistration;

namespace vokhost {

// "STATUS_SUCCESS (0x00000000)" and the like, for the statuses a load meets.
std::string statusText(NTSTATUS status);

// The parameters the driver put in force, name and value, in reading order.
std::vector<std::pair<std::string, ULONG>> parametersInForce();

// printf into `out`.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...);

// A plugin's name as it registered, "(no name)" without one.
std::string pluginName(const PluginRegistration* plugin);

// One "  label   value" line.
void line(const std::string& label, const std::string& value);

// DriverEntry's answer; once started, the control device's answers and the
// parameters in force; on failure, what the failure usually means.
void reportDriverEntry(NTSTATUS entry);
// Each Binding as the driver holds it, in list order, with the protocol
// bound above it.
void reportBindings(const world::Scene& scene, const world::UpperProtocol* protocol);
std::string bindingsText(const world::Scene& scene, const world::UpperProtocol* protocol);
// Whether any Binding outlived the unbinding.
void reportBindingsLeft();
// Each registered plugin, newest first: its interface version, pools and
// order value, and the filters it is attached to.
void reportPlugins();
std::string pluginsText();
// What drivers printed with DbgPrint since the last report, one line each.
void reportDebugOutput();

// Collects the verifier's findings from construction until `report`, which
// adds the memory and objects left behind and prints them.
class Findings {
public:
    Findings();
    ~Findings();
    Findings(const Findings&) = delete;
    Findings& operator=(const Findings&) = delete;

    // Prints the findings; answers `exitCode`, or 2 when it was 0 and
    // there are findings.
    int report(int exitCode);

private:
    std::vector<platform::verifier::Violation> findings_;
};

// Prints (--verbose) and saves (--save-registry) the registry as the driver
// left it. Answers the exit status when it cannot be saved.
std::optional<int> reportRegistry(const Options& options);

}  // namespace vokhost
