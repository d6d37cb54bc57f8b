// Scenes: a world of emulated adapters, an intermediate driver between
// them and the upper protocols, built in a few lines for tests and vokhost.
//
//   world::Scene scene;
//   auto& nic = scene.addAdapter({.medium = NdisMedium802_3});
//   auto& tcpip = scene.addUpperProtocol();
//   scene.loadDriver("VOK", DriverEntry);
//   scene.bind();                      // the driver binds nic, tcpip binds the virtual adapter
//   tcpip.query(scene.upperNameOf(nic), OID_GEN_MAXIMUM_FRAME_SIZE, 4);
//   scene.teardown();                  // unbind, remove, unload; scene.leftovers() should be empty
//
// The registry entries binding needs are written at bind(): the
// intermediate driver's protocol is bound ("Linkage\Bind") to every
// adapter, each adapter's protocol configuration key holds "UpperBindings"
// (REG_MULTI_SZ) with the name of its virtual adapter, and the upper
// protocols are bound to the virtual adapters (or to the adapters
// themselves when no intermediate driver is loaded).
#pragma once
#include <world/adapter.h>
#include <world/protocol.h>

#include <platform/loader.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace world {

class Scene {
public:
    Scene();
    ~Scene();  // tears down what is left
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Creates and starts an adapter. `upperName` names the virtual adapter
    // an intermediate driver puts above it (default "\Device\VIRTUAL_<n>").
    // Throws when either name is already taken (names ignore case).
    Adapter& addAdapter(AdapterConfig config = {}, std::string upperName = "");
    UpperProtocol& addUpperProtocol(UpperProtocolConfig config = {});

    // Loads an intermediate driver whose protocol is `protocolName`
    // (default: the service name).
    NTSTATUS loadDriver(const std::string& serviceName, platform::loader::DriverEntryRoutine entry,
                        const std::string& protocolName = "");
    NTSTATUS unloadDriver();
    PDRIVER_OBJECT driver() const { return driver_; }

    // Writes the binding entries and lets NDIS bind everything it can;
    // answers the number of binds made.
    std::size_t bind();
    void unbindAll();
    // Unbinds everything, removes the adapters, unloads the driver,
    // deregisters the upper protocols and unloads the world's miniport driver.
    void teardown();

    std::string upperNameOf(const Adapter& adapter) const;
    Adapter* adapter(const std::string& name) const;
    std::vector<Adapter*> adapters() const;
    UpperProtocol* protocol(const std::string& name) const;

    // One line per adapter and per binding NDIS holds.
    std::vector<std::string> report() const;
    // What the platform still holds of the scene's objects after teardown
    // (empty when everything was released), and the verifier's findings.
    std::vector<std::string> leftovers() const;

private:
    void writeBindings();

    std::unique_ptr<MiniportDriver> miniport_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::vector<std::string> upperNames_;
    std::set<std::string> names_;  // every adapter's and virtual adapter's name, upcased
    std::vector<std::unique_ptr<UpperProtocol>> protocols_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::string service_;
    std::string intermediate_;  // the intermediate driver's protocol name
};

}  // namespace world
