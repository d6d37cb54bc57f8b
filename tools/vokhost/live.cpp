/*
 * Opens the Linux interfaces and TAP devices the options name, joins them to the emulated adapters
 * and the protocol, and starts and stops them as a group. The calls build on each other: open
 * fills the device lists, addAdapters puts the interfaces into the scene, joinProtocol finds the
 * adapter below each TAP and records its upper name, and start checks the binding by that recorded
 * name. A LiveError while opening or starting comes back as text, while a TAP with no adapter
 * below it makes joinProtocol throw.
 */
#include "live.h"

#include <platform/text.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "adapter_spec.h"
#include "report.h"

namespace vokhost {

std::optional<std::string> LiveTraffic::open(const Options& options, std::unique_ptr<LiveTraffic>* opened)
{
    // *opened is assigned only after the last device opens, so a LiveError leaves it as it was and
    // destroys the partial object with the devices it holds.
    auto live = std::make_unique<LiveTraffic>();
    live->promiscuous_ = options.promiscuous;
    try {
        for (const std::string& name : options.interfaces)
            live->interfaces_.push_back(world::openInterface(name, options.promiscuous));
        for (const Options::Tap& tap : options.taps) live->taps_.push_back({world::openTap(tap.name), tap.over, {}});
    } catch (const world::LiveError& e) {
        return std::string(e.what());
    }
    *opened = std::move(live);
    return std::nullopt;
}

void LiveTraffic::addAdapters(world::Scene& scene)
{
    // Adapters are added in the order of --interface; checkLive takes the first of them as the
    // default below a TAP.
    for (auto& device : interfaces_) {
        world::Adapter& adapter = scene.addAdapter(world::adapterFor(*device));
        world::joinBelow(*device, adapter);
        line("adapter", adapter.name() + " (802.3) on interface " + device->name() + ", " +
                            macText(device->address().data(), 6) + ", MTU " + std::to_string(device->mtu()) +
                            (promiscuous_ ? ", promiscuous" : ""));
    }
}

void LiveTraffic::joinProtocol(const world::Scene& scene, world::UpperProtocol& protocol)
{
    const std::vector<world::Adapter*> adapters = scene.adapters();
    for (Tap& tap : taps_) {
        const world::Adapter* below = nullptr;
        if (tap.over.empty()) {
            if (!adapters.empty()) below = adapters.front();
        } else {
            // Both forms match, ignoring case: "eth0" finds an adapter named \Device\ETH0.
            for (const world::Adapter* a : adapters) {
                const std::string name = upcasedName(a->name());
                if (name == upcasedName(tap.over) || name == upcasedName("\\Device\\" + tap.over)) below = a;
            }
        }
        if (below == nullptr) throw std::runtime_error("TAP device " + tap.device->name() + ": no adapter below it");
        // start queries the protocol by this name, so joinProtocol has to run before it.
        tap.upper = scene.upperNameOf(*below);
        world::joinAbove(*tap.device, protocol, tap.upper);
        line("TAP device", tap.device->name() + " above " + tap.upper + " (over " + below->name() + "), " +
                               macText(tap.device->address().data(), 6));
    }
}

std::optional<std::string> LiveTraffic::start(world::UpperProtocol* protocol)
{
    // Every TAP is checked before any reader starts, so a refusal here has nothing to stop. A null
    // protocol matters only when there is a TAP.
    for (Tap& tap : taps_) {
        const std::string what = "TAP device " + tap.device->name() + ": ";
        if (protocol == nullptr || !protocol->boundTo(tap.upper))
            return what + "the protocol is not bound above " + tap.upper +
                   " (the driver has not bound its adapter, or --protocol-media leaves out its medium)";
        const NDIS_MEDIUM medium = protocol->mediumOf(tap.upper);
        if (medium != NdisMedium802_3 && medium != NdisMediumDix)
            return what + tap.upper + " is presented as " + mediumName(medium) + ", and a TAP device carries Ethernet";
        // The Linux stack above sends no frame larger than the virtual
        // adapter takes, as a protocol asks the adapter below it.
        const world::RequestResult frame = protocol->query(tap.upper, OID_GEN_MAXIMUM_FRAME_SIZE, 4);
        if (frame.status == NDIS_STATUS_SUCCESS && frame.data.size() == 4) {
            ULONG size;
            std::memcpy(&size, frame.data.data(), 4);
            // If the protocol answers 1400 and the TAP has 1500, the TAP is set to 1400. A failed
            // change is only reported on stderr, and the start goes on.
            if (size != tap.device->mtu()) {
                if (auto error = world::setMtu(tap.device->name(), size))
                    std::fprintf(stderr, "vokhost: %scannot set its MTU to %lu, the frame size below it: %s\n",
                                 what.c_str(), static_cast<unsigned long>(size), error->c_str());
                else
                    line("TAP device", tap.device->name() + ": MTU " + std::to_string(size) + ", as " + tap.upper);
            }
        }
    }
    try {
        for (auto& device : interfaces_) device->start();
        for (Tap& tap : taps_) tap.device->start();
    } catch (const world::LiveError& e) {
        // Devices started before the failing one are still running; stop goes over the whole
        // lists, including devices whose start was not reached.
        stop();
        return std::string(e.what());
    }
    return std::nullopt;
}

void LiveTraffic::stop()
{
    for (auto& device : interfaces_) device->stop();
    for (Tap& tap : taps_) tap.device->stop();
}

void LiveTraffic::report() const
{
    for (const auto& device : interfaces_) line("interface", device->name() + ": " + device->summary());
    for (const Tap& tap : taps_) line("TAP device", tap.device->name() + ": " + tap.device->summary());
}

}  // namespace vokhost
