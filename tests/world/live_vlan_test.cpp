// The 802.1Q tag a packet socket's auxiliary data reports, put back into the
// frame it was taken from: after the two addresses, with the TPID reported
// (or 0x8100), and only when the data says a tag was there.
#include <gtest/gtest.h>
#include <world/live.h>

#include <numeric>
#include <vector>

namespace {

// An untagged IPv4 frame of `length` bytes: addresses 1..12, then 08 00 and
// counting bytes.
std::vector<UCHAR> untagged(std::size_t length)
{
    std::vector<UCHAR> frame(length);
    std::iota(frame.begin(), frame.end(), static_cast<UCHAR>(1));
    frame[12] = 0x08;
    frame[13] = 0x00;
    return frame;
}

tpacket_auxdata auxData(unsigned status, std::uint16_t tci, std::uint16_t tpid)
{
    tpacket_auxdata aux{};
    aux.tp_status = status;
    aux.tp_vlan_tci = tci;
    aux.tp_vlan_tpid = tpid;
    return aux;
}

TEST(LiveVlan, TheReportedTagGoesBackAfterTheAddresses)
{
    struct Case {
        const char* what;
        tpacket_auxdata aux;
        bool tagged;
        UCHAR tag[4];
    };
    const Case cases[] = {
        {"802.1Q, TPID given", auxData(TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, 0x2064, 0x8100), true,
         {0x81, 0x00, 0x20, 0x64}},
        {"802.1ad outer tag", auxData(TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, 0x0FFF, 0x88A8), true,
         {0x88, 0xA8, 0x0F, 0xFF}},
        {"TPID not told: 802.1Q", auxData(TP_STATUS_VLAN_VALID, 0x0005, 0x1234), true, {0x81, 0x00, 0x00, 0x05}},
        {"priority only, VLAN 0", auxData(TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, 0xE000, 0x8100), true,
         {0x81, 0x00, 0xE0, 0x00}},
        {"no tag: a tag control without the valid bit", auxData(TP_STATUS_VLAN_TPID_VALID, 0x0064, 0x8100), false,
         {}},
        {"no tag", auxData(0, 0, 0), false, {}},
    };
    for (const Case& c : cases) {
        const std::vector<UCHAR> original = untagged(60);
        std::vector<UCHAR> frame = original;
        frame.resize(original.size() + 8, 0xEE);
        const std::size_t length = world::restoreVlanTag(frame.data(), original.size(), frame.size(), c.aux);
        if (!c.tagged) {
            EXPECT_EQ(length, original.size()) << c.what;
            EXPECT_TRUE(std::equal(original.begin(), original.end(), frame.begin())) << c.what;
            continue;
        }
        std::vector<UCHAR> wire(original.begin(), original.begin() + 12);
        wire.insert(wire.end(), c.tag, c.tag + 4);
        wire.insert(wire.end(), original.begin() + 12, original.end());
        ASSERT_EQ(length, wire.size()) << c.what;
        EXPECT_EQ(std::vector<UCHAR>(frame.begin(), frame.begin() + static_cast<long>(length)), wire) << c.what;
        EXPECT_EQ(frame[length], 0xEE) << c.what << ": written past the tagged frame";
    }
}

// A frame whose tag does not fit the buffer is left alone and answered as
// longer than the buffer (the reader refuses it as cut); one too short to
// hold the addresses is left as it is.
TEST(LiveVlan, FramesWithoutRoomForTheTagAreLeftAlone)
{
    const tpacket_auxdata aux = auxData(TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, 100, 0x8100);
    const std::vector<UCHAR> original = untagged(64);
    for (std::size_t room : {64u, 65u, 67u}) {
        std::vector<UCHAR> frame = original;
        EXPECT_EQ(world::restoreVlanTag(frame.data(), frame.size(), room, aux), 68u) << room;
        EXPECT_EQ(frame, original) << room;
    }
    std::vector<UCHAR> exact = original;
    exact.resize(68);
    EXPECT_EQ(world::restoreVlanTag(exact.data(), 64, 68, aux), 68u);
    EXPECT_EQ(exact[12], 0x81);
    EXPECT_EQ(exact[67], original[63]);

    std::vector<UCHAR> runt(11, 0x42);
    runt.resize(20, 0);
    EXPECT_EQ(world::restoreVlanTag(runt.data(), 11, runt.size(), aux), 11u);
    EXPECT_EQ(runt[11], 0);
}

}  // namespace
