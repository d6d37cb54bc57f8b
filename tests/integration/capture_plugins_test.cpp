// The sample captures replayed through the sample plugins, each built apart
// and loaded like a driver: the capture host's frames sent by the protocol,
// the others indicated by the adapter. What each plugin counts, and what
// reaches the wire and the protocol, is what libpcap's filter for the same
// selection counts in the file.
#include <platform/loader.h>
#include <platform/system.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "capture_file.h"
#include "vok_scene.h"

using vok_test::Bpf;
using vok_test::Frame;

namespace {

struct Scene {
    const char* plugin;
    const char* capture;
    std::string parameters;  // values of its Parameters key
    // libpcap expressions: what it selects on send and on receive, and
    // what it keeps off the wire and away from the protocol.
    std::string selected;
    std::string withheld;
    // Its line at unload from the counts of `selected` sent and received.
    std::function<std::string(std::size_t sent, std::size_t received)> report;
};

std::string macText(const Frame& f)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", f[6], f[7], f[8], f[9], f[10], f[11]);
    return text;
}

class CapturePlugins : public vok_test::VokScene, public ::testing::WithParamInterface<Scene> {
protected:
    void TearDown() override
    {
        if (plugin != nullptr) platform::loader::unloadDriver(plugin);
        VokScene::TearDown();
    }
    PDRIVER_OBJECT plugin = nullptr;
};

const Scene kScenes[] = {
    {"passthrough", "http.pcap", "\"Port\"=dword:00000050", "tcp port 80", "",
     [](std::size_t s, std::size_t r) {
         return "passthrough: sent " + std::to_string(s) + ", send-completed " + std::to_string(s) + ", received " +
                std::to_string(r) + ", released " + std::to_string(r) + "\n";
     }},
    {"portfilter", "dns_icmp.pcap", "\"Ports\"=\"53\"", "dst port 53 and (tcp or udp)", "dst port 53 and (tcp or udp)",
     [](std::size_t s, std::size_t r) {
         return "portfilter: dropped " + std::to_string(s) + " sent, " + std::to_string(r) + " received\n";
     }},
    {"holdrelease", "http.pcap", "\"Every\"=dword:00000003", "", "",
     [](std::size_t s, std::size_t) {
         return "holdrelease: passed " + std::to_string(s - s / 3) + ", held " + std::to_string(s / 3) +
                ", resumed " + std::to_string(s / 3) + "\n";
     }},
};

}  // namespace

TEST_P(CapturePlugins, CountsAreLibpcaps)
{
    const Scene& k = GetParam();
    const auto frames = vok_test::readCapture(vok_test::captureFile(k.capture));
    ASSERT_FALSE(frames.empty());
    const std::string host = "ether src " + macText(frames[0]);
    auto both = [](const std::string& a, const std::string& b) {
        return a.empty() ? b : b.empty() ? a : "(" + a + ") and (" + b + ")";
    };
    const Bpf fromHost(host), sentSelected(both(k.selected, host)), receivedSelected(both(k.selected, "not " + host));
    const Bpf withheld(k.withheld.empty() ? "less 0" : k.withheld);  // "less 0": no frame

    loadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(k.plugin) +
                 "\\Parameters]\n" + k.parameters + "\n");
    auto& nic = scene->addAdapter({});
    auto& tcpip = scene->addUpperProtocol({});
    start();
    scene->bind();
    const std::string upper = scene->upperNameOf(nic);
    std::string error;
    ASSERT_EQ(platform::loader::loadDriverFile(std::string(VOK_PLUGIN_DIR) + "/" + k.plugin + ".so", "", &plugin,
                                               &error),
              STATUS_SUCCESS)
        << error;
    platform::takeDebugOutput();

    std::vector<Frame> wire, up;
    for (const Frame& f : frames) {
        const bool sent = fromHost.matches(f);
        if (sent) {
            tcpip.send(upper, f);
        } else {
            nic.indicate(f);
        }
        if (!withheld.matches(f)) (sent ? wire : up).push_back(f);
    }
    ASSERT_TRUE(platform::waitForIdleDpcs());
    std::vector<Frame> gotWire, gotUp;
    for (const auto& s : nic.wire()) gotWire.push_back(s.bytes);
    for (const auto& r : tcpip.received(upper)) gotUp.push_back(r.bytes);
    // A held send reaches the wire when it is let go: compared as sets.
    for (auto* v : {&wire, &up, &gotWire, &gotUp}) std::sort(v->begin(), v->end());
    EXPECT_EQ(gotWire, wire);
    EXPECT_EQ(gotUp, up);
    EXPECT_EQ(tcpip.sendsOutstanding(), 0u);

    EXPECT_EQ(platform::loader::unloadDriver(plugin), STATUS_SUCCESS);
    plugin = nullptr;
    const auto lines = platform::takeDebugOutput();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), k.report(sentSelected.count(frames), receivedSelected.count(frames)));
}

INSTANTIATE_TEST_SUITE_P(Samples, CapturePlugins, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return std::string(info.param.plugin); });
