// Packet attribute services: every kind round-trips, the attributes word
// follows sets, removes and copies, and a clone's media-specific changes
// stay in the clone.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include <vok/services.h>

#include "packet_fixture.h"
#include "winabs.h"
#include "winabs_attribute.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A media-specific chain as a protocol hands it down: entries of (class,
// value) and, unless told otherwise, the terminating entry.
Bytes chainOf(std::initializer_list<std::pair<ULONG, Bytes>> entries, bool terminated = true)
{
    // Each entry is three words, the offset to the next entry, the class and the value's size,
    // followed by the value with no padding. One 4-byte value therefore gives 12 + 4 bytes, and
    // with the terminator 28; a 2-byte value gives offset 14 and leaves the next entry unaligned.
    Bytes out;
    // Writes the low byte first, so that 16 becomes 10 00 00 00, whatever the alignment of the
    // position reached.
    auto word = [&out](ULONG w) {
        for (int i = 0; i < 4; ++i) out.push_back(UCHAR(w >> (8 * i)));
    };
    std::size_t n = 0;
    for (const auto& [classId, value] : entries) {
        const bool last = ++n == entries.size();
        // Without a terminator the last entry marks the end itself with offset 0, though its
        // class, size and value are still there to be read.
        word(!terminated && last ? 0 : ULONG(12 + value.size()));
        word(classId);
        word(ULONG(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    // The terminating entry is a bare header of zeros: offset 0, class 0, size 0.
    if (terminated) word(0), word(0), word(0);
    return out;
}

// Makes packets and drives the attribute services as the system owner. Each packet put in packets_
// is released in TearDown, so a test that stops at a failed ASSERT still gives its packets back.
class AttributeTest : public vok_test::PacketTest {
protected:
    // A packet without data, recorded for release at once; tests that need data or a clone add
    // their packet to packets_ themselves.
    PNDIS_PACKET fresh()
    {
        PNDIS_PACKET packet = describe({});
        packets_.push_back(packet);
        return packet;
    }
    // The packets go back before the base fixture is torn down.
    void TearDown() override
    {
        for (PNDIS_PACKET p : packets_) release(p);
        PacketTest::TearDown();
    }

    // More than a plain read: the service may replace a chain the packet shares with a private
    // copy, so a test that checks chainPointer has to mind whether a query came first.
    ULONG query(PNDIS_PACKET p)
    {
        ULONG flags = 0;
        EXPECT_EQ(ApiQueryPacketAttributes(system(), p, &flags), StatusSuccess);
        return flags;
    }
    // The length passed is the vector's own, so a test provokes a size error simply by giving a
    // value that is too short.
    StatusCode set(ULONG type, PNDIS_PACKET p, Bytes value)
    {
        return ApiSetPacketAttribute(system(), type, p, value.data(), ULONG(value.size()));
    }
    // The area is filled with 0xEE so that bytes the service leaves alone can be told from bytes
    // it wrote as 0. size goes in as the room, 32, and comes back as the value's length. When a
    // failure is expected the result is empty, and callers then ignore it.
    Bytes get(ULONG type, PNDIS_PACKET p, StatusCode expected = StatusSuccess)
    {
        Bytes area(32, 0xEE);
        ULONG size = ULONG(area.size());
        EXPECT_EQ(ApiGetPacketAttribute(system(), type, p, area.data(), &size), expected) << std::hex << type;
        area.resize(expected == StatusSuccess ? size : 0);
        return area;
    }
    // The packet gets a pointer into the vector, not a copy, hence the reference: the vector must
    // live, and must not be resized, as long as the packet's chain may be read.
    static void attachChain(PNDIS_PACKET p, Bytes& chain)
    {
        NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(p, chain.data(), UINT(chain.size()));
    }
    // The macro answers null and 0 for a packet not flagged as carrying media-specific
    // information, which becomes an empty vector here. The bytes are copied, so the result does
    // not follow later changes.
    static Bytes chainOfPacket(PNDIS_PACKET p)
    {
        PVOID info = nullptr;
        UINT size = 0;
        NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(p, &info, &size);
        auto* bytes = static_cast<UCHAR*>(info);
        return bytes == nullptr ? Bytes{} : Bytes(bytes, bytes + size);
    }
    // Reads the field itself without regard to the packet's flag. Comparing it with ownChain tells
    // whether the packet uses its private copy or a chain that belongs to someone else.
    static PVOID chainPointer(PNDIS_PACKET p) { return NDIS_OOB_DATA_FROM_PACKET(p)->MediaSpecificInformation; }
    static PVOID ownChain(PNDIS_PACKET p) { return PktContext(p)->mediaInfoCopy; }

    std::vector<PNDIS_PACKET> packets_;
};

// What a packet with an out-of-band block reports even when nothing was set on it; expected words
// are this plus the kinds a test adds.
constexpr ULONG kBase = PacketAttributeFlags | PacketAttributeOutOfBand | PacketAttributeOtherPerPacket;

// Each of the smaller kinds gets a packet of its own, so that the word must be exactly kBase and
// that one kind. The two 32-byte kinds share a packet afterwards.
TEST_F(AttributeTest, EveryKindRoundTrips)
{
    struct Case {
        ULONG type;
        Bytes value;
    };
    // Eight little-endian words: 0 and 1 are zero, word 2 is 0x04030201, word 3 is 0x08070605,
    // word 4 is 0x0C0B0A09, word 6 is 0x36 and word 7 is 0x44332211. Distinct bytes show which
    // word lands in which field.
    const Bytes block = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         0x36, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    const Case cases[] = {
        {PacketAttributeFlags, {0x10, 0, 0, 0x80}},
        {PacketAttributeMedia802_3Priority, {5, 0, 0, 0}},
        {PacketAttributeMediaWwanMailbox, {1, 2, 3, 4}},
        {PacketAttributeMediaIrdaInfo, {1, 2, 3, 4, 5, 6, 7, 8}},
        {PacketAttributeMediaAtmAalInfo, {8, 7, 6, 5, 4, 3, 2, 1}},
        {PacketAttributeMediaClassF0, {0xF0, 0, 0, 0}},
        {PacketAttributeMediaClassF1, {0xF1, 0, 0, 0}},
        {PacketAttributeMediaClassF4, {0xF4, 0, 0, 0}},
        {PacketAttributeMediaClassFF, {0xFF, 0, 0, 0}},
        {PacketAttributeChecksum, {0x0C, 0, 0, 0}},
        {PacketAttributeIpSec, {9, 9, 9, 9, 8, 8, 8, 8}},
        {PacketAttributeLargeSend, {0xB4, 5, 0, 0}},
        {PacketAttributePriority, {6, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PNDIS_PACKET p = fresh();
        ASSERT_EQ(set(c.type, p, c.value), StatusSuccess) << std::hex << c.type;
        EXPECT_EQ(get(c.type, p), c.value) << std::hex << c.type;
        EXPECT_EQ(query(p), kBase | c.type) << std::hex << c.type;
    }

    // The 32-byte kinds: word 0 comes back 0, the word each leaves alone stays.
    PNDIS_PACKET p = fresh();
    ASSERT_EQ(set(PacketAttributeOutOfBand, p, block), StatusSuccess);
    Bytes expected = block;
    // Word 1 is the one this kind does not write, so the 0xEE that get() put there remains.
    std::fill(expected.begin() + 4, expected.begin() + 8, 0xEE);
    EXPECT_EQ(get(PacketAttributeOutOfBand, p), expected);
    // Word 6 of the block is the header size.
    EXPECT_EQ(NDIS_GET_PACKET_HEADER_SIZE(p), 0x36u);

    ASSERT_EQ(set(PacketAttributeOtherPerPacket, p, block), StatusSuccess);
    expected = block;
    // Here it is word 7 that stays unwritten, while word 1 comes back as the 0 that was set.
    std::fill(expected.begin() + 28, expected.end(), 0xEE);
    EXPECT_EQ(get(PacketAttributeOtherPerPacket, p), expected);
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(p, ScatterGatherListPacketInfo), (PVOID)0x08070605)
        << "word 3 is entry 5";
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(p, OriginalPacketInfo), (PVOID)0x0C0B0A09) << "word 4 is entry 7";
}

TEST_F(AttributeTest, SizesAndTypesAreChecked)
{
    PNDIS_PACKET p = fresh();
    ASSERT_EQ(set(PacketAttributeMediaIrdaInfo, p, {1, 2, 3, 4, 5, 6, 7, 8}), StatusSuccess);
    UCHAR area[8] = {};
    // Half of the 8 bytes the value needs: the service refuses instead of returning a truncated
    // value.
    ULONG room = 4;
    EXPECT_EQ(ApiGetPacketAttribute(system(), PacketAttributeMediaIrdaInfo, p, area, &room), StatusBadSize);
    room = 8;
    EXPECT_EQ(ApiGetPacketAttribute(system(), PacketAttributeMediaIrdaInfo, p, area, &room), StatusSuccess);
    EXPECT_EQ(room, 8u);

    EXPECT_EQ(set(PacketAttributeChecksum, p, {1, 2}), StatusBadSize);
    EXPECT_EQ(set(PacketAttributeMediaIrdaInfo, p, {1, 2, 3, 4}), StatusBadSize);
    Bytes block(32, 0);
    block[0] = 1;
    EXPECT_EQ(set(PacketAttributeOutOfBand, p, block), StatusBadSize) << "word 0 must be 0";
    // A type that names no attribute gets a different status from a known type with a wrong size.
    EXPECT_EQ(set(0x4, p, {0, 0, 0, 0}), StatusNoAttribute);
    get(PacketAttributeAllMedia, p, StatusNoAttribute);
    get(PacketAttributeChecksum, p, StatusNoAttribute);
    get(PacketAttributeMediaClassF0, p, StatusNoAttribute);
    EXPECT_EQ(ApiGetPacketAttribute(system(), PacketAttributeFlags, static_cast<PNDIS_PACKET>(vok_test::badPointer()), area,
                                    &room),
              StatusException);
}

TEST_F(AttributeTest, PacketWithoutOutOfBandBlock)
{
    PNDIS_PACKET p = fresh();
    // Clearing the flag makes the packet look like one that has no out-of-band block behind it.
    p->Private.NdisPacketFlags &= UCHAR(~fPACKET_ALLOCATED_BY_NDIS);
    ULONG flags = 0;
    // The first query reports the missing block and still fills in the word, with only the flags
    // kind in it.
    EXPECT_EQ(ApiQueryPacketAttributes(system(), p, &flags), StatusNoOobData);
    EXPECT_EQ(flags, PacketAttributeFlags);
    flags = 0;
    EXPECT_EQ(ApiQueryPacketAttributes(system(), p, &flags), StatusSuccess) << "the cached word";
    EXPECT_EQ(flags, PacketAttributeFlags);
    EXPECT_EQ(set(PacketAttributeFlags, p, {1, 0, 0, 0}), StatusSuccess);
    EXPECT_EQ(get(PacketAttributeFlags, p), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(set(PacketAttributeChecksum, p, {1, 0, 0, 0}), StatusNoOobData);
    get(PacketAttributeOutOfBand, p, StatusNoOobData);
    PNDIS_PACKET other = fresh();
    // The source has a block and the destination has none, which is enough to refuse the copy; the
    // flags kind below needs no block and goes through.
    EXPECT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeChecksum, other, p), StatusNoOobData);
    EXPECT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeFlags, other, p), StatusSuccess);
    // Puts the flag back before TearDown releases the packet. The checks above are EXPECTs, which
    // carry on after a failure, so this line is reached even then.
    p->Private.NdisPacketFlags |= fPACKET_ALLOCATED_BY_NDIS;
}

TEST_F(AttributeTest, FirstMediaValueBuildsAChain)
{
    PNDIS_PACKET p = fresh();
    ASSERT_EQ(set(PacketAttributeMedia802_3Priority, p, {7, 0, 0, 0}), StatusSuccess);
    EXPECT_EQ(chainOfPacket(p), chainOf({{0, {7, 0, 0, 0}}}));
    // 12 bytes of header, 4 of value and 12 of terminator.
    EXPECT_EQ(chainOfPacket(p).size(), 28u);
    EXPECT_EQ(chainPointer(p), ownChain(p));
    ASSERT_EQ(set(PacketAttributeMediaAtmAalInfo, p, {1, 2, 3, 4, 5, 6, 7, 8}), StatusSuccess);
    // Setting a class that is already in the chain rewrites its value where it stands; a second
    // entry, or a change of order, would show in the comparison below.
    ASSERT_EQ(set(PacketAttributeMedia802_3Priority, p, {9, 0, 0, 0}), StatusSuccess) << "updated in place";
    EXPECT_EQ(chainOfPacket(p), chainOf({{0, {9, 0, 0, 0}}, {3, {1, 2, 3, 4, 5, 6, 7, 8}}}));
}

TEST_F(AttributeTest, ChangesOnACloneNeverReachTheOriginal)
{
    // Class 7 has no bit in the attributes word. It is here to show that entries the services do
    // not know survive changes made around them.
    Bytes protocolChain = chainOf({{0, {3, 0, 0, 0}}, {7, {1, 1}}});
    const Bytes untouched = protocolChain;
    UCHAR data[60] = {};
    PNDIS_PACKET original = describe({{data, sizeof data}});
    packets_.push_back(original);
    attachChain(original, protocolChain);

    PNDIS_PACKET clone = nullptr;
    ASSERT_EQ(WinClonePacket(system(), original, &clone, ApiModeDescribe), StatusSuccess);
    packets_.push_back(clone);
    ASSERT_EQ(chainPointer(clone), protocolChain.data()) << "a clone shares the chain";

    EXPECT_EQ(query(clone), kBase | PacketAttributeMedia802_3Priority);
    EXPECT_EQ(chainPointer(clone), ownChain(clone)) << "the first read takes a private copy";
    ASSERT_EQ(set(PacketAttributeMedia802_3Priority, clone, {4, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(set(PacketAttributeMediaClassF0, clone, {5, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeMedia802_3Priority, clone), StatusSuccess);

    EXPECT_EQ(protocolChain, untouched);
    // The original has not been read through the services yet, so it must still point at the
    // protocol's memory.
    EXPECT_EQ(chainPointer(original), protocolChain.data());
    EXPECT_EQ(get(PacketAttributeMedia802_3Priority, original), (Bytes{3, 0, 0, 0}));
    // The removed entry is closed up, the unknown class 7 moves to the front with its 2-byte
    // value, and the new class stands before the terminator.
    EXPECT_EQ(chainOfPacket(clone), chainOf({{7, {1, 1}}, {0xF0, {5, 0, 0, 0}}}));
}

TEST_F(AttributeTest, RemoveKeepsTheWordRight)
{
    PNDIS_PACKET p = fresh();
    ASSERT_EQ(set(PacketAttributeMedia802_3Priority, p, {1, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(set(PacketAttributeMediaClassF0, p, {2, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(set(PacketAttributeChecksum, p, {3, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(set(PacketAttributeIpSec, p, {4, 4, 4, 4, 4, 4, 4, 4}), StatusSuccess);

    EXPECT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeMedia802_3Priority, p), StatusSuccess);
    EXPECT_EQ(query(p), kBase | PacketAttributeMediaClassF0 | PacketAttributeChecksum | PacketAttributeIpSec);
    EXPECT_EQ(chainOfPacket(p), chainOf({{0xF0, {2, 0, 0, 0}}}));
    // Removing a single kind that is no longer there is an error, unlike removing an empty group
    // further down.
    EXPECT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeMedia802_3Priority, p), StatusNoAttribute);

    EXPECT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeMediaClassF0, p), StatusSuccess);
    // Once the last entry goes, the packet must stop claiming a chain: both the flag and the
    // pointer are cleared, and no lone terminator is left behind.
    EXPECT_EQ(p->Private.NdisPacketFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO, 0) << "the only entry went";
    EXPECT_EQ(chainPointer(p), nullptr);

    EXPECT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeChecksum, p), StatusSuccess);
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(p, TcpIpChecksumPacketInfo), nullptr);
    EXPECT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeAllPerPacket, p), StatusSuccess);
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(p, IpSecPacketInfo), nullptr);
    EXPECT_EQ(query(p), kBase);
    EXPECT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeAllPerPacket, p), StatusSuccess) << "none left";

    // These are the three kinds in kBase, which belong to the packet itself and cannot be taken
    // away.
    for (ULONG fixed : {PacketAttributeFlags, PacketAttributeOutOfBand, PacketAttributeOtherPerPacket})
        EXPECT_EQ(ApiRemovePacketAttribute(system(), fixed, p), StatusNotRemovable);

    // A class in the word but not in the protocol's chain.
    Bytes chain = chainOf({{0xF1, {1, 0, 0, 0}}});
    PNDIS_PACKET q = fresh();
    attachChain(q, chain);
    ASSERT_EQ(set(PacketAttributeMediaClassF4, q, {2, 0, 0, 0}), StatusSuccess);
    // Removing everything takes both the protocol's class and the added one, yet succeeds and
    // leaves the kBase kinds, which are refused only when named singly.
    ASSERT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeEverything, q), StatusSuccess);
    EXPECT_EQ(query(q), kBase);
    EXPECT_EQ(chainPointer(q), nullptr);
}

TEST_F(AttributeTest, CopyKeepsBothWordsRight)
{
    PNDIS_PACKET source = fresh();
    ASSERT_EQ(set(PacketAttributeMedia802_3Priority, source, {1, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(set(PacketAttributeMediaClassF0, source, {2, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(set(PacketAttributeIpSec, source, {4, 4, 4, 4, 5, 5, 5, 5}), StatusSuccess);
    ASSERT_EQ(set(PacketAttributeLargeSend, source, {9, 0, 0, 0}), StatusSuccess);

    PNDIS_PACKET destination = fresh();
    // Set before any query of the destination, so that the later check can show the copies did not
    // lose it.
    ASSERT_EQ(set(PacketAttributePriority, destination, {6, 0, 0, 0}), StatusSuccess);
    ASSERT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeAllMedia, source, destination), StatusSuccess);
    EXPECT_EQ(get(PacketAttributeMedia802_3Priority, destination), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(get(PacketAttributeMediaClassF0, destination), (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(chainOfPacket(destination), chainOfPacket(source));
    EXPECT_EQ(chainPointer(destination), ownChain(destination));

    ASSERT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeIpSec, source, destination), StatusSuccess);
    // This attribute is 8 bytes reached through a pointer. Had the copy taken over the source's
    // pointer, the destination would depend on the source's memory.
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(destination, IpSecPacketInfo),
              (PVOID)(PktContext(destination)->attributeArea + 19))
        << "the destination's own copy (0x178)";
    EXPECT_EQ(get(PacketAttributeIpSec, destination), (Bytes{4, 4, 4, 4, 5, 5, 5, 5}));
    // The source never had a checksum, so there is nothing to copy, and the destination's word
    // must not gain the bit.
    EXPECT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeChecksum, source, destination), StatusNoAttribute);
    EXPECT_EQ(query(destination), kBase | PacketAttributeMedia802_3Priority | PacketAttributeMediaClassF0 |
                                      PacketAttributeIpSec | PacketAttributePriority)
        << "a copy into a packet never read before keeps its other attributes";

    // A whole copy brings the source's chain but never its memory.
    PNDIS_PACKET third = fresh();
    ASSERT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeEverything, source, third), StatusSuccess);
    EXPECT_EQ(query(third), query(source));
    EXPECT_EQ(chainPointer(third), ownChain(third));
    EXPECT_EQ(chainOfPacket(third), chainOfPacket(source));
    // Writing to the copy and then reading the source would expose a chain that the two packets
    // share.
    ASSERT_EQ(set(PacketAttributeMediaClassF0, third, {7, 0, 0, 0}), StatusSuccess);
    EXPECT_EQ(get(PacketAttributeMediaClassF0, source), (Bytes{2, 0, 0, 0}));

    // The out-of-band block: the destination keeps its own chain.
    PNDIS_PACKET plain = fresh();
    NDIS_SET_PACKET_HEADER_SIZE(plain, 22);
    // plain has no chain. Copying its block must bring the header size, 22, without wiping the
    // chain pointer that is stored in the same block.
    ASSERT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeOutOfBand, plain, third), StatusSuccess);
    EXPECT_EQ(NDIS_GET_PACKET_HEADER_SIZE(third), 22u);
    EXPECT_EQ(chainPointer(third), ownChain(third));
    EXPECT_EQ(get(PacketAttributeMediaClassF0, third), (Bytes{7, 0, 0, 0}));

    // A media class copied in is also in the destination's chain.
    ASSERT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeMedia802_3Priority, source, plain), StatusSuccess);
    EXPECT_EQ(chainOfPacket(plain), chainOf({{0, {1, 0, 0, 0}}}));
    EXPECT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeMediaClassF1, source, plain), StatusNoAttribute);
    // Copying an empty group fails, whereas removing one succeeds.
    EXPECT_EQ(ApiCopyPacketAttribute(system(), PacketAttributeAllPerPacket, plain, fresh()), StatusNoAttribute);
}

TEST_F(AttributeTest, ChainNeverOutgrowsThePacketsCopy)
{
    PNDIS_PACKET p = fresh();
    for (ULONG type : {PacketAttributeMedia802_3Priority, PacketAttributeMediaWwanMailbox,
                       PacketAttributeMediaIrdaInfo, PacketAttributeMediaAtmAalInfo, PacketAttributeMediaClassF0,
                       PacketAttributeMediaClassF1}) {
        // The two kinds matched by the mask take 8-byte values and the other four take 4. That
        // makes 2 * 20 + 4 * 16 = 104 bytes of entries, and 116 with the terminator.
        ASSERT_EQ(set(type, p, Bytes(type & 0xC00 ? 8 : 4, 1)), StatusSuccess) << std::hex << type;
    }
    EXPECT_EQ(chainOfPacket(p).size(), 116u);
    const ULONG before = query(p);
    // One more 4-byte class would need 116 + 16 = 132 bytes, over the limit of 128.
    EXPECT_EQ(set(PacketAttributeMediaClassF4, p, {1, 0, 0, 0}), StatusBufferTooSmall);
    EXPECT_EQ(query(p), before) << "a refused change leaves the word as it was";
    get(PacketAttributeMediaClassF4, p, StatusNoAttribute);

    // A protocol's chain above 128 bytes is not taken.
    Bytes big = chainOf({{7, Bytes(130, 0)}});
    PNDIS_PACKET q = fresh();
    attachChain(q, big);
    ULONG flags = 0;
    EXPECT_EQ(ApiQueryPacketAttributes(system(), q, &flags), StatusBufferTooSmall);
    EXPECT_EQ(PktContext(q)->attributeFlags, 0u);
}

TEST_F(AttributeTest, BrokenChains)
{
    // The last entry ends the chain with offset 0 and no terminator.
    Bytes chain = chainOf({{0, {1, 0, 0, 0}}, {0xF1, {2, 0, 0, 0}}}, false);
    PNDIS_PACKET p = fresh();
    attachChain(p, chain);
    EXPECT_EQ(query(p), kBase | PacketAttributeMedia802_3Priority | PacketAttributeMediaClassF1);
    // A new entry goes in at the terminator, and this chain has none, so the addition is refused
    // while updates and removals of existing entries still work.
    EXPECT_EQ(set(PacketAttributeMediaClassF0, p, {3, 0, 0, 0}), StatusInvalidParameter);
    EXPECT_EQ(query(p), kBase | PacketAttributeMedia802_3Priority | PacketAttributeMediaClassF1);
    EXPECT_EQ(set(PacketAttributeMediaClassF1, p, {4, 0, 0, 0}), StatusSuccess) << "an entry that is there";
    EXPECT_EQ(ApiRemovePacketAttribute(system(), PacketAttributeMedia802_3Priority, p), StatusSuccess);
    // The remaining entry keeps its offset of 0; the removal adds no terminator.
    EXPECT_EQ(chainOfPacket(p), chainOf({{0xF1, {4, 0, 0, 0}}}, false));

    // A chain cut short inside an entry: nothing past the chain is read.
    Bytes cut = chainOf({{2, {1, 2, 3, 4, 5, 6, 7, 8}}});
    PNDIS_PACKET q = fresh();
    // The vector holds the whole 32-byte chain but the packet is told of 16: the header and half
    // the value. Reading on past the stated length would find a valid entry and set its bit, so
    // the plain kBase below proves the length is kept to.
    NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(q, cut.data(), 16);
    EXPECT_EQ(query(q), kBase) << "an 8-byte class with 4 bytes in the chain is passed over";
    EXPECT_EQ(set(PacketAttributeMediaClassF0, q, {1, 0, 0, 0}), StatusInvalidParameter);
}

TEST_F(AttributeTest, DirectChangesReachTheWord)
{
    PNDIS_PACKET p = fresh();
    // This query comes first so that the word is already worked out when the packet is changed
    // behind the services' back.
    EXPECT_EQ(query(p), kBase);
    int mark = 0;
    // Written straight into the packet, as a caller that bypasses the services would do. The entry
    // being non-null is enough for the next query to report it.
    NDIS_PER_PACKET_INFO_FROM_PACKET(p, Ieee8021pPriority) = &mark;
    EXPECT_EQ(query(p), kBase | PacketAttributePriority);
    Bytes chain = chainOf({{0xFF, {1, 0, 0, 0}}});
    attachChain(p, chain);
    EXPECT_EQ(query(p), kBase | PacketAttributePriority | PacketAttributeMediaClassFF);
    EXPECT_EQ(chainPointer(p), ownChain(p));
    // mark goes out of scope before TearDown releases the packet, so its address must not stay
    // behind.
    NDIS_PER_PACKET_INFO_FROM_PACKET(p, Ieee8021pPriority) = nullptr;
}

TEST_F(AttributeTest, PluginsReachTheServicesThroughTheirTable)
{
    // The same calls made through the table's pointers, as a plugin makes them; a slot filled with
    // the wrong service would fail here.
    const ServiceTable* services = DrvContext->serviceTable;
    PNDIS_PACKET p = fresh();
    ULONG value = 5, size = 4;
    EXPECT_EQ(services->setPacketAttribute(system(), PacketAttributePriority, p, &value, 4), StatusSuccess);
    value = 0;
    EXPECT_EQ(services->getPacketAttribute(system(), PacketAttributePriority, p, &value, &size), StatusSuccess);
    EXPECT_EQ(value, 5u);
    ULONG flags = 0;
    EXPECT_EQ(services->queryPacketAttributes(system(), p, &flags), StatusSuccess);
    EXPECT_EQ(flags, kBase | PacketAttributePriority);
    PNDIS_PACKET q = fresh();
    EXPECT_EQ(services->copyPacketAttribute(system(), PacketAttributePriority, p, q), StatusSuccess);
    EXPECT_EQ(services->removePacketAttribute(system(), PacketAttributePriority, q), StatusSuccess);
}

}  // namespace
