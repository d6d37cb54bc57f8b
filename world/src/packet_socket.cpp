// Packet sockets: an existing Ethernet interface as an adapter's wire.
// Frames the interface receives are read from the socket (those it sends,
// ours among them, are passed over): trains of segments the kernel merged
// cut back into the frames the wire carried, checksums left to the device
// completed, and the 802.1Q tag the kernel took off put back into each;
// frames written go out on it.
#include <world/live.h>
#include <world/offload.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace world {

namespace {

constexpr std::size_t kAddressBytes = 12;  // destination and source
constexpr std::size_t kTagBytes = 4;       // TPID and tag control
constexpr std::uint16_t kTpid8021Q = 0x8100;

class PacketSocket final : public LiveDevice {
public:
    PacketSocket(std::string name, int fd, std::array<UCHAR, 6> address, ULONG mtu, bool offloadHeader)
        : LiveDevice(std::move(name), fd, address, mtu), offloadHeader_(offloadHeader)
    {
    }
    const char* kind() const override { return "interface"; }

protected:
    long readFrame(UCHAR* buffer, std::size_t size) override
    {
        sockaddr_ll from{};
        iovec parts[2] = {{&offload_, sizeof offload_}, {buffer, size}};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = offloadHeader_ ? parts : parts + 1;
        message.msg_iovlen = offloadHeader_ ? 2 : 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        offload_ = {};
        tagged_ = false;
        // MSG_TRUNC: the frame's own length, to tell a frame cut to the buffer.
        long got = ::recvmsg(fd(), &message, MSG_TRUNC);
        if (got <= 0) return got;
        if (from.sll_pkttype == PACKET_OUTGOING) return 0;
        if (offloadHeader_) {
            got -= static_cast<long>(sizeof offload_);
            if (got <= 0) return 0;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
                c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
                continue;
            std::memcpy(&aux_, CMSG_DATA(c), sizeof aux_);
            tagged_ = true;
        }
        return got;
    }

    // The offload header's places count from the frame as handed over,
    // without its tag: the frame is cut or completed before the tag goes
    // back, into each segment.
    void deliver(UCHAR* frame, std::size_t length, std::size_t room) override
    {
        if (isMerged(offload_)) {
            if (const char* why = cutMergedFrame({frame, length}, offload_, kTagBytes, segments_)) {
                refuse();
                char type[8];
                std::snprintf(type, sizeof type, "0x%02x", offload_.gsoType);
                warnOnce(LiveWarning::CannotCut, "a merged frame of " + std::to_string(length) +
                                                     " bytes (offload type " + type + ", segments of " +
                                                     std::to_string(offload_.gsoSize) +
                                                     " bytes) cannot be cut into its frames: " + why +
                                                     "; such frames are dropped");
                return;
            }
            countCut(segments_.frames.size());
            for (std::span<UCHAR> segment : segments_.frames)
                pass({segment.data(), withTag(segment.data(), segment.size(), segment.size() + kTagBytes)});
            return;
        }
        if ((offload_.flags & kOffloadNeedsChecksum) != 0) completeChecksum(frame, length, offload_);
        length = withTag(frame, length, room);
        if (length > room)
            refuse();
        else
            pass({frame, length});
    }

    long writeFrame(const UCHAR* frame, std::size_t length) override
    {
        // Frames go out whole: no offload asked of the device.
        OffloadHeader none{};
        iovec parts[2] = {{&none, sizeof none}, {const_cast<UCHAR*>(frame), length}};
        msghdr message{};
        message.msg_iov = offloadHeader_ ? parts : parts + 1;
        message.msg_iovlen = offloadHeader_ ? 2 : 1;
        const long sent = ::sendmsg(fd(), &message, MSG_DONTWAIT);
        return offloadHeader_ && sent > 0 ? sent - static_cast<long>(sizeof none) : sent;
    }

private:
    std::size_t withTag(UCHAR* frame, std::size_t length, std::size_t room) const
    {
        return tagged_ ? restoreVlanTag(frame, length, room, aux_) : length;
    }

    // Each frame read comes after a header telling the offloads left to do
    // (a checksum to complete, a train to cut), and each frame written
    // after one asking none.
    const bool offloadHeader_;
    // The reader's: what came with the frame last read, and the frames cut
    // from the last train (kept from one to the next).
    OffloadHeader offload_{};
    tpacket_auxdata aux_{};
    bool tagged_ = false;
    Segments segments_;
};

[[noreturn]] void fail(int fd, const std::string& message)
{
    ::close(fd);
    throw LiveError(message);
}

}  // namespace

std::size_t restoreVlanTag(UCHAR* frame, std::size_t length, std::size_t room, const tpacket_auxdata& aux)
{
    if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || length < kAddressBytes) return length;
    if (length + kTagBytes > room) return length + kTagBytes;
    const std::uint16_t tpid =
        (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 && aux.tp_vlan_tpid != 0 ? aux.tp_vlan_tpid : kTpid8021Q;
    const std::uint16_t tci = aux.tp_vlan_tci;
    std::memmove(frame + kAddressBytes + kTagBytes, frame + kAddressBytes, length - kAddressBytes);
    frame[kAddressBytes] = static_cast<UCHAR>(tpid >> 8);
    frame[kAddressBytes + 1] = static_cast<UCHAR>(tpid);
    frame[kAddressBytes + 2] = static_cast<UCHAR>(tci >> 8);
    frame[kAddressBytes + 3] = static_cast<UCHAR>(tci);
    return length + kTagBytes;
}

std::unique_ptr<LiveDevice> openInterface(const std::string& name, bool promiscuous)
{
    const std::string what = "interface " + name + ": ";
    if (name.empty() || name.size() >= IFNAMSIZ)
        throw LiveError(what + "a name of 1 to " + std::to_string(IFNAMSIZ - 1) + " characters, please");
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) throw LiveError(what + "there is no such interface (ip link lists them)");
    // Protocol 0 until bound: a packet socket of every protocol would take
    // frames of every interface in between.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        throw LiveError(what + "cannot open a packet socket: " + std::strerror(error) +
                        (error == EPERM || error == EACCES ? " (run as root, or with CAP_NET_RAW)" : ""));
    }
    ifreq data{};
    std::snprintf(data.ifr_name, sizeof data.ifr_name, "%s", name.c_str());
    if (::ioctl(fd, SIOCGIFHWADDR, &data) < 0) fail(fd, what + "cannot read its address: " + std::strerror(errno));
    if (data.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        fail(fd, what + "is not an Ethernet interface (link type " + std::to_string(data.ifr_hwaddr.sa_family) + ")");
    std::array<UCHAR, 6> address{};
    std::memcpy(address.data(), data.ifr_hwaddr.sa_data, 6);
    if (::ioctl(fd, SIOCGIFMTU, &data) < 0) fail(fd, what + "cannot read its MTU: " + std::strerror(errno));
    const ULONG mtu = static_cast<ULONG>(data.ifr_mtu);
    if (::ioctl(fd, SIOCGIFFLAGS, &data) == 0 && (data.ifr_flags & IFF_UP) == 0)
        std::fprintf(stderr, "interface %s: down (frames move once it is up)\n", name.c_str());

    // The offload header tells which frames carry a checksum still to be
    // made and which are merged trains; without it (older kernels) the
    // first go up as they are, and the second are too large.
    const int withHeader = 1;
    const bool offloadHeader = ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &withHeader, sizeof withHeader) == 0;
    // The auxiliary data tells the 802.1Q tag the kernel takes off each
    // frame it receives; without it the frames go up untagged.
    const int withAuxiliary = 1;
    (void)::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &withAuxiliary, sizeof withAuxiliary);

    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0)
        fail(fd, what + "cannot bind the packet socket to it: " + std::strerror(errno));
    // What the interface sends, our own frames among them, is not received
    // again (older kernels: passed over by its packet type).
    const int ignore = 1;
    (void)::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof ignore);
    if (promiscuous) {
        // Taken back by the kernel when the socket closes, however vokhost ends.
        packet_mreq membership{};
        membership.mr_ifindex = static_cast<int>(index);
        membership.mr_type = PACKET_MR_PROMISC;
        if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) < 0)
            fail(fd, what + "cannot be made promiscuous: " + std::strerror(errno));
    }
    return std::make_unique<PacketSocket>(name, fd, address, mtu, offloadHeader);
}

}  // namespace world
