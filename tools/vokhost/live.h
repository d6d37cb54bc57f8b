// Live traffic for vokhost: the Linux devices the command line names,
// opened before the driver loads (so that a missing interface or a missing
// right costs nothing), joined into the scene before binding, carrying
// frames from binding until interrupted.
#pragma once
#include <world/live.h>
#include <world/scene.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace vokhost {

class LiveTraffic {
public:
    // Opens every --interface and --tap; answers the reason when one cannot
    // be opened (nothing is left open then).
    static std::optional<std::string> open(const Options& options, std::unique_ptr<LiveTraffic>* opened);

    // Adds an adapter for each interface, joined to it, before the others.
    void addAdapters(world::Scene& scene);
    // Joins each TAP above the virtual adapter of the adapter it names.
    // Throws when that adapter is not in the scene.
    void joinProtocol(const world::Scene& scene, world::UpperProtocol& protocol);
    // After binding: checks that the protocol is bound where each TAP needs
    // it, gives each TAP the frame size of the virtual adapter below it,
    // and starts every device's reader. Answers the reason when it cannot.
    std::optional<std::string> start(world::UpperProtocol* protocol);
    // Stops the readers (before unbinding).
    void stop();
    // What each device carried, one line each.
    void report() const;

private:
    struct Tap {
        std::unique_ptr<world::LiveDevice> device;
        std::string over;   // as the options give it
        std::string upper;  // the virtual adapter it stands above
    };
    bool promiscuous_ = true;
    std::vector<std::unique_ptr<world::LiveDevice>> interfaces_;
    std::vector<Tap> taps_;
};

}  // namespace vokhost
