// Frames of the sample captures through VOK and a pass-through plugin, byte
// for byte both ways: sent by the upper protocol onto the wire, and
// indicated by the adapter, as packets and as a lookahead shorter than the
// frame, up to the protocol.
#include "capture_file.h"
#include "path_plugin.h"
#include "vok_scene.h"

using vok_test::CallKind;
using vok_test::PathPlugin;
using vok_test::pathLog;
using vok_test::VokScene;
using world::Indication;

namespace {

using Bytes = std::vector<UCHAR>;

using vok_test::readCapture;

std::vector<Bytes> sampleFrames()
{
    std::vector<Bytes> all;
    for (const char* file : {"http.pcap", "dns_icmp.pcap"}) {
        auto frames = readCapture(std::string(VOK_TEST_CAPTURES) + "/" + file);
        EXPECT_FALSE(frames.empty()) << file;
        all.insert(all.end(), frames.begin(), frames.end());
    }
    return all;
}

class CaptureFrames : public VokScene {
protected:
    void TearDown() override
    {
        plugin.reset();
        VokScene::TearDown();
    }
    std::unique_ptr<PathPlugin> plugin;
};

TEST_F(CaptureFrames, CrossVokByteForByteBothWays)
{
    auto& nic = scene->addAdapter({.lookahead = 64});
    auto& tcpip = scene->addUpperProtocol();
    start();
    scene->bind();
    const std::string upper = scene->upperNameOf(nic);
    ASSERT_TRUE(tcpip.boundTo(upper));
    plugin = std::make_unique<PathPlugin>();
    pathLog().clear();

    const auto frames = sampleFrames();
    for (const Bytes& frame : frames) tcpip.send(upper, frame, {14, 34}, true);
    const auto wire = nic.wire();
    ASSERT_EQ(wire.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(wire[i].bytes, frames[i]) << "sent frame " << i;

    for (Indication how : {Indication::Packet, Indication::Lookahead}) {
        tcpip.clearReceived();
        for (const Bytes& frame : frames) nic.indicate(frame, {.how = how, .lookahead = 40, .cuts = {60}});
        const auto got = tcpip.received(upper);
        ASSERT_EQ(got.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(got[i].bytes, frames[i]) << "received frame " << i << " as " << static_cast<int>(how);
        }
    }
    EXPECT_EQ(pathLog().of(CallKind::Receive).size(), 2 * frames.size());
    EXPECT_EQ(pathLog().of(CallKind::SendComplete).size(), frames.size());
    EXPECT_EQ(nic.packetsOut(), 0u);
}

}  // namespace
