// Scenes.
#include <world/scene.h>

#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/verifier.h>

#include <cstdio>
#include <stdexcept>

namespace world {

namespace {

std::string tailOf(const std::string& deviceName)
{
    const std::string prefix = "\\device\\";
    if (deviceName.size() > prefix.size()) {
        std::string head = deviceName.substr(0, prefix.size());
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == prefix) return deviceName.substr(prefix.size());
    }
    return deviceName;
}

// A REG_MULTI_SZ in the export format.
std::string multiString(const std::vector<std::string>& strings)
{
    // The text is a list of UTF-16 units, low byte first, with a zero unit after each string and
    // one more to end the list. {"A", "B"} becomes hex(7):41,00,00,00,42,00,00,00,00,00, and an
    // empty list becomes hex(7):00,00.
    std::string out = "hex(7):";
    bool first = true;
    auto unit = [&](unsigned c) {
        // The longest piece is a comma, two digits, a comma and two digits: six characters and the
        // terminator, which fit in eight.
        char text[8];
        std::snprintf(text, sizeof text, "%s%02x,%02x", first ? "" : ",", c & 0xff, (c >> 8) & 0xff);
        out += text;
        first = false;
    };
    for (const std::string& s : strings) {
        for (char16_t c : platform::utf16(s)) unit(c);
        unit(0);
    }
    unit(0);
    return out;
}

const char* stateName(platform::ndis::AdapterState state)
{
    switch (state) {
    case platform::ndis::AdapterState::Deferred: return "deferred";
    case platform::ndis::AdapterState::Initializing: return "initializing";
    case platform::ndis::AdapterState::Running: return "running";
    case platform::ndis::AdapterState::Halting: return "halting";
    }
    return "?";
}

// A device name as names compare: ignoring case.
std::string nameKey(const std::string& name)
{
    // Only a to z are folded; other bytes stay as they are, so accented letters that differ in
    // case count as different names.
    std::string key = name;
    for (char& c : key) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return key;
}

}  // namespace

Scene::Scene() : miniport_(std::make_unique<MiniportDriver>()) {}

Scene::~Scene() { teardown(); }

// Starts an adapter and reserves two names for it: its own and that of the virtual adapter above
// it. With upperName empty, \Device\E1 gets \Device\VIRTUAL_E1. The names are checked before the
// start, and a throw leaves the scene's lists as they were. The reference returned stays valid
// until teardown, since the list holds pointers and can grow without moving the adapter.
Adapter& Scene::addAdapter(AdapterConfig config, std::string upperName)
{
    auto adapter = std::make_unique<Adapter>(*miniport_, std::move(config));
    if (upperName.empty()) upperName = "\\Device\\VIRTUAL_" + tailOf(adapter->name());
    // Device names ignore case; an adapter and a virtual adapter of the same
    // name, or two of either, would leave NDIS binding one and not the other.
    const std::string lowerKey = nameKey(adapter->name()), upperKey = nameKey(upperName);
    if (lowerKey == upperKey)
        throw std::runtime_error("adapter " + adapter->name() + ": its virtual adapter cannot have its own name");
    for (const std::string& key : {lowerKey, upperKey}) {
        if (names_.count(key) != 0)
            throw std::runtime_error("adapter " + adapter->name() + ": the name " +
                                     (key == lowerKey ? adapter->name() : upperName) + " is already taken");
    }
    const NDIS_STATUS status = adapter->start();
    if (status != NDIS_STATUS_SUCCESS) throw std::runtime_error("adapter " + adapter->name() + " does not start");
    // Names are taken only once the adapter runs, so a name whose adapter failed to start can be
    // tried again.
    names_.insert(lowerKey);
    names_.insert(upperKey);
    adapters_.push_back(std::move(adapter));
    // upperNames_ runs parallel to adapters_: the same index means the same adapter, which
    // writeBindings and upperNameOf rely on. Add to or clear both together.
    upperNames_.push_back(upperName);
    return *adapters_.back();
}

UpperProtocol& Scene::addUpperProtocol(UpperProtocolConfig config)
{
    protocols_.push_back(std::make_unique<UpperProtocol>(std::move(config)));
    if (protocols_.back()->registrationStatus() != NDIS_STATUS_SUCCESS) {
        throw std::runtime_error("protocol " + protocols_.back()->config().name + " does not register");
    }
    return *protocols_.back();
}

NTSTATUS Scene::loadDriver(const std::string& serviceName, platform::loader::DriverEntryRoutine entry,
                           const std::string& protocolName)
{
    service_ = serviceName;
    // This name, not the service's, goes into the registry paths in writeBindings when the two
    // differ.
    intermediate_ = protocolName.empty() ? serviceName : protocolName;
    const NTSTATUS status = platform::loader::loadDriver(serviceName, entry, &driver_);
    if (!NT_SUCCESS(status)) driver_ = nullptr;
    return status;
}

// With no driver loaded this succeeds at once. A failed unload keeps driver_, so that a later call
// can try again.
NTSTATUS Scene::unloadDriver()
{
    if (driver_ == nullptr) return STATUS_SUCCESS;
    const NTSTATUS status = platform::loader::unloadDriver(driver_);
    if (NT_SUCCESS(status)) driver_ = nullptr;
    return status;
}

// Builds one registry export text and loads it in a single step. With an intermediate driver, that
// driver binds to the real adapters and the upper protocols to the virtual ones; without it, the
// protocols bind straight to the real adapters.
void Scene::writeBindings()
{
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    const std::string services = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\";
    std::vector<std::string> lower, upper;
    for (std::size_t i = 0; i < adapters_.size(); ++i) {
        lower.push_back(adapters_[i]->name());
        upper.push_back(upperNames_[i]);
    }
    if (!intermediate_.empty()) {
        text += services + intermediate_ + "\\Linkage]\n\"Bind\"=" + multiString(lower) + "\n\n";
        for (std::size_t i = 0; i < lower.size(); ++i) {
            text += services + tailOf(lower[i]) + "\\Parameters\\" + intermediate_ + "]\n\"UpperBindings\"=" +
                    multiString({upper[i]}) + "\n\n";
        }
    }
    for (const auto& p : protocols_) {
        text += services + p->config().name + "\\Linkage]\n\"Bind\"=" +
                multiString(intermediate_.empty() ? lower : upper) + "\n\n";
    }
    if (auto error = platform::registry::loadText(text, "scene bindings")) {
        throw std::runtime_error("the binding entries cannot be written: " + error->reason);
    }
}

// The registry entries have to be written before bindAll, so adapters, protocols and the driver
// must be in place by now. Returns the count bindAll gave, taken before the later answers have
// settled.
std::size_t Scene::bind()
{
    writeBindings();
    const std::size_t made = platform::ndis::bindAll();
    platform::ndis::waitForIdle();
    // Answers an adapter gives later come from its own thread, and what the
    // driver does on the last of them (telling plugins a binding is ready)
    // runs there: bound means that has happened too.
    for (auto& a : adapters_) a->settle();
    // The settled answers may have set more work going, so idle is awaited once more.
    platform::ndis::waitForIdle();
    return made;
}

void Scene::unbindAll()
{
    platform::ndis::unbindAll();
    platform::ndis::waitForIdle();
    for (auto& a : adapters_) a->settle();
}

// Takes the scene down from the bindings outwards: adapters go before the driver is unloaded, and
// miniport_ goes after the adapters built on it. Afterwards miniport_ is null and addAdapter,
// which dereferences it, must not be called. The destructor runs this again after an explicit call
// and then finds the lists empty.
void Scene::teardown()
{
    unbindAll();
    for (auto& a : adapters_) a->remove();
    adapters_.clear();
    upperNames_.clear();
    names_.clear();
    unloadDriver();
    protocols_.clear();
    miniport_.reset();
    platform::ndis::waitForIdle();
    platform::ndis::resetBehaviour();
}

// Finds the adapter by address, not by name; one that is not in this scene gives an empty string.
std::string Scene::upperNameOf(const Adapter& adapter) const
{
    for (std::size_t i = 0; i < adapters_.size(); ++i) {
        if (adapters_[i].get() == &adapter) return upperNames_[i];
    }
    return {};
}

// The match is exact in case, unlike the check in addAdapter: \device\e1 does not find \Device\E1.
// The scene keeps ownership of what is returned.
Adapter* Scene::adapter(const std::string& name) const
{
    for (const auto& a : adapters_) {
        if (a->name() == name) return a.get();
    }
    return nullptr;
}

std::vector<Adapter*> Scene::adapters() const
{
    std::vector<Adapter*> out;
    for (const auto& a : adapters_) out.push_back(a.get());
    return out;
}

UpperProtocol* Scene::protocol(const std::string& name) const
{
    for (const auto& p : protocols_) {
        if (p->config().name == name) return p.get();
    }
    return nullptr;
}

// Lists what NDIS holds now, not the scene's own lists, so virtual adapters and bindings made by
// the driver show up too.
std::vector<std::string> Scene::report() const
{
    std::vector<std::string> lines;
    for (const auto& a : platform::ndis::adapters()) {
        lines.push_back(std::string(a.isVirtual ? "virtual adapter " : "adapter ") + a.name + ": " +
                        mediumName(a.medium) + ", " + stateName(a.state));
    }
    for (const auto& o : platform::ndis::opens()) {
        lines.push_back("binding " + o.protocol + " -> " + o.adapter + ": " + mediumName(o.medium) +
                        (o.state == platform::ndis::OpenState::Open ? "" : " (not open)"));
    }
    return lines;
}

// Objects are filtered by kind, and kinds not named here are passed over; outstanding memory is
// listed whatever its tag. An empty result means neither was found.
std::vector<std::string> Scene::leftovers() const
{
    std::vector<std::string> lines;
    for (const auto& o : platform::verifier::outstandingObjects()) {
        if (o.kind == "adapter" || o.kind == "virtual adapter" || o.kind == "binding" || o.kind == "configuration" ||
            o.kind == "sent packet" || o.kind == "indicated packet" || o.kind == "transfer") {
            lines.push_back(o.kind + ": " + o.description);
        }
    }
    for (const auto& t : platform::verifier::outstandingMemory()) {
        lines.push_back("memory tagged '" + platform::verifier::tagText(t.tag) + "': " + std::to_string(t.blocks) +
                        " block(s)");
    }
    return lines;
}

}  // namespace world
