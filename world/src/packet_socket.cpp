// Packet sockets: an existing Ethernet interface as an adapter's wire.
// Frames the interface receives are read from the socket (those it sends,
// ours among them, are passed over); frames written go out on it.
#include <world/live.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace world {

namespace {

class PacketSocket final : public LiveDevice {
public:
    PacketSocket(std::string name, int fd, std::array<UCHAR, 6> address, ULONG mtu)
        : LiveDevice(std::move(name), fd, address, mtu)
    {
    }
    const char* kind() const override { return "interface"; }

protected:
    long readFrame(UCHAR* buffer, std::size_t size) override
    {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        // MSG_TRUNC: the frame's own length, to tell a frame cut to the buffer.
        const long got = ::recvfrom(fd(), buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
        if (got > 0 && from.sll_pkttype == PACKET_OUTGOING) return 0;
        return got;
    }
    long writeFrame(const UCHAR* frame, std::size_t length) override
    {
        return ::send(fd(), frame, length, MSG_DONTWAIT);
    }
};

[[noreturn]] void fail(int fd, const std::string& message)
{
    ::close(fd);
    throw LiveError(message);
}

}  // namespace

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
    return std::make_unique<PacketSocket>(name, fd, address, mtu);
}

}  // namespace world
