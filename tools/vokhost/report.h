// What vokhost tells its user: the driver's state in plain terms, and the
// verifier's findings. Only the report reads the driver's records.
#pragma once
#include <nt/ntdef.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <mutex>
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

// A plugin as vokhost knows it, so that findings name the plugin they
// belong to: what it registered as, and the driver it was loaded as.
struct PluginIdentity {
    std::string name;          // its registration's name
    ULONG poolTag;             // the pool tag of its memory ("*abc")
    std::string driver;        // "\Driver\<service>"
    const void* packetPool;    // the pools VOK made for it
    const void* bufferPool;
};
// Records the registrations on the plugin list that are not known yet as
// belonging to `driver`, the plugin just loaded.
void notePlugins(PDRIVER_OBJECT driver);
// "memleak (\Driver\memleak, pool tag '*mem')".
std::string identityText(const PluginIdentity& plugin);
// Checks, after `driver` unloaded, that the pools VOK made for its plugins
// have every packet and buffer back; a finding names the plugin otherwise.
void checkPluginPools(const std::string& driver);
// "\Driver\<service>".
std::string driverName(PDRIVER_OBJECT driver);

// Collects the verifier's findings from construction until `report`, which
// adds the memory and objects left behind and prints them, grouped by the
// plugin they belong to (by the driver whose code broke a rule, the pool tag
// of memory left, the pool of descriptors left).
class Findings {
public:
    Findings();
    ~Findings();
    Findings(const Findings&) = delete;
    Findings& operator=(const Findings&) = delete;

    // A finding of the host's own (what a plugin left at its unload).
    static void add(platform::verifier::Violation finding);
    // Prints the findings; answers `exitCode`, or 2 when it was 0 and
    // there are findings.
    int report(int exitCode);

private:
    struct Charged {
        platform::verifier::Violation finding;
        const PluginIdentity* plugin;  // null: not charged to a plugin
    };
    std::mutex lock_;  // reports come from any thread
    std::vector<Charged> findings_;  // guarded by lock_
};

// Prints (--verbose) and saves (--save-registry) the registry as the driver
// left it. Answers the exit status when it cannot be saved.
std::optional<int> reportRegistry(const Options& options);

}  // namespace vokhost
