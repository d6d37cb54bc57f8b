// vokhost on live traffic: two network namespaces joined by a veth pair,
//
//   namespace "peer"  va 10.77.0.1 ==veth== vb  namespace "host"
//                                           |   vokhost --interface vb --tap vok0
//                                          VOK  (portfilter blocking 23 and 445)
//                                           |
//                                          vok0 10.77.0.2  (the host's stack above)
//
// and real TCP connections both ways: an open port crosses, a blocked port
// does not, and the plugin's counters and vokhost's own tell the same.
// The TCP ends are sockets of this test made inside each namespace.
// Skips where it cannot have root, network namespaces or TAP devices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kPeerAddress = "10.77.0.1";
const std::string kHostAddress = "10.77.0.2";

std::string readAll(const std::string& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command quietly; answers whether it succeeded.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Why live traffic cannot be tried here, or nothing.
std::string whyNot()
{
    if (::geteuid() != 0) return "needs root (network namespaces, a veth pair, a TAP device)";
    if (!sh("command -v ip")) return "needs ip (iproute2)";
    if (!sh("command -v ethtool")) return "needs ethtool (to turn the veth pair's offloads off)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun (TAP devices)";
    return {};
}

// The two namespaces and the devices in them, removed whatever happens.
class Namespaces {
public:
    Namespaces()
        : peer_("vok-live-peer-" + std::to_string(::getpid())), host_("vok-live-host-" + std::to_string(::getpid()))
    {
        if (!sh("ip netns add " + peer_) || !sh("ip netns add " + host_)) {
            problem_ = "network namespaces cannot be made here (ip netns add failed)";
            return;
        }
        const std::string inPeer = "ip netns exec " + peer_ + " ", inHost = "ip netns exec " + host_ + " ";
        const std::vector<std::string> steps = {
            "ip -n " + peer_ + " link add name va type veth peer name vb netns " + host_,
            // Quiet wires: no IPv6 chatter.
            inPeer + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
            inHost + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
            "ip -n " + peer_ + " addr add " + kPeerAddress + "/24 dev va",
            // Checksums and segments made in full: a veth hands its peer
            // frames as the stack left them.
            inPeer + "ethtool -K va tx off tso off gso off",
            "ip -n " + peer_ + " link set va up",
            // vb carries frames for VOK only: no address, no ARP answers of
            // the host's own.
            "ip -n " + host_ + " link set vb arp off up",
            "ip -n " + host_ + " tuntap add dev vok0 mode tap",
            "ip -n " + host_ + " addr add " + kHostAddress + "/24 dev vok0",
            "ip -n " + host_ + " link set vok0 up",
        };
        for (const std::string& step : steps) {
            if (!sh(step)) {
                problem_ = "cannot set the namespaces up: " + step;
                return;
            }
        }
    }
    ~Namespaces()
    {
        // The devices go with their namespaces.
        sh("ip netns del " + peer_);
        sh("ip netns del " + host_);
    }
    const std::string& problem() const { return problem_; }
    const std::string& peer() const { return peer_; }
    const std::string& host() const { return host_; }

private:
    std::string peer_, host_;
    std::string problem_;
};

// Runs `work` with the calling thread in the network namespace `name`;
// sockets made there stay in it.
template <typename F>
auto inNamespace(const std::string& name, F work)
{
    const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(target, 0) << name;
    EXPECT_EQ(::setns(target, CLONE_NEWNET), 0) << name;
    auto result = work();
    EXPECT_EQ(::setns(original, CLONE_NEWNET), 0);
    ::close(target);
    ::close(original);
    return result;
}

sockaddr_in addressOf(const std::string& ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

int listenIn(const std::string& ns, const std::string& ip, int port)
{
    return inNamespace(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in a = addressOf(ip, port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    });
}

// A connection begun from namespace `ns`, not waited for.
int connectFrom(const std::string& ns, const std::string& ip, int port)
{
    return inNamespace(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in a = addressOf(ip, port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        return fd;
    });
}

// Whether the connection is made within `limit`.
bool connected(int fd, std::chrono::milliseconds limit)
{
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

// Sends `bytes` on `from` and reads them all on `to` (a connection accepted
// from `listener`); answers whether they arrived intact.
bool carries(int from, int listener, std::size_t bytes)
{
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) return false;
    const int to = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (to < 0) return false;
    std::vector<char> out(bytes), in;
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i * 7 + 1);
    // Both ends blocking, with a limit: the bytes cross in full-size frames.
    ::fcntl(from, F_SETFL, 0);
    const timeval limit{5, 0};
    ::setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(from, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < bytes) {
            const ssize_t n = ::send(from, out.data() + sent, bytes - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    });
    char chunk[8192];
    while (in.size() < bytes) {
        const ssize_t n = ::recv(to, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.insert(in.end(), chunk, chunk + n);
    }
    writer.join();
    ::close(to);
    return in == out;
}

// Sends `frame` `count` times out of `device` in namespace `ns`, from a
// packet socket of the test's own.
void sendFrames(const std::string& ns, const std::string& device, const std::vector<unsigned char>& frame, int count)
{
    const int fd = inNamespace(ns, [] { return ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(inNamespace(ns, [&] { return ::if_nametoindex(device.c_str()); }));
    to.sll_halen = 6;
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(frame.size()));
    // Gives the reader time to see them, were it to.
    std::this_thread::sleep_for(50ms);
    ::close(fd);
}

// A broadcast frame of an experimental EtherType (88b5), `length` bytes,
// after `tags` (each TPID and tag control, as on the wire).
std::vector<unsigned char> experimentalFrame(std::size_t length,
                                             const std::vector<std::pair<std::uint16_t, std::uint16_t>>& tags = {})
{
    std::vector<unsigned char> frame(12, 0xff);
    frame[6] = 0x02;
    for (int i = 7; i < 12; ++i) frame[i] = static_cast<unsigned char>(i);
    for (const auto& [tpid, tci] : tags)
        frame.insert(frame.end(), {static_cast<unsigned char>(tpid >> 8), static_cast<unsigned char>(tpid),
                                   static_cast<unsigned char>(tci >> 8), static_cast<unsigned char>(tci)});
    frame.insert(frame.end(), {0x88, 0xb5});
    while (frame.size() < length) frame.push_back(static_cast<unsigned char>(frame.size()));
    return frame;
}

void sendOwnFrames(const std::string& ns, const std::string& device, int count)
{
    sendFrames(ns, device, experimentalFrame(60), count);
}

// Waits until the packet sockets on `device` in namespace `ns` (vokhost's
// reader) hold no frame unread: /proc/net/packet tells each socket's
// interface and the bytes queued on it. A frame taken off the queue is
// handled before the reader looks at its wake-up again, so vokhost stopped
// after this has handled every frame that reached the socket.
bool waitUntilTaken(const std::string& ns, const std::string& device, std::chrono::milliseconds limit = 10s)
{
    const unsigned index = inNamespace(ns, [&] { return ::if_nametoindex(device.c_str()); });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string table = inNamespace(ns, [] { return readAll("/proc/thread-self/net/packet"); });
        std::istringstream rows(table);
        std::string row;
        std::getline(rows, row);  // sk RefCnt Type Proto Iface R Rmem User Inode
        bool found = false, queued = false;
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::string sk;
            unsigned long refs, type, proto, iface, running, rmem;
            if (!(fields >> sk >> refs >> type >> std::hex >> proto >> std::dec >> iface >> running >> rmem)) continue;
            if (iface != index) continue;
            found = true;
            queued |= rmem != 0;
        }
        if (found && !queued) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A counter of a device in a namespace (/sys/class/net/DEVICE/statistics).
long statistic(const std::string& ns, const std::string& device, const std::string& counter)
{
    const std::string command =
        "ip netns exec " + ns + " cat /sys/class/net/" + device + "/statistics/" + counter + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    long value = -1;
    if (std::fscanf(pipe, "%ld", &value) != 1) value = -1;
    ::pclose(pipe);
    return value;
}

// A counter of the IP stack in a namespace (/proc/net/snmp: a row of names
// after "Ip:", "Tcp:", ..., then a row of values).
long snmpCounter(const std::string& ns, const std::string& group, const std::string& counter)
{
    std::istringstream rows(inNamespace(ns, [] { return readAll("/proc/thread-self/net/snmp"); }));
    std::string names, values;
    while (std::getline(rows, names) && std::getline(rows, values)) {
        std::istringstream n(names), v(values);
        std::string name, value;
        n >> name;
        v >> value;
        if (name != group + ":") continue;
        while (n >> name && v >> value)
            if (name == counter) return std::stol(value);
    }
    return -1;
}

// vokhost running inside the host namespace, ended with SIGINT.
class Host {
public:
    // `asNobody`: without root's rights, as user and group 65534.
    Host(const std::string& ns, const std::vector<std::string>& args, bool asNobody = false)
        : log_(std::string(VOK_TEST_SCRATCH) + "/live-vokhost." + std::to_string(::getpid()) + "." +
               std::to_string(++made) + ".log")
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (target < 0 || out < 0 || ::setns(target, CLONE_NEWNET) != 0) ::_exit(120);
            if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(122);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> argv{const_cast<char*>(VOKHOST)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VOKHOST, argv.data());
            ::_exit(121);
        }
    }
    ~Host()
    {
        if (pid_ > 0) stop(SIGKILL);
        ::unlink(log_.c_str());
    }
    // Waits until the log holds `text` (or vokhost has ended).
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(text) != std::string::npos) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits for vokhost to end by itself; answers its exit status.
    int finish()
    {
        if (pid_ <= 0) return exit_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
    }
    // Ends vokhost; answers its exit status.
    int stop(int signal = SIGINT)
    {
        if (pid_ <= 0) return exit_;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
    }
    std::string log() const { return readAll(log_); }

private:
    static inline int made = 0;
    std::string log_;
    pid_t pid_ = -1;
    int exit_ = -1;
};

class Live : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = whyNot();
        if (!why.empty()) GTEST_SKIP() << why;
        spaces = std::make_unique<Namespaces>();
        if (!spaces->problem().empty()) GTEST_SKIP() << spaces->problem();
    }
    std::unique_ptr<Namespaces> spaces;
    const std::string plugins = VOK_PLUGIN_DIR;
    const std::string registry = std::string(VOK_TEST_DATA) + "/plugins.reg";  // portfilter: "23, 445"
};

TEST_F(Live, TcpCrossesVokBothWaysAndThePortFilterStopsTheBlockedPort)
{
    Host host(spaces->host(), {"--interface", "vb", "--tap", "vok0", "--registry", registry, "--plugin",
                               plugins + "/portfilter.so", "--trace"});
    ASSERT_TRUE(host.waitFor("carrying frames until interrupted")) << host.log();
    const std::string& peer = spaces->peer();
    const std::string& here = spaces->host();

    // Blocked both ways: from the wire up (23 at the host), and from the
    // host's stack down (445 at the peer). Begun first, judged last.
    const int upListener = listenIn(here, kHostAddress, 23);
    const int downListener = listenIn(peer, kPeerAddress, 445);
    const int blockedUp = connectFrom(peer, kHostAddress, 23);
    const int blockedDown = connectFrom(here, kPeerAddress, 445);
    const auto begun = std::chrono::steady_clock::now();

    // Open both ways, with enough bytes for many full-size frames.
    const int inListener = listenIn(here, kHostAddress, 8080);
    const int in = connectFrom(peer, kHostAddress, 8080);
    ASSERT_TRUE(connected(in, 5s)) << host.log();
    EXPECT_TRUE(carries(in, inListener, 200000));
    const int outListener = listenIn(peer, kPeerAddress, 8081);
    const int out = connectFrom(here, kPeerAddress, 8081);
    ASSERT_TRUE(connected(out, 5s)) << host.log();
    EXPECT_TRUE(carries(out, outListener, 200000));

    // A SYN retried after a second would still be dropped: a second is
    // longer than any connection here takes.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    const auto rest = waited < 1000ms ? 1000ms - waited : 0ms;
    EXPECT_FALSE(connected(blockedUp, rest));
    EXPECT_FALSE(connected(blockedDown, 0ms));
    for (int fd : {upListener, downListener, blockedUp, blockedDown, inListener, in, outListener, out}) ::close(fd);

    // Frames the host itself sends on vb are its own, not received there.
    sendOwnFrames(here, "vb", 20);

    EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find("live                 stopped (SIGINT)"), std::string::npos) << log;
    // Each blocked SYN, and its retries, dropped in its own direction.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(portfilter: dropped (\d+) sent, (\d+) received)"))) << log;
    EXPECT_GE(std::stoi(m[1]), 1) << log;
    EXPECT_GE(std::stoi(m[2]), 1) << log;
    // Hundreds of frames each way, every one taken; none read twice (the
    // frames vokhost sends on vb are not read back as received).
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(interface +vb: (\d+) frames read, (\d+) written)"))) << log;
    const long read = std::stol(m[1]), written = std::stol(m[2]);
    EXPECT_GT(read, 100) << log;
    EXPECT_GT(written, 100) << log;
    EXPECT_LE(read, statistic(peer, "va", "tx_packets")) << log;
    EXPECT_LE(written, statistic(peer, "va", "rx_packets")) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(TAP device +vok0: \d+ frames read, \d+ written)"))) << log;
    // The trace shows each blocked SYN dropped by the port filter in its
    // direction, and the open port's SYN going through.
    const std::string up = R"(receive \\Device\\vb \d+ bytes: IP 10\.77\.0\.1\.\d+ > 10\.77\.0\.2\.23: Flags \[S\])";
    const std::string down = R"(send \\Device\\vb \d+ bytes: IP 10\.77\.0\.2\.\d+ > 10\.77\.0\.1\.445: Flags \[S\])";
    const std::string dropped = R"([^\n]*\n +rank \d+ +portfilter +filter portfilter \(value \d+\): drop\n +-> dropped by portfilter)";
    EXPECT_TRUE(std::regex_search(log, std::regex(up + dropped))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(down + dropped))) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(receive \\Device\\vb \d+ bytes: IP 10\.77\.0\.1\.\d+ > 10\.77\.0\.2\.8080: Flags \[S\][^\n]*\n +-> indicated)")))
        << log;
    EXPECT_NE(log.find("unload               done"), std::string::npos) << log;
    EXPECT_NE(log.find("verifier: no findings"), std::string::npos) << log;
}

// The kernel takes the 802.1Q tag off the frames a packet socket reads and
// tells it beside them: VOK sees each frame with its tag put back, as it
// was on the wire, full-size ones too (the MTU's bytes and the tag).
TEST_F(Live, VlanTaggedFramesAreSeenWithTheirTags)
{
    Host host(spaces->host(), {"--interface", "vb", "--trace"});
    ASSERT_TRUE(host.waitFor("carrying frames until interrupted")) << host.log();
    const std::string& peer = spaces->peer();
    sendFrames(peer, "va", experimentalFrame(64, {{0x8100, 0x6064}}), 1);  // priority 3, VLAN 100
    sendFrames(peer, "va", experimentalFrame(1518, {{0x8100, 0x0064}}), 1);
    sendFrames(peer, "va", experimentalFrame(72, {{0x88a8, 0xA0C8}, {0x8100, 0x0007}}), 1);  // 802.1ad, then 802.1Q
    ASSERT_TRUE(waitUntilTaken(spaces->host(), "vb")) << host.log();
    EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
    const std::string log = host.log();
    for (const char* line : {"receive \\Device\\vb 64 bytes: vlan 100, p 3, ",
                             "receive \\Device\\vb 1518 bytes: vlan 100, p 0, ",
                             "receive \\Device\\vb 72 bytes: vlan 200, p 5, vlan 7, p 0, "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("is larger than"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(interface +vb: 3 frames read, )"))) << log;
}

// Devices that cannot be had are told by name, before the driver loads.
TEST_F(Live, DevicesThatCannotBeHadAreToldClearly)
{
    struct Case {
        std::vector<std::string> args;
        bool asNobody;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--interface", "nosuch0"}, false, 4, "interface nosuch0: there is no such interface"},
        {{"--interface", "lo"}, false, 4, "interface lo: is not an Ethernet interface (link type 772)"},
        {{"--interface", "vb", "--tap", "vb:vb"}, false, 64, "--tap vb is already taken by --interface vb"},
        // vb is a veth: no TAP can be had by its name.
        {{"--tap", "vb"}, false, 4, "TAP device vb: exists and is not a TAP device"},
        {{"--interface", "vb"}, true, 4,
         "interface vb: cannot open a packet socket: Operation not permitted (run as root, or with CAP_NET_RAW)"},
        {{"--tap", "vok0"}, true, 4, "TAP device vok0: cannot open /dev/net/tun: Permission denied (run as root"},
    };
    for (const Case& c : cases) {
        Host host(spaces->host(), c.args, c.asNobody);
        const int status = host.finish();
        const std::string log = host.log();
        if (status == 126 || status == 122) {
            ADD_FAILURE() << "user 65534 cannot run " << VOKHOST;
            continue;
        }
        EXPECT_EQ(status, c.status) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(log.find("loading VOK"), std::string::npos) << log;
    }
}

// A TAP with no protocol bound above its virtual adapter is told once the
// driver has bound, and the run unwinds.
TEST_F(Live, TapWithoutTheProtocolAboveIsTold)
{
    Host host(spaces->host(), {"--tap", "vok0", "--protocol-media", "fddi"});
    EXPECT_EQ(host.finish(), 4) << host.log();
    EXPECT_NE(host.log().find("TAP device vok0: the protocol is not bound above \\Device\\VIRTUAL_"),
              std::string::npos)
        << host.log();
    EXPECT_NE(host.log().find("verifier: no findings"), std::string::npos) << host.log();
}

// Trains of TCP segments merged far beyond the MTU, as the kernel hands
// them over with the peer's segmentation offload on, or with it off and
// the host side's receive offload (GRO) on: vokhost cuts each into the
// frames the wire would carry, and the host's stack above, which checks
// every checksum, receives the bytes whole.
TEST_F(Live, MergedTrainsAreCutIntoTheFramesOfTheWire)
{
    struct Case {
        const char* what;
        const char* peer;  // ethtool -K va ...
        const char* host;  // ethtool -K vb ...
    };
    const Case cases[] = {
        {"the peer's segmentation offload", "tx on tso on gso on", "gro off"},
        {"the host side's receive offload", "tx on tso off gso off", "gro on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!sh("ip netns exec " + spaces->peer() + " ethtool -K va " + c.peer) ||
            !sh("ip netns exec " + spaces->host() + " ethtool -K vb " + c.host)) {
            ADD_FAILURE() << "the veth pair's offloads cannot be set: ethtool -K va " << c.peer << "; vb " << c.host;
            continue;
        }
        const long hdrErrors = snmpCounter(spaces->host(), "Ip", "InHdrErrors");
        const long csumErrors = snmpCounter(spaces->host(), "Tcp", "InCsumErrors");
        const long inErrors = snmpCounter(spaces->host(), "Tcp", "InErrs");
        Host host(spaces->host(), {"--interface", "vb", "--tap", "vok0"});
        ASSERT_TRUE(host.waitFor("carrying frames until interrupted")) << host.log();
        const int inListener = listenIn(spaces->host(), kHostAddress, 8080);
        const int in = connectFrom(spaces->peer(), kHostAddress, 8080);
        ASSERT_TRUE(connected(in, 5s)) << host.log();
        EXPECT_TRUE(carries(in, inListener, 200000)) << host.log();
        const int outListener = listenIn(spaces->peer(), kPeerAddress, 8081);
        const int out = connectFrom(spaces->host(), kPeerAddress, 8081);
        ASSERT_TRUE(connected(out, 5s)) << host.log();
        EXPECT_TRUE(carries(out, outListener, 200000)) << host.log();
        for (int fd : {inListener, in, outListener, out}) ::close(fd);
        // Every segment made whole: TCP would mend what the host's stack
        // drops by sending it again, so its drops are counted here.
        EXPECT_EQ(snmpCounter(spaces->host(), "Ip", "InHdrErrors"), hdrErrors);
        EXPECT_EQ(snmpCounter(spaces->host(), "Tcp", "InCsumErrors"), csumErrors);
        EXPECT_EQ(snmpCounter(spaces->host(), "Tcp", "InErrs"), inErrors);
        EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
        const std::string log = host.log();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            log, m,
            std::regex(R"(interface +vb: (\d+) frames read \((\d+) merged, cut into (\d+) segments\), \d+ written)")))
            << log;
        const long merged = std::stol(m[2]), segments = std::stol(m[3]);
        EXPECT_GE(merged, 1) << log;
        EXPECT_GT(segments, merged) << log;
        EXPECT_EQ(log.find("is larger than"), std::string::npos) << log;
        EXPECT_EQ(log.find("cannot be cut"), std::string::npos) << log;
        EXPECT_NE(log.find("verifier: no findings"), std::string::npos) << log;
    }
}

// UDP datagrams sent as one train (UDP_SEGMENT: the peer's stack leaves the
// cutting to its veth) arrive at the host's socket one by one, whole.
TEST_F(Live, UdpTrainsAreCutIntoTheirDatagrams)
{
    ASSERT_TRUE(sh("ip netns exec " + spaces->peer() + " ethtool -K va tx on tx-udp-segmentation on"));
    Host host(spaces->host(), {"--interface", "vb", "--tap", "vok0"});
    ASSERT_TRUE(host.waitFor("carrying frames until interrupted")) << host.log();
    const int receiver = inNamespace(spaces->host(), [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = addressOf(kHostAddress, 5353);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        return fd;
    });
    const int sender = inNamespace(spaces->peer(), [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    const int segment = 1200;
    ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0) << std::strerror(errno);
    std::vector<char> train(10 * 1200 + 345);
    for (std::size_t i = 0; i < train.size(); ++i) train[i] = static_cast<char>(i % 251);
    const sockaddr_in to = addressOf(kHostAddress, 5353);
    // The first may go to ARP; the host answers it through VOK.
    const timeval limit{2, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<char> got;
    for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
        ASSERT_EQ(::sendto(sender, train.data(), train.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(train.size()))
            << std::strerror(errno);
        char datagram[2000];
        for (int i = 0; i < 11; ++i) {
            const ssize_t n = ::recv(receiver, datagram, sizeof datagram, 0);
            if (n <= 0) break;
            EXPECT_EQ(n, i < 10 ? 1200 : 345) << i;
            got.insert(got.end(), datagram, datagram + n);
        }
    }
    EXPECT_EQ(got, train);
    ::close(sender);
    ::close(receiver);
    EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
    EXPECT_TRUE(std::regex_search(host.log(), std::regex(R"(interface +vb: \d+ frames read \([1-9]\d* merged, cut into [1-9]\d* segments\), )")))
        << host.log();
}

// A TCPv4 train of 3000 payload bytes in segments of 1000, sent from a
// packet socket that hands the kernel its offload header, as a local
// sender's segmentation offload would: `fragment` marks the IP datagram a
// fragment, which no train may be.
void sendTrain(const std::string& ns, const std::string& device, bool fragment)
{
    std::vector<unsigned char> frame(14 + 20 + 20 + 3000, 0);
    for (int i = 0; i < 6; ++i) frame[i] = 0xff;
    frame[6] = 0x02;
    frame[12] = 0x08;
    const std::size_t total = frame.size() - 14;
    const unsigned char ip[20] = {0x45, 0, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total),
                                  0x12, 0x34, static_cast<unsigned char>(fragment ? 0x20 : 0x40), 0, 64, 6, 0, 0,
                                  10, 77, 0, 1, 10, 77, 0, 99};
    std::copy(ip, ip + 20, frame.begin() + 14);
    frame[34] = 0x9c, frame[35] = 0x40, frame[36] = 0x1f, frame[37] = 0x90;  // 40000 > 8080
    frame[46] = 0x50, frame[47] = 0x18;                                       // ACK PSH
    // The offload header (host order): the checksum left to the device, a
    // TCPv4 train of 54 header bytes and segments of 1000, its checksum at
    // 34 + 16.
    struct {
        std::uint8_t flags = 1, gsoType = 1;
        std::uint16_t headerLength = 54, gsoSize = 1000, checksumStart = 34, checksumOffset = 16;
    } offload;
    static_assert(sizeof offload == 10);
    const int fd = inNamespace(ns, [] { return ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on), 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(inNamespace(ns, [&] { return ::if_nametoindex(device.c_str()); }));
    to.sll_halen = 6;
    iovec parts[2] = {{&offload, sizeof offload}, {frame.data(), frame.size()}};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    EXPECT_EQ(::sendmsg(fd, &message, 0), static_cast<ssize_t>(sizeof offload + frame.size())) << std::strerror(errno);
    ::close(fd);
}

// One train cut into its three frames, seen by VOK one by one; a train
// that cannot be cut is dropped with one warning that says why.
TEST_F(Live, ATrainIsCutIntoItsFramesAndOneThatCannotBeIsRefused)
{
    ASSERT_TRUE(sh("ip netns exec " + spaces->peer() + " ethtool -K va tx on tso on gso on"));
    Host host(spaces->host(), {"--interface", "vb", "--trace"});
    ASSERT_TRUE(host.waitFor("carrying frames until interrupted")) << host.log();
    sendTrain(spaces->peer(), "va", false);
    sendTrain(spaces->peer(), "va", true);
    sendTrain(spaces->peer(), "va", true);
    ASSERT_TRUE(waitUntilTaken(spaces->host(), "vb")) << host.log();
    EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
    const std::string log = host.log();
    for (const char* segment : {"10.77.0.1.40000 > 10.77.0.99.8080: Flags [.], seq 0:1000,",
                                "10.77.0.1.40000 > 10.77.0.99.8080: Flags [.], seq 1000:2000,",
                                "10.77.0.1.40000 > 10.77.0.99.8080: Flags [P.], seq 2000:3000,"})
        EXPECT_NE(log.find(std::string("receive \\Device\\vb 1054 bytes: IP ") + segment), std::string::npos)
            << segment << "\n" << log;
    const std::string warning = "interface vb: a merged frame of 3054 bytes (offload type 0x01, segments of 1000 "
                                "bytes) cannot be cut into its frames: an IPv4 fragment; such frames are dropped";
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "told once\n" << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(interface +vb: 3 frames read \(1 merged, cut into 3 segments; 2 refused\), )")))
        << log;
}

// A frame too large that is no merged train (a peer of a larger MTU) is
// dropped with one warning that names the remedy.
TEST_F(Live, FramesLargerThanTheAdapterTakesAreDroppedWithAWarning)
{
    Host host(spaces->host(), {"--interface", "vb"});
    ASSERT_TRUE(host.waitFor("carrying frames until interrupted")) << host.log();
    // vokhost's adapter keeps the MTU the interface had when it opened.
    ASSERT_TRUE(sh("ip -n " + spaces->host() + " link set vb mtu 3000"));
    ASSERT_TRUE(sh("ip -n " + spaces->peer() + " link set va mtu 3000"));
    sendFrames(spaces->peer(), "va", experimentalFrame(2500), 3);
    ASSERT_TRUE(waitUntilTaken(spaces->host(), "vb")) << host.log();
    EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
    const std::string log = host.log();
    const std::string warning = "a frame of 2500 bytes is larger than \\Device\\vb takes (1518): such frames are dropped; "
                                "give the peer the interface's MTU, or turn the interface's receive offloads off "
                                "(ethtool -K vb gro off lro off)";
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "told once\n" << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(interface +vb: 3 frames read \(3 refused\), )"))) << log;
}

// A replay runs on a live adapter too; a number in --replay-adapter counts
// the --adapter adapters only, whatever --interface adapters come first.
TEST_F(Live, ReplayAdapterNumbersCountTheAdapterOnesAndInterfacesGoByName)
{
    const std::string capture = std::string(VOK_TEST_DATA) + "/../data/captures/http.pcap";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--interface", "vb"}, 0, "indicated by \\Device\\vb"},
        {{"--interface", "vb", "--replay-adapter", "vb"}, 0, "indicated by \\Device\\vb"},
        {{"--interface", "vb", "--adapter", "name=\\Device\\E", "--replay-adapter", "1"}, 0,
         "indicated by \\Device\\E"},
        {{"--interface", "vb", "--replay-adapter", "1"}, 64,
         "--replay-adapter 1: a number counts the --adapter adapters, and there is none; name the adapter "
         "instead (--interface vb)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--replay", capture});
        Host host(spaces->host(), args);
        if (c.status == 0) {
            ASSERT_TRUE(host.waitFor("replay summary")) << host.log();
            EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
            EXPECT_TRUE(std::regex_search(host.log(), std::regex("indicated by the adapter +43\n"))) << host.log();
        } else {
            EXPECT_EQ(host.finish(), c.status) << host.log();
        }
        EXPECT_NE(host.log().find(c.message), std::string::npos) << host.log();
    }
}

// A TAP another vokhost holds is refused; SIGTERM ends a live run as SIGINT does.
TEST_F(Live, TapInUseIsRefused)
{
    Host first(spaces->host(), {"--tap", "vok0"});
    ASSERT_TRUE(first.waitFor("carrying frames until interrupted")) << first.log();
    Host second(spaces->host(), {"--tap", "vok0"});
    EXPECT_EQ(second.finish(), 4) << second.log();
    EXPECT_NE(second.log().find("TAP device vok0: is in use by another program"), std::string::npos) << second.log();
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
    EXPECT_NE(first.log().find("live                 stopped (SIGTERM)"), std::string::npos) << first.log();
    EXPECT_NE(first.log().find("verifier: no findings"), std::string::npos) << first.log();
}

}  // namespace
