/*
 * Turns the driver's own records and the platform verifier's findings into plain text, mostly on
 * stdout. The text builders copy entry pointers out of the driver's lists under the list lock and
 * format them afterwards; run() both prints their strings and serves them on the control socket. A
 * table of plugin identities, filled after each plugin load, links names, pool tags, drivers and
 * pools. Findings gathers violations through the verifier's sink while the run goes on and charges
 * them against that table in report(). The functions that walk the driver's lists read DrvContext
 * without a null check, so the driver must be loaded when they run.
 */
#include "report.h"

#include <platform/io.h>
#include <platform/registry.h>
#include <platform/text.h>

#include <cstdarg>
#include <deque>
#include <cstdio>

#include <platform/system.h>

#include "binding.h"
#include "context.h"
#include "dispatch.h"
#include "filter.h"
#include "memory.h"

namespace vokhost {

namespace {

// Asks the control device for the driver and plugin interface versions, as a
// user-mode tool would.
void reportControlDevice()
{
    platform::io::UserFile file;
    NTSTATUS status = file.open("\\\\.\\VOK");
    if (!NT_SUCCESS(status)) {
        line("control device", "cannot be opened: " + statusText(status));
        return;
    }
    line("control device", "\\Device\\VOK, reachable as \\\\.\\VOK");
    // The version is four ULONGs, and a reply of any other length prints no line, so a partly
    // filled array is not shown as a version.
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
        // The high 16 bits are the major number and the low 16 the minor: 0x00020001 prints as
        // "2.1".
        line("plugin interface", std::to_string(interfaceVersion >> 16) + "." +
                                     std::to_string(interfaceVersion & 0xFFFF));
    }
    ULONG plugins = 0;
    if (NT_SUCCESS(file.deviceControl(IOCTL_VOK_PLUGIN_COUNT, nullptr, 0, &plugins, sizeof plugins, &returned))) {
        line("plugins", std::to_string(plugins) + " registered");
    }
}

// Why the driver's Parameters key can be neither opened nor created, as the
// driver walks to it from HKEY_LOCAL_MACHINE (creating what is missing), or
// nothing when it can be.
std::optional<std::string> parametersKeyProblem()
{
    namespace reg = platform::registry;
    // Tries one component at a time, so the answer names the first key on the way that fails
    // rather than the whole path.
    std::string path = "HKEY_LOCAL_MACHINE";
    for (const char* component : {"SYSTEM", "CurrentControlSet", "Services", "VOK", "Parameters"}) {
        path += "\\";
        path += component;
        const NTSTATUS status = reg::openStatus(path);
        if (NT_SUCCESS(status)) continue;
        // Links are looked at before missing keys: a link whose target is gone also answers
        // STATUS_OBJECT_NAME_NOT_FOUND, and would otherwise pass for a key the driver can simply
        // create.
        if (reg::isLink(path)) {
            const std::string target = reg::linkTarget(path).value_or("nothing valid");
            if (status == STATUS_OBJECT_NAME_NOT_FOUND)
                return path + " is a symbolic link to " + target + ", which does not exist";
            return path + " is a symbolic link to " + target + " that cannot be followed: " +
                   reg::openFailureText(status);
        }
        // A missing key the driver creates, and everything below it.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && reg::openStatus(path.substr(0, path.rfind('\\'))) == STATUS_SUCCESS)
            return std::nullopt;
        return path + " cannot be opened: " + reg::openFailureText(status);
    }
    // Reached when each component opened, down to Parameters itself.
    return std::nullopt;
}

}  // namespace

void appendf(std::string& out, const char* format, ...)
{
    // Short texts are formatted on the stack; a longer one is formatted a second time into a
    // string of the exact size, using the length the first pass answered.
    char small[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // A negative count is a formatting error; `out` is left as it was.
    if (n < 0) return;
    // The count leaves out the terminating null, so 255 characters still fit in `small` and 256
    // need the second pass.
    if (std::size_t(n) < sizeof small) {
        out.append(small, std::size_t(n));
        return;
    }
    std::string large(std::size_t(n) + 1, '\0');
    // The first vsnprintf used up `args`, so the list has to be started again before it can be
    // read a second time.
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    // Appends n characters, leaving out the null that vsnprintf wrote into the extra byte.
    out.append(large.data(), std::size_t(n));
}

std::string pluginName(const PluginRegistration* p)
{
    // Length counts bytes, not characters, hence the division: a Length of 14 is 7 characters. The
    // buffer is read by that count and needs no terminating null.
    return p->name != nullptr ? platform::utf8(std::u16string(reinterpret_cast<const char16_t*>(p->name->Buffer),
                                                              p->name->Length / sizeof(WCHAR)))
                              : "(no name)";
}

std::string statusText(NTSTATUS status)
{
    // Stays null for a status not listed below, which is then shown by its code alone.
    const char* name = nullptr;
    switch (status) {
    case STATUS_SUCCESS: name = "STATUS_SUCCESS"; break;
    case STATUS_UNSUCCESSFUL: name = "STATUS_UNSUCCESSFUL"; break;
    case STATUS_INSUFFICIENT_RESOURCES: name = "STATUS_INSUFFICIENT_RESOURCES"; break;
    case STATUS_NOT_SUPPORTED: name = "STATUS_NOT_SUPPORTED"; break;
    case STATUS_INVALID_PARAMETER: name = "STATUS_INVALID_PARAMETER"; break;
    case STATUS_OBJECT_NAME_COLLISION: name = "STATUS_OBJECT_NAME_COLLISION"; break;
    case STATUS_BUFFER_TOO_SMALL: name = "STATUS_BUFFER_TOO_SMALL"; break;
    default: break;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return name != nullptr ? std::string(name) + " (" + code + ")" : std::string(code);
}

std::vector<std::pair<std::string, ULONG>> parametersInForce()
{
    const DriverContext* c = DrvContext;
    // Without a driver context there are no parameters to tell, and the answer is an empty list.
    if (c == nullptr) return {};
    return {
        {"PacketPoolSize", c->packetPoolSize},
        {"FragmentPoolSize", c->fragmentPoolSize},
        {"MaximumPlugins", c->maximumPlugins},
        {"FilterAttachLimit", c->filterAttachLimit},
        {"MtuAdjustment", c->mtuAdjustment},
        {"VerifyBindings", c->verifyBindings},
        {"LockBinding", c->lockBinding},
        {"MtuAdjustmentWan", c->mtuAdjustmentWan},
        {"ForcePluginDetach", c->forcePluginDetach},
        {"DisableTaskOffload", c->disableTaskOffload},
        {"IndicatePacket", c->indicatePacket},
        {"SchedulePacketReEnter", c->schedulePacketReEnter},
    };
}

void line(const std::string& label, const std::string& value)
{
    // Labels are padded to 20 columns, so an empty label puts its value under the value of the
    // line before; the explanations of a failed DriverEntry rely on this.
    std::printf("  %-20s %s\n", label.c_str(), value.c_str());
}

void reportDriverEntry(NTSTATUS entry)
{
    line("DriverEntry", statusText(entry));
    // After a failure the control device and the parameters are not asked for. The registry is
    // checked first because it can name the very key at fault; the hint about pool sizes is given
    // when the key is in order and the status speaks of resources.
    if (!NT_SUCCESS(entry)) {
        if (std::optional<std::string> problem = parametersKeyProblem())
            line("", "the driver cannot open its parameters: " + *problem);
        else if (entry == STATUS_INSUFFICIENT_RESOURCES)
            line("", "the driver could not get the resources it asks for (see PacketPoolSize, FragmentPoolSize)");
        return;
    }
    reportControlDevice();
    line("NDIS", "layered miniport and protocol \"VOK\" registered");
    std::printf("  parameters in force (SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters):\n");
    for (const auto& [name, value] : parametersInForce())
        std::printf("    %-22s %lu\n", name.c_str(), static_cast<unsigned long>(value));
}

std::string bindingsText(const world::Scene& scene, const world::UpperProtocol* protocol)
{
    List* list = DrvContext->bindingList;
    // Pointers are gathered under the lock, but the bindings are read after its release, so none
    // may be freed while the text is built. run() stops the control server, which can ask for this
    // text too, before it unbinds the adapters.
    std::vector<const Binding*> bindings;
    WinLockAcquire(&list->lock);
    PVOID e = nullptr;
    for (ListFirst(&e, list); e != nullptr; ListNext(&e, list, e, ListForward)) bindings.push_back((const Binding*)e);
    WinLockRelease(&list->lock);
    std::string out;
    appendf(out, "  bindings (%zu):\n", bindings.size());
    for (const Binding* b : bindings) {
        const std::string ordinal = b->ordinal == PRO_NO_ORDINAL ? "none" : std::to_string(b->ordinal);
        // The name as NDIS gave it: the narrow copy keeps one byte per character.
        const std::string lower =
            platform::utf8(std::u16string(b->lowerName.Buffer, b->lowerName.Length / sizeof(WCHAR)));
        // The virtual adapter's name comes from the scene, matched by the lower adapter's name. It
        // stays empty when no adapter of the scene has that name; a "-" is then shown and nothing
        // is said of a protocol above.
        std::string upper;
        for (const world::Adapter* a : scene.adapters())
            if (a->name() == lower) upper = scene.upperNameOf(*a);
        appendf(out, "    %s  ordinal %s\n", lower.c_str(), ordinal.c_str());
        appendf(out, "      lower medium %s, presented %s as %s\n", mediumName(b->lowerMedium).c_str(),
                b->miniportHandle ? mediumName((NDIS_MEDIUM)b->upperMedium).c_str() : "nothing",
                upper.empty() ? "-" : upper.c_str());
        appendf(out, "      current address %s, lookahead %lu, maximum total size %lu\n",
                macText(b->currentAddress, b->currentAddressLength).c_str(), static_cast<unsigned long>(b->lookahead),
                static_cast<unsigned long>(b->maxTotalSize));
        // Tested in the order a binding comes up, so the first thing lacking is the one named: the
        // lower adapter, then the virtual adapter, then the answers ProBindingReady() waits for.
        std::string state = !b->bindingHandle ? "lower adapter not open"
                            : !b->miniportHandle ? "no virtual adapter"
                            : ProBindingReady(b) ? "ready" : "waiting for the adapter's answers";
        if (protocol != nullptr && !upper.empty())
            state += protocol->boundTo(upper) ? ", " + protocol->config().name + " bound above" : ", no protocol above";
        appendf(out, "      %s\n", state.c_str());
    }
    return out;
}

void reportBindings(const world::Scene& scene, const world::UpperProtocol* protocol)
{
    // fputs rather than printf, since a percent sign in an adapter's name must not be taken as a
    // format.
    std::fputs(bindingsText(scene, protocol).c_str(), stdout);
}

std::string pluginsText()
{
    List* plugins = DrvContext->pluginList;
    std::vector<PluginRegistration*> registered;
    WinLockAcquire(&plugins->lock);
    // Starting from null, ListNext gives the first entry; it gives null again after the last one.
    for (PVOID e = nullptr; ListNext(&e, plugins, e, ListForward) != nullptr;)
        registered.push_back((PluginRegistration*)e);
    WinLockRelease(&plugins->lock);
    std::string out;
    appendf(out, "  plugins (%zu registered, newest first):\n", registered.size());
    for (PluginRegistration* p : registered) {
        const PluginCharacteristics* c = p->characteristics;
        appendf(out, "    %s  interface %lu.%lu, pools of %lu packets and %lu buffers, order value %lu\n",
                pluginName(p).c_str(), static_cast<unsigned long>(c->version >> 16),
                static_cast<unsigned long>(c->version & 0xFFFF), static_cast<unsigned long>(c->packetPoolSize),
                static_cast<unsigned long>(c->bufferPoolSize), static_cast<unsigned long>(p->orderValue));
        // Attachments hang from the filters, not from the plugin, so the whole chain is walked
        // once for each plugin and the attachments that point to it are picked out.
        List* chain = DrvContext->filterChainList;
        std::vector<std::string> attached;
        WinLockAcquire(&chain->lock);
        for (PVOID e = nullptr; ListNext(&e, chain, e, ListForward) != nullptr;) {
            const FilterContext* f = (const FilterContext*)e;
            for (const FilterAttachment* a = f->attachments; a != nullptr; a = a->next) {
                if (a->plugin != p) continue;
                const char* filterName = f->description != nullptr && f->description->name != nullptr
                                             ? f->description->name
                                             : "(unnamed)";
                // The text is made while the chain is locked, so no filter or attachment is
                // touched after the release.
                attached.push_back(std::string(filterName) + " (value " + std::to_string(a->pluginValue) +
                                   ", rank " + std::to_string(a->rank) + ")");
            }
        }
        WinLockRelease(&chain->lock);
        if (attached.empty()) out += "      attached to nothing\n";
        for (const std::string& a : attached) appendf(out, "      attached to %s\n", a.c_str());
    }
    return out;
}

void reportPlugins() { std::fputs(pluginsText().c_str(), stdout); }

void reportDebugOutput()
{
    // Each text is taken by copy so that its trailing newlines can be cut; the printf below adds
    // exactly one. Newlines inside a text stay.
    for (std::string text : platform::takeDebugOutput()) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::printf("    %s\n", text.c_str());
    }
}

void reportBindingsLeft()
{
    // Looks at the list head alone, and has to run between the unbinding and the driver's unload,
    // as run() does.
    line("bindings left", DrvContext->bindingList->head == nullptr ? "none" : "some (see the verifier)");
}

namespace {

// Every plugin seen registered in this run, in order. Written by the main
// thread while plugins load, read when findings are charged; a deque, since
// findings keep pointers to its entries while more are added.
std::deque<PluginIdentity>& identities()
{
    // Allocated once and never destroyed, so pointers to its entries hold until the process ends,
    // even while static objects are being destroyed.
    static std::deque<PluginIdentity>* all = new std::deque<PluginIdentity>;
    return *all;
}

// The collector that Findings::add() writes to, set by the constructor and cleared by the
// destructor. There is room for one, so a second Findings would take the place of the first.
Findings* activeFindings = nullptr;

// Answers the first entry of that driver: if one driver registered two plugins, findings known by
// driver name alone go to the one recorded first.
const PluginIdentity* byDriver(const std::string& driver)
{
    for (const PluginIdentity& p : identities())
        if (!driver.empty() && p.driver == driver) return &p;
    return nullptr;
}

const PluginIdentity* byTag(ULONG tag)
{
    for (const PluginIdentity& p : identities())
        if (p.poolTag == tag) return &p;
    return nullptr;
}

const PluginIdentity* byPool(const void* pool)
{
    // The null test matters because entries made by unregistered() hold null pools, which a null
    // address would match.
    for (const PluginIdentity& p : identities())
        if (pool != nullptr && (p.packetPool == pool || p.bufferPool == pool)) return &p;
    return nullptr;
}

// The plugin of a driver the platform named that never registered.
const PluginIdentity* unregistered(const std::string& driver)
{
    // Answers the known entry if the driver has one, and otherwise adds one with an empty name and
    // no pools. An empty driver name is charged to nobody.
    if (driver.empty()) return nullptr;
    if (const PluginIdentity* known = byDriver(driver)) return known;
    identities().push_back({"", 0, driver, nullptr, nullptr});
    return &identities().back();
}

}  // namespace

void notePlugins(PDRIVER_OBJECT driver)
{
    // Whatever is new on the list is put down to this driver, so this must run after each load and
    // before the next, or a plugin would be recorded under another's driver.
    const std::string name = driverName(driver);
    List* plugins = DrvContext->pluginList;
    std::vector<PluginRegistration*> registered;
    WinLockAcquire(&plugins->lock);
    for (PVOID e = nullptr; ListNext(&e, plugins, e, ListForward) != nullptr;)
        registered.push_back((PluginRegistration*)e);
    WinLockRelease(&plugins->lock);
    for (PluginRegistration* p : registered) {
        bool known = false;
        // The packet pool's address tells registrations apart; names would not do, since several
        // plugins may be "(no name)".
        for (const PluginIdentity& i : identities()) known = known || i.packetPool == p->packetPool;
        if (!known)
            identities().push_back({pluginName(p), DrvPluginPoolTag(p), name, p->packetPool, p->bufferPool});
    }
}

std::string identityText(const PluginIdentity& plugin)
{
    // An empty name marks an entry made by unregistered(), which has no pool tag worth showing.
    if (plugin.name.empty()) return plugin.driver + " (registered no plugin)";
    return plugin.name + " (" + plugin.driver + ", pool tag '" + platform::verifier::tagText(plugin.poolTag) + "')";
}

std::string driverName(PDRIVER_OBJECT driver)
{
    return platform::utf8(std::u16string(reinterpret_cast<const char16_t*>(driver->DriverName.Buffer),
                                         driver->DriverName.Length / sizeof(WCHAR)));
}

void checkPluginPools(const std::string& driver)
{
    // Goes by the driver's name because the driver object has been unloaded by now;
    // unloadPlugins() copies the name beforehand. Objects other than packets and buffers are left
    // for report().
    for (const auto& object : platform::verifier::outstandingObjects()) {
        if (object.kind != "packets" && object.kind != "buffers") continue;
        const PluginIdentity* p = byPool(object.address);
        if (p == nullptr || p->driver != driver) continue;
        // The description is cut before " not freed" because the message ends with its own
        // wording; without that phrase find() answers npos and substr() keeps the whole
        // description.
        Findings::add({"DriverUnload", "unloaded with " +
                                           object.description.substr(0, object.description.find(" not freed")) +
                                           " of its pool not freed",
                       p->driver});
    }
}

Findings::Findings()
{
    activeFindings = this;
    platform::verifier::setSink([this](const platform::verifier::Violation& v) {
        std::lock_guard guard(lock_);
        // Stored without a plugin, since a violation during a plugin's load arrives before
        // notePlugins() has recorded it; report() does the charging.
        findings_.push_back({v, nullptr});
    });
}

Findings::~Findings()
{
    // The sink holds `this`, so it is taken away before the members are destroyed.
    platform::verifier::setSink({});
    activeFindings = nullptr;
}

void Findings::add(platform::verifier::Violation finding)
{
    // With no collector alive the finding is dropped.
    if (activeFindings == nullptr) return;
    std::lock_guard guard(activeFindings->lock_);
    activeFindings->findings_.push_back({std::move(finding), nullptr});
}

int Findings::report(int exitCode)
{
    // The sink goes first: the list must not grow while it is charged and printed, and a violation
    // raised on this thread below would lock lock_ a second time.
    platform::verifier::setSink({});
    std::lock_guard guard(lock_);
    // May add identities for drivers that registered nothing, so that their findings also get a
    // heading of their own.
    for (Charged& c : findings_) c.plugin = unregistered(c.finding.driver);
    for (const auto& left : platform::verifier::outstandingMemoryByDriver()) {
        // The pool tag is tried first, as it leads to one plugin; the driver's name is the
        // fallback for memory under a tag no plugin has.
        const PluginIdentity* plugin = byTag(left.tag);
        if (plugin == nullptr) plugin = unregistered(left.driver);
        findings_.push_back({{"NdisFreeMemory", "memory left allocated with pool tag '" +
                                                    platform::verifier::tagText(left.tag) + "': " +
                                                    std::to_string(left.blocks) + " block(s), " +
                                                    std::to_string(left.bytes) + " bytes"},
                             plugin});
    }
    for (const auto& object : platform::verifier::outstandingObjects()) {
        const PluginIdentity* plugin = byPool(object.address);
        // When the pool is not a known one, the driver's name is looked for in the description.
        // The first match stays, because `plugin` is no longer null for the entries after it.
        for (const PluginIdentity& p : identities())
            if (plugin == nullptr && object.description.find(" of " + p.driver) != std::string::npos) plugin = &p;
        findings_.push_back({{object.kind, object.description + " left behind"}, plugin});
    }
    if (findings_.empty()) {
        std::printf("verifier: no findings\n");
        return exitCode;
    }
    std::printf("verifier: %zu finding(s)\n", findings_.size());
    // Each plugin's findings under its name, then the rest.
    for (const PluginIdentity& p : identities()) {
        // The heading is printed with the first finding, so a plugin without findings is not
        // mentioned.
        bool named = false;
        for (const Charged& c : findings_) {
            if (c.plugin != &p) continue;
            if (!named) std::printf("  plugin %s:\n", identityText(p).c_str());
            named = true;
            std::printf("    %s: %s\n", c.finding.routine.c_str(), c.finding.message.c_str());
        }
    }
    for (const Charged& c : findings_)
        if (c.plugin == nullptr) std::printf("  %s: %s\n", c.finding.routine.c_str(), c.finding.message.c_str());
    // An earlier failure outweighs the findings: a run that ended with ExitScene still answers
    // ExitScene, though they were printed.
    return exitCode == ExitClean ? ExitFindings : exitCode;
}

std::optional<int> reportRegistry(const Options& options)
{
    if (options.verbose) std::printf("registry after unload:\n%s", platform::registry::saveText().text.c_str());
    // Nothing to save counts as success: no value means the caller has no failure to pass on.
    if (options.saveRegistryFile.empty()) return std::nullopt;
    if (auto error = platform::registry::saveFile(options.saveRegistryFile)) {
        std::fprintf(stderr, "vokhost: cannot save the registry: %s\n", error->c_str());
        return ExitRegistryFile;
    }
    std::printf("registry saved to %s\n", options.saveRegistryFile.c_str());
    return std::nullopt;
}

}  // namespace vokhost
