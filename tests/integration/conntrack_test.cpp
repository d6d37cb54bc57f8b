// The connection tracker sample plugin, built apart and loaded like a
// driver: TCP connections opened by a SYN, followed through connection
// filters it asks VOK for, counted per connection and direction, ended by a
// RST or after both FINs; its table at unload. Over a capture, its counts
// equal what libpcap's filter for the connection counts.
#include <platform/loader.h>
#include <platform/system.h>

#include "api.h"
#include "capture_file.h"
#include "vok_scene.h"

namespace {

using Bytes = std::vector<UCHAR>;
using Address = std::array<UCHAR, 4>;

const Address kHost = {10, 0, 0, 2};

// An Ethernet frame with a TCP segment (checksums are not looked at).
Bytes segment(Address from, USHORT fromPort, Address to, USHORT toPort, UCHAR flags, std::size_t payload = 0)
{
    Bytes f(14 + 20 + 20 + payload, 0);
    f[0] = 0x02, f[6] = 0x02, f[11] = from[3];
    f[12] = 0x08;
    UCHAR* ip = &f[14];
    ip[0] = 0x45;
    ip[2] = UCHAR((40 + payload) >> 8), ip[3] = UCHAR(40 + payload);
    ip[8] = 64, ip[9] = 6;
    std::copy(from.begin(), from.end(), ip + 12);
    std::copy(to.begin(), to.end(), ip + 16);
    UCHAR* tcp = ip + 20;
    tcp[0] = UCHAR(fromPort >> 8), tcp[1] = UCHAR(fromPort);
    tcp[2] = UCHAR(toPort >> 8), tcp[3] = UCHAR(toPort);
    tcp[12] = 0x50;
    tcp[13] = flags;
    return f;
}

const UCHAR SYN = 0x02, ACK = 0x10, FIN = 0x01, RST = 0x04, PSH = 0x08;

class ConnTrack : public vok_test::VokScene {
protected:
    void TearDown() override
    {
        if (plugin != nullptr) platform::loader::unloadDriver(plugin);
        VokScene::TearDown();
    }
    void build()
    {
        nic = &scene->addAdapter({});
        tcpip = &scene->addUpperProtocol({});
        start();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
        std::string error;
        ASSERT_EQ(platform::loader::loadDriverFile(std::string(VOK_PLUGIN_DIR) + "/conntrack.so", "", &plugin, &error),
                  STATUS_SUCCESS)
            << error;
        platform::takeDebugOutput();
    }
    // The table it prints at unload.
    std::vector<std::string> unload()
    {
        EXPECT_EQ(platform::loader::unloadDriver(plugin), STATUS_SUCCESS);
        plugin = nullptr;
        return platform::takeDebugOutput();
    }
    // Sent by the host when it comes from kHost (or `hostMac`), else
    // indicated by the adapter.
    void play(const Bytes& f, bool fromHost)
    {
        if (fromHost) {
            tcpip->send(upper, f);
        } else {
            nic->indicate(f);
        }
    }
    static ULONG filters()
    {
        ULONG count = 0;
        EXPECT_EQ(ApiQueryFilterCount(nullptr, &count), StatusSuccess);
        return count;
    }
    std::string line(const std::string& local, const std::string& remote, std::size_t sentPackets,
                     std::size_t sentBytes, std::size_t receivedPackets, std::size_t receivedBytes, bool ended)
    {
        return "conntrack: " + local + " > " + remote + " on " + nic->name() + ": sent " +
               std::to_string(sentPackets) + " packets " + std::to_string(sentBytes) + " bytes, received " +
               std::to_string(receivedPackets) + " packets " + std::to_string(receivedBytes) + " bytes, " +
               (ended ? "ended" : "open") + "\n";
    }

    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    PDRIVER_OBJECT plugin = nullptr;
};

}  // namespace

TEST_F(ConnTrack, CraftedFlowsAreFollowedThroughConnectionFiltersAndCountedEachWay)
{
    build();
    const Address web = {10, 0, 0, 1}, peer = {10, 0, 0, 9};
    const ULONG before = filters();
    struct Step {
        bool fromHost;
        Bytes frame;
    };
    // An outgoing connection closed by FINs, an incoming one reset, one
    // left open, and segments of no connection it saw open.
    const std::vector<Step> steps = {
        {true, segment(kHost, 40000, web, 80, SYN)},
        {false, segment(web, 80, kHost, 40000, SYN | ACK)},
        {true, segment(kHost, 40000, web, 80, ACK)},
        {false, segment(peer, 5555, kHost, 22, SYN)},
        {true, segment(kHost, 40000, web, 80, PSH | ACK, 100)},
        {true, segment(kHost, 22, peer, 5555, SYN | ACK)},
        {false, segment(web, 80, kHost, 40000, PSH | ACK, 300)},
        {false, segment(peer, 5555, kHost, 22, RST)},
        {true, segment(kHost, 40000, web, 80, FIN | ACK)},
        {false, segment(web, 80, kHost, 40000, ACK)},
        {true, segment(kHost, 40001, web, 443, SYN)},
        {false, segment(web, 80, kHost, 40000, FIN | ACK)},
        {true, segment(kHost, 40000, web, 80, ACK)},
        {false, segment(web, 443, kHost, 40001, SYN | ACK, 6)},
        {true, segment(kHost, 40002, web, 80, ACK)},       // never opened
        {false, segment(peer, 5555, kHost, 22, ACK, 10)},  // after its reset
        {true, segment(kHost, 40000, web, 80, ACK)},       // after its end
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        play(steps[i].frame, steps[i].fromHost);
        ASSERT_TRUE(platform::waitForIdleDpcs());
        if (i == 0) {
            EXPECT_EQ(filters(), before + 1) << "a connection filter for the first connection";
        }
        if (i == 3) {
            EXPECT_EQ(filters(), before + 2);
        }
        if (i == 7) {
            EXPECT_EQ(filters(), before + 1) << "the reset one's is gone";
        }
        if (i == 10) {
            EXPECT_EQ(filters(), before + 2);
        }
        if (i == 12) {
            EXPECT_EQ(filters(), before + 1) << "the closed one's is gone";
        }
    }
    EXPECT_EQ(filters(), before + 1);
    const std::size_t bare = 54;
    EXPECT_EQ(unload(), (std::vector<std::string>{
                            line("10.0.0.2:40000", "10.0.0.1:80", 5, 5 * bare + 100, 4, 4 * bare + 300, true),
                            line("10.0.0.2:22", "10.0.0.9:5555", 1, bare, 2, 2 * bare, true),
                            line("10.0.0.2:40001", "10.0.0.1:443", 1, bare, 1, bare + 6, false),
                            "conntrack: 3 connections, 0 not followed\n",
                        }));
    EXPECT_EQ(filters(), before - 2) << "its own two filters and the open connection's are gone";
}

// The sample capture replayed, the capture host's frames sent by the
// protocol and the others indicated: the connection whose SYN is in the
// capture is followed, the one that began before it is not.
TEST_F(ConnTrack, OverACaptureItsCountsAreLibpcaps)
{
    const auto frames = vok_test::readCapture(vok_test::captureFile("http.pcap"));
    ASSERT_FALSE(frames.empty());
    const Bytes hostMac(frames[0].begin() + 6, frames[0].begin() + 12);  // the SYN's sender
    const vok_test::Bpf sent("tcp and src host 145.254.160.237 and src port 3372 and dst host 65.208.228.223 and "
                             "dst port 80");
    const vok_test::Bpf received("tcp and dst host 145.254.160.237 and dst port 3372 and src host 65.208.228.223 and "
                                 "src port 80");
    ASSERT_GT(sent.count(frames), 0u);
    build();
    const ULONG before = filters();
    for (const Bytes& f : frames) play(f, Bytes(f.begin() + 6, f.begin() + 12) == hostMac);
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_EQ(filters(), before) << "the connection ended with the capture";
    EXPECT_EQ(unload(), (std::vector<std::string>{
                            line("145.254.160.237:3372", "65.208.228.223:80", sent.count(frames), sent.bytes(frames),
                                 received.count(frames), received.bytes(frames), true),
                            "conntrack: 1 connections, 0 not followed\n",
                        }));
}
