// Live devices: the reader thread, writes and counters every kind shares,
// and the joins to adapters and the upper protocol.
#include <world/live.h>

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace world {

namespace {

// Room for the largest frame any Linux device hands over.
constexpr std::size_t kFrameRoom = 65536 + 64;
// Frames read in one go before the reader looks at its wake-up again.
constexpr int kBatch = 64;

}  // namespace

// Takes over fd from the caller: once running, the object closes it in the destructor. When the
// constructor throws, no destructor runs, so the failure path has to close fd itself.
LiveDevice::LiveDevice(std::string name, int fd, std::array<UCHAR, 6> address, ULONG mtu)
    : name_(std::move(name)), fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), address_(address), mtu_(mtu)
{
    if (wake_ < 0) {
        // Saved first, because close may overwrite errno before the message is built.
        const int error = errno;
        ::close(fd_);
        throw LiveError(name_ + ": cannot make the reader's wake-up: " + std::strerror(error));
    }
}

LiveDevice::~LiveDevice()
{
    // The reader polls both descriptors, so it has to be joined before either is closed; otherwise
    // it could wait on a number the system has already given to something else.
    stop();
    ::close(wake_);
    ::close(fd_);
}

// pthread_create takes a plain function and one pointer, so this static member turns the pointer
// back into the object.
void* LiveDevice::readerMain(void* self)
{
    static_cast<LiveDevice*>(self)->readerLoop();
    return nullptr;
}

// A handler has to be set first, by joinBelow or joinAbove for instance. Starting a running device
// does nothing.
void LiveDevice::start()
{
    if (running_) return;
    if (!handler_) throw LiveError(name_ + ": nothing is joined to it");
    const int error = pthread_create(&reader_, nullptr, readerMain, this);
    // pthread_create returns its error and does not set errno. running_ stays false on failure, so
    // stop never joins a thread that was not created.
    if (error != 0) throw LiveError(name_ + ": cannot start its reader: " + std::strerror(error));
    running_ = true;
}

// Wakes the reader through the eventfd and waits for it to end. A reader that gave up by itself
// leaves running_ true, so it is still joined here. Must not be called on the reader thread, as
// from a handler, since a thread cannot join itself.
void LiveDevice::stop()
{
    if (!running_) return;
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) { /* already signalled */ }
    pthread_join(reader_, nullptr);
    running_ = false;
}

void LiveDevice::readerLoop()
{
    std::vector<UCHAR> buffer(kFrameRoom);
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        // No timeout: only a frame, a device error or the wake-up ends the wait.
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s %s: waiting for frames failed: %s\n", kind(), name_.c_str(), std::strerror(errno));
            return;
        }
        // Looked at before the frames, so a busy device cannot hold up stop for longer than the
        // batch in hand.
        if (waits[1].revents != 0) return;
        // With POLLIN also set, the frames still queued are read first and the error is left for a
        // later round.
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (waits[0].revents & POLLIN) == 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // Reading SO_ERROR also clears it, so after ENETDOWN the next poll waits again instead
            // of reporting the same error. If the call fails, error stays 0 and the device counts
            // as gone.
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ENETDOWN) {
                std::fprintf(stderr, "%s %s: down (frames move again once it is up)\n", kind(), name_.c_str());
                continue;
            }
            std::fprintf(stderr, "%s %s: no more frames: %s\n", kind(), name_.c_str(),
                         error != 0 ? std::strerror(error) : "the device went away");
            return;
        }
        for (int i = 0; i < kBatch; ++i) {
            const long length = readFrame(buffer.data(), buffer.size());
            if (length < 0) {
                // ENETDOWN: the interface went down; frames come again when it is up.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENETDOWN) break;
                std::fprintf(stderr, "%s %s: reading failed: %s\n", kind(), name_.c_str(), std::strerror(errno));
                return;
            }
            // An empty read uses up a turn of the batch but is not counted as a frame.
            if (length == 0) continue;
            ++read_;
            // readFrame may answer more than the room it was given, so the length is checked
            // before it is used to describe bytes in the buffer.
            if (static_cast<std::size_t>(length) > buffer.size()) {
                // Only a merged train the device does not describe gets this
                // long; cut to the buffer it is no frame of the wire.
                ++refused_;
                ++tooLong_;
                warnOnce(LiveWarning::TooLongToRead,
                         "a frame of " + std::to_string(length) + " bytes is longer than the " +
                             std::to_string(buffer.size()) +
                             " bytes the reader takes: such frames are dropped; turn the interface's receive "
                             "offloads off (ethtool -K " + name_ + " gro off lro off)");
            } else {
                deliver(buffer.data(), static_cast<std::size_t>(length), buffer.size());
            }
        }
    }
}

bool LiveDevice::write(std::span<const UCHAR> frame)
{
    // A short write counts as a failure, just as -1 does; the cast keeps the comparison signed.
    if (writeFrame(frame.data(), frame.size()) == static_cast<long>(frame.size())) {
        ++written_;
        return true;
    }
    ++writeFailed_;
    return false;
}

LiveCounters LiveDevice::counters() const
{
    // Each counter is loaded by itself, so while the reader runs the values may be slightly out of
    // step with one another.
    return {read_.load(),    merged_.load(),  segments_.load(),    refused_.load(),
            tooLong_.load(), written_.load(), writeFailed_.load()};
}

std::string LiveDevice::summary() const
{
    // Builds, for example, "10 frames read (2 merged, cut into 8 segments; 1 refused, 1 of them
    // longer than the reader takes), 5 written"; notes whose count is zero are left out.
    const LiveCounters c = counters();
    std::string text = std::to_string(c.read) + " frames read";
    std::string notes;
    if (c.merged != 0)
        notes = std::to_string(c.merged) + " merged, cut into " + std::to_string(c.segments) + " segments";
    if (c.refused != 0) notes += (notes.empty() ? "" : "; ") + std::to_string(c.refused) + " refused";
    // Starts with a comma because it continues the refused note: the reader counts a frame that is
    // too long under both.
    if (c.tooLong != 0) notes += ", " + std::to_string(c.tooLong) + " of them longer than the reader takes";
    if (!notes.empty()) text += " (" + notes + ")";
    text += ", " + std::to_string(c.written) + " written";
    if (c.writeFailed != 0) text += " (" + std::to_string(c.writeFailed) + " not taken)";
    return text;
}

void LiveDevice::warnOnce(LiveWarning which, const std::string& message)
{
    // One bit for each kind of warning. fetch_or returns the bits as they were, so of several
    // threads arriving together only one finds its bit clear and prints.
    const unsigned bit = 1u << static_cast<unsigned>(which);
    if ((warned_.fetch_or(bit) & bit) != 0) return;
    std::fprintf(stderr, "%s %s: %s\n", kind(), name_.c_str(), message.c_str());
}

// ---- Joins ---------------------------------------------------------------------------

AdapterConfig adapterFor(const LiveDevice& interface)
{
    AdapterConfig config;
    config.medium = NdisMedium802_3;
    config.deviceName = "\\Device\\" + interface.name();
    config.mac = interface.address();
    // The MTU leaves out the link header, while maxTotalSize includes it: an MTU of 1500 gives
    // 1500 + 14 + 4 = 1518.
    config.maxFrameSize = interface.mtu();
    // A frame of the MTU may carry an 802.1Q tag besides.
    config.maxTotalSize = interface.mtu() + headerBytes(NdisMedium802_3) + 4;
    config.recordWire = false;
    return config;
}

// Both lambdas hold references, so the device and the adapter must outlive their use. The size
// limits are read once, here, and later changes to the adapter's configuration do not reach the
// handler.
void joinBelow(LiveDevice& device, Adapter& adapter)
{
    adapter.addSendSink([&device](std::span<const UCHAR> frame) { device.write(frame); });
    const std::size_t header = headerBytes(adapter.config().medium);
    const std::size_t largest = adapter.config().maxTotalSize;
    device.setHandler([&device, &adapter, header, largest](std::span<const UCHAR> frame) {
        if (frame.size() < header) return false;
        if (frame.size() > largest) {
            // Merged trains the kernel describes are cut before this; a
            // frame still too large comes from a peer of a larger MTU, or
            // from a receive offload that does not say how it merged.
            device.warnOnce(LiveWarning::TooLarge,
                            "a frame of " + std::to_string(frame.size()) + " bytes is larger than " +
                                adapter.name() + " takes (" + std::to_string(largest) +
                                "): such frames are dropped; give the peer the interface's MTU, or turn the "
                                "interface's receive offloads off (ethtool -K " + device.name() +
                                " gro off lro off)");
            return false;
        }
        return adapter.indicate(frame);
    });
}

void joinAbove(LiveDevice& device, UpperProtocol& protocol, const std::string& upperName)
{
    protocol.addReceiveSink([&device, upperName](const std::string& from, std::span<const UCHAR> frame) {
        // The sink is told which adapter a frame came from; only those of upperName go out through
        // this device.
        if (from == upperName) device.write(frame);
    });
    device.setHandler([&protocol, upperName](std::span<const UCHAR> frame) {
        if (frame.size() < 14) return false;
        // The span does not own its bytes, so send is given a copy. A pending send counts as
        // taken, like a finished one.
        const NDIS_STATUS status = protocol.send(upperName, std::vector<UCHAR>(frame.begin(), frame.end()));
        return status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING;
    });
}

// Answers nullopt on success, otherwise the reason as text.
std::optional<std::string> setMtu(const std::string& name, ULONG mtu)
{
    // The socket carries no traffic; the ioctl merely needs one to reach the interface settings.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("no socket to set it with: ") + std::strerror(errno);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    request.ifr_mtu = static_cast<int>(mtu);
    const int result = ::ioctl(s, SIOCSIFMTU, &request);
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(s);
    if (result == 0) return std::nullopt;
    return std::strerror(error);
}

}  // namespace world
