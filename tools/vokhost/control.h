// The control socket: a Unix socket through which vokctl reaches the
// control device \\.\VOK of this running vokhost, and the host's own views
// (bindings, order, counters). Each device-control request arrives here as
// it would from a user-mode caller: the connection's first one opens
// \\.\VOK (create), each is an IRP_MJ_DEVICE_CONTROL through the I/O
// manager, and the connection's end closes the file (cleanup and close).
//
// The socket is made owner-only (0600) and serves only peers of the same
// user (or root); a path that exists as anything but a stale socket is left
// alone. It is removed when the server stops. The frames are in
// tools/control/protocol.h.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol.h"

namespace vokhost {

class ControlServer {
public:
    // The text of one host view, or nothing for a view this host cannot give.
    // Called on the server's connection threads.
    using Views = std::function<std::optional<std::string>(vok::control::HostView)>;

    // Makes the socket at `path` and starts serving. Answers null and sets
    // *error when the socket cannot be made.
    static std::unique_ptr<ControlServer> start(const std::string& path, Views views, std::string* error);
    // Stops serving: every connection ended, its file closed, the socket removed.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& path() const { return path_; }

private:
    struct State;
    ControlServer(std::string path, std::unique_ptr<State> state);
    std::string path_;
    std::unique_ptr<State> state_;
};

}  // namespace vokhost
