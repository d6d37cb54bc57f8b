// Frames of the sample captures through VOK and a pass-through plugin, byte
// for byte both ways: sent by the upper protocol onto the wire, and
// indicated by the adapter, as packets and as a lookahead shorter than the
// frame, up to the protocol.
#include <cstring>
#include <fstream>
#include <iterator>

#include "path_plugin.h"
#include "vok_scene.h"

#ifndef VOK_TEST_CAPTURES
#define VOK_TEST_CAPTURES "tests/data/captures"
#endif

using vok_test::CallKind;
using vok_test::PathPlugin;
using vok_test::pathLog;
using vok_test::VokScene;
using world::Indication;

namespace {

using Bytes = std::vector<UCHAR>;

// The frames of a classic pcap file (either byte order, Ethernet link type).
std::vector<Bytes> readCapture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> frames;
    if (file.size() < 24) return frames;
    auto word = [&](std::size_t at, bool swap) {
        ULONG v;
        std::memcpy(&v, &file[at], 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    const ULONG magic = word(0, false);
    const bool swap = magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u;
    if (!swap && magic != 0xA1B2C3D4u && magic != 0xA1B23C4Du) return frames;
    if (word(20, swap) != 1) return frames;
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const ULONG included = word(at + 8, swap);
        at += 16;
        if (at + included > file.size()) break;
        frames.emplace_back(file.begin() + at, file.begin() + at + included);
        at += included;
    }
    return frames;
}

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
