// Live traffic: Linux network devices joined to the world, so that real
// frames cross the driver.
//
//   TAP device (tap.cpp)        above a virtual adapter: the Linux stack is
//                               the protocol. Frames the kernel writes to
//                               the TAP are sent down by the upper protocol;
//                               frames the protocol receives are written to
//                               the TAP.
//   packet socket (packet_socket.cpp)
//                               below, as an adapter's wire: frames the
//                               interface receives are indicated up by the
//                               adapter (trains the kernel merged cut back
//                               into the frames of the wire, offload.h);
//                               frames sent to the adapter go out on the
//                               interface.
//
// Each device has one reader thread, started after binding and stopped
// before unbinding; writes come from the driver's send and receive paths
// and never block (a frame the device cannot take at once is lost, and
// counted, as on a real wire).
//
//   auto nic = world::openInterface("veth1", true);       // throws LiveError
//   auto& adapter = scene.addAdapter(world::adapterFor(*nic));
//   auto& tcpip = scene.addUpperProtocol({.recordFrames = false});
//   auto tap = world::openTap("vok0");
//   world::joinBelow(*nic, adapter);
//   world::joinAbove(*tap, tcpip, scene.upperNameOf(adapter));
//   scene.bind();
//   nic->start(); tap->start();
//   ... nic->stop(); tap->stop();   // then unbind
#pragma once
#include <world/adapter.h>
#include <world/protocol.h>

#include <linux/if_packet.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <pthread.h>
#include <span>
#include <stdexcept>
#include <string>

namespace world {

// A device that cannot be opened or set up; what() says which and why.
class LiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LiveCounters {
    std::uint64_t read = 0;         // frames read from the device
    std::uint64_t merged = 0;       // of those, trains of segments the kernel merged, cut apart again
    std::uint64_t segments = 0;     // the frames those were cut into
    std::uint64_t refused = 0;      // frames read or segments dropped: too short, too large, not to be
                                    // cut, or no packet for them
    std::uint64_t tooLong = 0;      // of those, frames longer than the reader's buffer (cut by the read)
    std::uint64_t written = 0;      // frames written to the device
    std::uint64_t writeFailed = 0;  // frames the device did not take
};

// The faults of the set-up that every frame would repeat, each told once.
enum class LiveWarning : unsigned { TooLarge, CannotCut, TooLongToRead };

class LiveDevice {
public:
    // Receives each frame read, on the reader thread; answers whether the
    // frame went on (false counts it as refused).
    using FrameHandler = std::function<bool(std::span<const UCHAR> frame)>;

    virtual ~LiveDevice();  // stops the reader, closes the device
    LiveDevice(const LiveDevice&) = delete;
    LiveDevice& operator=(const LiveDevice&) = delete;

    const std::string& name() const { return name_; }
    // "TAP device" or "interface", for messages.
    virtual const char* kind() const = 0;
    const std::array<UCHAR, 6>& address() const { return address_; }
    // The largest frame's data part (the device's MTU).
    ULONG mtu() const { return mtu_; }

    // Where frames read go; set before start().
    void setHandler(FrameHandler handler) { handler_ = std::move(handler); }
    // Starts the reader thread; throws LiveError when it cannot start.
    void start();
    // Wakes the reader thread and waits for it to end; writes still go
    // through until the device is destroyed.
    void stop();

    // Writes one frame without blocking; answers whether the device took it.
    bool write(std::span<const UCHAR> frame);

    LiveCounters counters() const;
    // A one-line account: "12 frames read (2 merged, cut into 40 segments;
    // 1 refused), 10 written".
    std::string summary() const;
    // Prints `message` on the standard error the first time `which` happens
    // only.
    void warnOnce(LiveWarning which, const std::string& message);

protected:
    LiveDevice(std::string name, int fd, std::array<UCHAR, 6> address, ULONG mtu);
    // One frame from the device into `buffer`: its length (larger than
    // `size` when it was cut), 0 for a frame to pass over (one of our own
    // seen again), -1 with errno set when nothing was there or on error.
    virtual long readFrame(UCHAR* buffer, std::size_t size) = 0;
    // Hands what the frame just read carried to the handler through pass():
    // the frame itself, unless the device says more (the frame may grow up
    // to `room` bytes in place). On the reader thread.
    virtual void deliver(UCHAR* frame, std::size_t length, std::size_t /*room*/) { pass({frame, length}); }
    virtual long writeFrame(const UCHAR* frame, std::size_t length) = 0;
    int fd() const { return fd_; }

    // One frame to the handler; counted as refused when it does not go on.
    void pass(std::span<const UCHAR> frame)
    {
        if (!handler_(frame)) ++refused_;
    }
    // The frame just read dropped whole.
    void refuse() { ++refused_; }
    // The frame just read was a merged train, cut into `segments` frames.
    void countCut(std::size_t segments)
    {
        ++merged_;
        segments_ += segments;
    }

private:
    static void* readerMain(void* self);
    void readerLoop();

    std::string name_;
    int fd_;
    int wake_;  // an eventfd that ends the reader's wait
    std::array<UCHAR, 6> address_;
    ULONG mtu_;
    FrameHandler handler_;
    pthread_t reader_{};
    bool running_ = false;
    std::atomic<unsigned> warned_{0};  // a bit for each LiveWarning told
    std::atomic<std::uint64_t> read_{0}, merged_{0}, segments_{0}, refused_{0}, tooLong_{0}, written_{0},
        writeFailed_{0};
};

// Opens the TAP device `name`, creating it when it does not exist (a TAP
// made so goes when vokhost ends; one made with "ip tuntap add" stays), and
// brings it up. Needs CAP_NET_ADMIN.
std::unique_ptr<LiveDevice> openTap(const std::string& name);
// Opens a packet socket on the Ethernet interface `name`, promiscuous or
// not. Needs CAP_NET_RAW.
std::unique_ptr<LiveDevice> openInterface(const std::string& name, bool promiscuous);

// Puts back the 802.1Q tag the kernel took off a frame a packet socket
// received, as the socket's auxiliary data tells it (TP_STATUS_VLAN_VALID;
// the TPID when TP_STATUS_VLAN_TPID_VALID, else 0x8100), after the two
// addresses, so that the frame is the one that was on the wire. `length` is
// the frame's, `room` the buffer's. Answers the frame's length with the tag:
// when that exceeds `room` the frame is left as it was (it is cut anyway).
std::size_t restoreVlanTag(UCHAR* frame, std::size_t length, std::size_t room, const tpacket_auxdata& aux);

// An 802.3 adapter that looks like the interface: its name as the device
// name ("\Device\eth0"), its address and MTU, with room for an 802.1Q tag
// beyond the MTU (as Linux Ethernet devices take), nothing kept of its wire.
AdapterConfig adapterFor(const LiveDevice& interface);

// Frames sent to `adapter` go out on `device`; frames read from it are
// indicated by `adapter`. Before binding.
void joinBelow(LiveDevice& device, Adapter& adapter);
// Frames `protocol` receives from the virtual adapter `upperName` are
// written to `device`; frames read from it are sent by `protocol` on that
// binding. Before binding.
void joinAbove(LiveDevice& device, UpperProtocol& protocol, const std::string& upperName);

// Sets the MTU of the Linux device `name` (a TAP, to the frame size of the
// virtual adapter below it). Answers the reason when it cannot.
std::optional<std::string> setMtu(const std::string& name, ULONG mtu);

}  // namespace world
