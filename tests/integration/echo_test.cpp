// The echo responder sample plugin, built apart and loaded like a driver:
// requests for its address answered from either side, each reply injected
// from its own attachment so that only the plugins after it see it, and
// completed to it; over a capture, it answers what libpcap's filter for
// echo requests to that address finds, and nothing else.
#include <platform/loader.h>
#include <platform/system.h>

#include "capture_file.h"
#include "path_plugin.h"
#include "vok_scene.h"

using vok_test::CallKind;
using vok_test::PathPlugin;
using vok_test::pathLog;

namespace {

using Bytes = std::vector<UCHAR>;

const std::string kParameters = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\echo\\Parameters]\n";

ULONG fold(ULONG sum)
{
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}
USHORT checksum(const UCHAR* p, std::size_t n)
{
    ULONG sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n & 1) sum += p[n - 1] << 8;
    return static_cast<USHORT>(~fold(sum));
}

struct Echo {
    std::array<UCHAR, 6> dstMac, srcMac;
    std::array<UCHAR, 4> src, dst;
    UCHAR type = 8;
    UCHAR ttl = 128;
    USHORT id = 0x1234, seq = 1, ipId = 0x4242;
    std::size_t payload = 32;
    std::size_t padding = 0;  // Ethernet padding after the datagram
};

// An Ethernet frame with an ICMP echo message, every checksum right.
Bytes frameOf(const Echo& e)
{
    const std::size_t ipLength = 20 + 8 + e.payload;
    Bytes f(14 + ipLength + e.padding, 0);
    std::copy(e.dstMac.begin(), e.dstMac.end(), f.begin());
    std::copy(e.srcMac.begin(), e.srcMac.end(), f.begin() + 6);
    f[12] = 0x08;
    UCHAR* ip = &f[14];
    ip[0] = 0x45;
    ip[2] = UCHAR(ipLength >> 8), ip[3] = UCHAR(ipLength);
    ip[4] = UCHAR(e.ipId >> 8), ip[5] = UCHAR(e.ipId);
    ip[8] = e.ttl;
    ip[9] = 1;
    std::copy(e.src.begin(), e.src.end(), ip + 12);
    std::copy(e.dst.begin(), e.dst.end(), ip + 16);
    const USHORT ipSum = checksum(ip, 20);
    ip[10] = UCHAR(ipSum >> 8), ip[11] = UCHAR(ipSum);
    UCHAR* icmp = ip + 20;
    icmp[0] = e.type;
    icmp[4] = UCHAR(e.id >> 8), icmp[5] = UCHAR(e.id);
    icmp[6] = UCHAR(e.seq >> 8), icmp[7] = UCHAR(e.seq);
    for (std::size_t i = 0; i < e.payload; ++i) icmp[8 + i] = UCHAR('a' + i % 23);
    const USHORT icmpSum = checksum(icmp, 8 + e.payload);
    icmp[2] = UCHAR(icmpSum >> 8), icmp[3] = UCHAR(icmpSum);
    return f;
}

// The reply a correct responder gives to `request`.
Echo replyTo(Echo request)
{
    std::swap(request.dstMac, request.srcMac);
    std::swap(request.src, request.dst);
    request.type = 0;
    request.ttl = 64;
    request.padding = 0;
    return request;
}

const std::array<UCHAR, 4> kAnswered = {10, 0, 0, 1}, kPeer = {10, 0, 0, 2};

class EchoScene : public vok_test::VokScene {
protected:
    void TearDown() override
    {
        after.reset();
        if (plugin != nullptr) platform::loader::unloadDriver(plugin);
        before.reset();
        VokScene::TearDown();
    }
    // The adapter and protocol, bound; a path plugin ranked before the echo
    // responder (on AllTraffic) and one after it (on POST_SCAN).
    void build(const std::string& address = "dword:0a000001")
    {
        if (pathLog().plugins.empty()) pathLog().plugins.push_back(nullptr);
        loadRegistry(kParameters + "\"Address\"=" + address + "\n");
        nic = &scene->addAdapter({});
        tcpip = &scene->addUpperProtocol({});
        start();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
        before = std::make_unique<PathPlugin>();
        ASSERT_EQ(load(), STATUS_SUCCESS);
        after = std::make_unique<PathPlugin>(0, static_cast<FilterContext*>(DrvContext->postScanFilter));
        pathLog().clear();
        platform::takeDebugOutput();
    }
    NTSTATUS load()
    {
        std::string error;
        const NTSTATUS status =
            platform::loader::loadDriverFile(std::string(VOK_PLUGIN_DIR) + "/echo.so", "", &plugin, &error);
        if (!NT_SUCCESS(status)) plugin = nullptr;
        return status;
    }
    // What the echo responder prints at its unload.
    std::string unload()
    {
        after.reset();
        EXPECT_EQ(platform::loader::unloadDriver(plugin), STATUS_SUCCESS);
        plugin = nullptr;
        const auto lines = platform::takeDebugOutput();
        return lines.empty() ? std::string() : lines.back();
    }
    Echo request() const
    {
        Echo e;
        e.dstMac = {0x02, 0, 0x5e, 0x10, 0, 1};
        e.srcMac = {0x02, 0, 0x5e, 0x20, 0, 2};
        e.src = kPeer;
        e.dst = kAnswered;
        return e;
    }
    // The packets `plugin` saw in calls of `kind`.
    static std::size_t callsOf(PathPlugin& plugin, CallKind kind)
    {
        std::size_t n = 0;
        for (int id : pathLog().of(kind)) n += id == plugin.id();
        return n;
    }

    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    PDRIVER_OBJECT plugin = nullptr;
    std::unique_ptr<PathPlugin> before, after;
};

}  // namespace

TEST_F(EchoScene, ARequestFromTheWireIsAnsweredDownAndSeenOnlyAboveTheResponder)
{
    build();
    Echo e = request();
    e.padding = 6;  // a short frame padded on the wire
    nic->indicate(frameOf(e));
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_TRUE(tcpip->received(upper).empty()) << "the request is absorbed";
    const auto wire = nic->wire();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].bytes, frameOf(replyTo(e)));
    // The request walked down from the top: seen above, absorbed before
    // the plugin below; the reply, sent from the responder, seen only above.
    EXPECT_EQ(callsOf(*after, CallKind::Receive), 1u);
    EXPECT_EQ(callsOf(*before, CallKind::Receive), 0u);
    EXPECT_EQ(callsOf(*after, CallKind::Send), 1u);
    EXPECT_EQ(callsOf(*before, CallKind::Send), 0u);
    EXPECT_EQ(unload(), "echo: answered 1 from the wire, 0 from the protocol, completed 1, failed 0\n");
}

TEST_F(EchoScene, ARequestTheProtocolSendsIsAnsweredUpAndSeenOnlyBelowTheResponder)
{
    build();
    Echo e = request();  // from this host (kPeer) to the answered address
    e.payload = 1400;
    tcpip->send(upper, frameOf(e), {14, 100}, true);  // in three buffers of their own
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_TRUE(nic->wire().empty()) << "the request is absorbed";
    EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
    const auto got = tcpip->received(upper);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frameOf(replyTo(e)));
    EXPECT_EQ(callsOf(*before, CallKind::Send), 1u);
    EXPECT_EQ(callsOf(*after, CallKind::Send), 0u);
    EXPECT_EQ(callsOf(*before, CallKind::Receive), 1u);
    EXPECT_EQ(callsOf(*after, CallKind::Receive), 0u);
    EXPECT_EQ(unload(), "echo: answered 0 from the wire, 1 from the protocol, completed 1, failed 0\n");
}

TEST_F(EchoScene, WhatIsNotARequestForItsAddressPasses)
{
    build();
    struct Case {
        const char* what;
        std::function<void(Echo&)> message;
        std::function<void(Bytes&)> frame;
    };
    const auto same = [](auto&) {};
    const Case cases[] = {
        {"a reply", [](Echo& e) { e.type = 0; }, same},
        {"another address", [](Echo& e) { e.dst = {10, 0, 0, 9}; }, same},
        {"a bad ICMP checksum", same, [](Bytes& f) { f[14 + 20 + 2] ^= 1; }},
        {"a bad IP checksum", same, [](Bytes& f) { f[14 + 10] ^= 1; }},
        {"a fragment", same, [](Bytes& f) { f[14 + 6] |= 0x20; }},
        {"IPv6", same, [](Bytes& f) { f[12] = 0x86, f[13] = 0xDD; }},
    };
    for (const Case& c : cases) {
        nic->clearWire();
        tcpip->clearReceived();
        Echo e = request();
        c.message(e);
        Bytes f = frameOf(e);
        c.frame(f);
        nic->indicate(f);
        ASSERT_TRUE(platform::waitForIdleDpcs());
        EXPECT_TRUE(nic->wire().empty()) << c.what;
        const auto got = tcpip->received(upper);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].bytes, f) << c.what;
    }
    EXPECT_EQ(unload(), "echo: answered 0 from the wire, 0 from the protocol, completed 0, failed 0\n");
}

TEST_F(EchoScene, WithoutAnAddressItRefusesToStart)
{
    loadRegistry(kParameters);
    start();
    EXPECT_EQ(load(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(platform::takeDebugOutput(),
              std::vector<std::string>{"echo: \"Address\" must name an IPv4 address\n"});
}

// The reply a correct responder gives to a request taken from a capture.
Bytes replyBytes(Bytes f)
{
    std::swap_ranges(f.begin(), f.begin() + 6, f.begin() + 6);
    UCHAR* ip = &f[14];
    const std::size_t ipHeader = (ip[0] & 0xF) * 4, ipLength = (ip[2] << 8) | ip[3];
    f.resize(14 + ipLength);
    ip = &f[14];
    std::swap_ranges(ip + 12, ip + 16, ip + 16);
    ip[8] = 64;
    ip[10] = ip[11] = 0;
    const USHORT ipSum = checksum(ip, ipHeader);
    ip[10] = UCHAR(ipSum >> 8), ip[11] = UCHAR(ipSum);
    UCHAR* icmp = ip + ipHeader;
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    const USHORT icmpSum = checksum(icmp, ipLength - ipHeader);
    icmp[2] = UCHAR(icmpSum >> 8), icmp[3] = UCHAR(icmpSum);
    return f;
}

// The sample capture replayed through the responder for one of the pinged
// addresses: the capture host's frames sent by the protocol, the others
// indicated by the adapter. libpcap's filter says which frames are the
// requests to answer: exactly those are answered, in place, and nothing
// else changes.
TEST_F(EchoScene, OverACaptureItAnswersExactlyTheRequestsLibpcapSelects)
{
    const auto frames = vok_test::readCapture(vok_test::captureFile("dns_icmp.pcap"));
    ASSERT_FALSE(frames.empty());
    const vok_test::Bpf requests("icmp[icmptype] == icmp-echo and dst host 8.8.8.8");
    const std::size_t answerable = requests.count(frames);
    ASSERT_GT(answerable, 0u);
    build("dword:08080808");
    const Bytes hostMac(frames[2].begin() + 6, frames[2].begin() + 12);  // the first ping's sender
    std::vector<Bytes> wire, up;
    for (const Bytes& f : frames) {
        if (Bytes(f.begin() + 6, f.begin() + 12) == hostMac) {
            tcpip->send(upper, f);
            if (requests.matches(f)) {
                up.push_back(replyBytes(f));
            } else {
                wire.push_back(f);
            }
        } else {
            nic->indicate(f);
            up.push_back(f);
        }
    }
    ASSERT_TRUE(platform::waitForIdleDpcs());
    std::vector<Bytes> gotWire, gotUp;
    for (const auto& s : nic->wire()) gotWire.push_back(s.bytes);
    for (const auto& r : tcpip->received(upper)) gotUp.push_back(r.bytes);
    EXPECT_EQ(gotWire, wire);
    EXPECT_EQ(gotUp, up);
    EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>(wire.size() + answerable, NDIS_STATUS_SUCCESS));
    const std::string n = std::to_string(answerable);
    EXPECT_EQ(unload(), "echo: answered 0 from the wire, " + n + " from the protocol, completed " + n + ", failed 0\n");
}
