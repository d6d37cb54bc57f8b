// The per-packet context: the clone the paths make, MAC header lengths,
// header isolation, visit lists, and the limit of the driver's packet pool.
#include <gtest/gtest.h>
#include <platform/verifier.h>

#include <array>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

#include "filter.h"
#include "packet_fixture.h"
#include "packet_visit.h"

namespace {

using platform::verifier::Allocation;
using vok_test::PacketTest;

// Byte i holds i + 1, so the frame reads 1, 2, ... 64. No two bytes are equal and none is zero, so
// a byte that is lost, moved or left unwritten shows up when contents are compared.
std::array<UCHAR, 64> frame()
{
    std::array<UCHAR, 64> f{};
    // The start value is a UCHAR so that iota counts in the element type; 64 steps from 1 do not
    // come near its limit.
    std::iota(f.begin(), f.end(), UCHAR(1));
    return f;
}

// ---- The clone ---------------------------------------------------------------

TEST_F(PacketTest, CloneDropsZeroLengthBuffersAndSharesTheMemory)
{
    auto data = frame();
    // The empty buffer sits between the two real ones and points at the same byte as the third, so
    // 14 + 0 + 50 gives 64 bytes in three buffers, and the clone should have two.
    PNDIS_PACKET source = describe({{data.data(), 14}, {data.data() + 14, 0}, {data.data() + 14, 50}});
    // The flags, the media pointer, the priority and the header size are each given a value that
    // can be recognised again. They are compared one by one below, because each of them has to be
    // carried over to the clone.
    source->Private.Flags = 0x1234;
    static UCHAR media[16];
    NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(source, media, sizeof media);
    NDIS_PER_PACKET_INFO_FROM_PACKET(source, Ieee8021pPriority) = reinterpret_cast<PVOID>(5);
    NDIS_SET_PACKET_HEADER_SIZE(source, 14);

    // Taken once the source stands, so that only the clone's own allocations can change it. In
    // ApiModeDescribe the clone gets descriptors over the source's bytes and the figure must not
    // move.
    const std::size_t memoryBefore = vok_test::bytesOutstanding("*VOK");
    PNDIS_PACKET clone = nullptr;
    ASSERT_EQ(WinClonePacket(system(), source, &clone, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(vok_test::bytesOutstanding("*VOK"), memoryBefore) << "no byte is copied";

    EXPECT_EQ(lengths(clone), (std::vector<ULONG>{14, 50}));
    EXPECT_EQ(total(clone), 64u);
    EXPECT_EQ(clone->Private.Count, 2u);
    // Equal lengths could also come from a copy. Equal addresses prove that the clone's
    // descriptors lie over the source's memory, which therefore has to outlive the clone.
    EXPECT_EQ(MmGetSystemAddressForMdl(clone->Private.Head), data.data());
    EXPECT_EQ(MmGetSystemAddressForMdl(clone->Private.Head->Next), data.data() + 14);
    // With the empty buffer left out the chain ends at the second descriptor, and Tail has to
    // follow, since chaining at the back starts from it.
    EXPECT_EQ(clone->Private.Tail, clone->Private.Head->Next);
    EXPECT_EQ(clone->Private.Flags, 0x1234u);
    PVOID info = nullptr;
    UINT size = 0;
    NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(clone, &info, &size);
    EXPECT_EQ(info, media);
    EXPECT_EQ(size, sizeof media);
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(clone, Ieee8021pPriority), reinterpret_cast<PVOID>(5));
    EXPECT_EQ(NDIS_GET_PACKET_HEADER_SIZE(clone), 14u);

    PacketContext* context = PktContext(clone);
    EXPECT_EQ(context->ownerHandle, system());
    EXPECT_EQ(context->packetTag, TagPacketVok);
    EXPECT_EQ(context->origin.tag, TagPacketOrigin);
    // This mark is not the same as standing on a clone list: a clone without visits has it at 1 as
    // well, as ACloneIsListedWhileItHoldsVisits checks.
    EXPECT_EQ(context->inPacketList, 1u);

    release(clone);
    release(source);
}

// A source whose counts are not valid is counted by the clone as the
// platform's query counts it (every buffer, the empty one too, and the pages
// each spans), and keeps those counts; valid counts are taken as they stand.
TEST_F(PacketTest, CloneCountsASourceWhoseCountsAreNotValid)
{
    // 40 bytes across a page boundary, an empty buffer, 20 bytes in a page.
    alignas(4096) static UCHAR pages[2 * 4096];
    // The first range starts 16 bytes before the page boundary, so 16 of its bytes lie in one page
    // and 24 in the next. The last lies within one page, which makes at least three pages; the
    // lengths add up to 40 + 0 + 20 = 60.
    PNDIS_PACKET source = describe({{pages + 4096 - 16, 40}, {pages, 0}, {pages + 100, 20}});
    ASSERT_FALSE(source->Private.ValidCounts) << "the chain services leave counts to recount";
    PNDIS_PACKET clone = nullptr;
    ASSERT_EQ(WinClonePacket(system(), source, &clone, ApiModeDescribe), StatusSuccess);
    EXPECT_TRUE(source->Private.ValidCounts);
    EXPECT_EQ(total(source), 60u);
    EXPECT_EQ(source->Private.Count, 3u);
    // Saved before ValidCounts is cleared, because NdisQueryPacket then counts afresh and stores
    // its result in the same fields. Read later, the value would be compared with itself.
    const UINT counted = source->Private.PhysicalCount;
    UINT physical = 0, buffers = 0, length = 0;
    source->Private.ValidCounts = FALSE;
    NdisQueryPacket(source, &physical, &buffers, nullptr, &length);
    EXPECT_EQ(counted, physical);
    EXPECT_GE(physical, 3u) << "two pages and one, at least";
    EXPECT_EQ(buffers, 3u);
    EXPECT_EQ(length, 60u);
    EXPECT_EQ(total(clone), 60u);
    // The source keeps counting three buffers while its clone has two: the empty one belongs to
    // the source's counts but is not given a descriptor in the clone.
    EXPECT_EQ(lengths(clone), (std::vector<ULONG>{40, 20}));
    release(clone);

    // Valid counts are not recounted: a stale total stands.
    ASSERT_TRUE(source->Private.ValidCounts);
    // One less than the true 60, with ValidCounts still set. If the clone recounted, its total
    // would be 60 again; 59 shows that the stored figure was used.
    source->Private.TotalLength = 59;
    ASSERT_EQ(WinClonePacket(system(), source, &clone, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(total(clone), 59u);
    EXPECT_EQ(source->Private.Count, 3u);
    release(clone);
    release(source);
}

// Both the flag and the pointer behind it are looked at directly. The platform's macro answers no
// information whenever the flag is clear, so reading through it would hide a pointer left in the
// descriptor.
TEST_F(PacketTest, CloneWithoutMediaInformationClearsIt)
{
    auto data = frame();
    PNDIS_PACKET source = describe({{data.data(), 64}});
    PNDIS_PACKET clone = nullptr;
    ASSERT_EQ(WinClonePacket(system(), source, &clone, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(clone->Private.NdisPacketFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO, 0);
    EXPECT_EQ(NDIS_OOB_DATA_FROM_PACKET(clone)->MediaSpecificInformation, nullptr);
    release(clone);
    release(source);
}

TEST_F(PacketTest, CloneFailuresFreeWhatWasBuilt)
{
    auto data = frame();
    // Two buffers that are not empty, so the clone needs one packet and two buffer descriptors.
    // That gives the three places to fail below.
    PNDIS_PACKET source = describe({{data.data(), 14}, {data.data() + 20, 44}});
    // The source is already in this figure, so a return to it means that the clone's descriptor
    // went back to the pool.
    const UINT inUse = packetsInUse();
    for (auto [kind, nth, expected] : {std::tuple{Allocation::Packet, 1, StatusNoPacket},
                                       std::tuple{Allocation::Buffer, 1, StatusNoBuffer},
                                       std::tuple{Allocation::Buffer, 2, StatusNoBuffer}}) {
        // The rule picks the nth allocation of a kind. With the second buffer failing, a packet
        // and one buffer have been built by then and must both be undone; with the packet failing
        // there is nothing to undo.
        platform::verifier::failAllocation({kind, std::size_t(nth), 0, 0});
        PNDIS_PACKET clone = nullptr;
        EXPECT_EQ(WinClonePacket(system(), source, &clone, ApiModeDescribe), expected) << int(kind) << nth;
        EXPECT_EQ(clone, nullptr);
        EXPECT_EQ(packetsInUse(), inUse);
        // A rule left standing could hit an allocation of the next round, so each round ends by
        // clearing it.
        platform::verifier::clearFailures();
    }
    // A private copy of every byte: the failure frees the copies as well.
    const std::size_t memoryBefore = vok_test::bytesOutstanding("*VOK");
    // By the second buffer the first has its copied memory already, so the byte count would stay
    // above memoryBefore if the failure path freed descriptors alone.
    platform::verifier::failAllocation({Allocation::Buffer, 2, 0, 0});
    PNDIS_PACKET clone = nullptr;
    EXPECT_EQ(ApiClonePacket(system(), source, &clone, ApiModeCopy), StatusNoBuffer);
    EXPECT_EQ(vok_test::bytesOutstanding("*VOK"), memoryBefore);
    platform::verifier::clearFailures();
    release(source);
}

// ---- Header lengths -----------------------------------------------------------

struct HeaderCase {
    const char* name;
    // Handed to PktHeaderLengthOfKind as it is. Going by the cases below, 0 is 802.3, 1 is DIX, 2
    // is token ring, 3 is FDDI, and 4 stands for a kind it does not know.
    ULONG kind;
    std::vector<std::pair<ULONG, std::vector<UCHAR>>> bytes;  // offset, bytes
    // The number of bytes the packet describes. The array behind it is 64 bytes in each case, so a
    // short frame is made by describing less of it.
    ULONG frameLength;
    ULONG expected;
};

// The part of the LLC/SNAP header that is recognised: three LLC bytes and three of organisation
// code. Two bytes of type follow, so a match lengthens the header by 8, not 6.
const std::vector<UCHAR> kSnap = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// 0x05DC is 1500, still a length, so SNAP counts and 14 + 8 = 22; 0x05DD is 1501, a type, and the
// answer stays 14. In token ring, 0x80 in byte 8 announces routing, whose length is the low five
// bits of byte 14: 0x12 is 18, so 14 + 18 = 32, and 0xF2 gives the same 18. SNAP is then looked
// for behind the routing, 14 + 8 + 8 = 30. Short frames differ by case: 14 for 802.3, but 0 for
// token ring when SNAP cannot be read.
const HeaderCase kHeaderCases[] = {
    {"802.3 length 1500 with LLC/SNAP", 0, {{12, {0x05, 0xDC}}, {14, kSnap}}, 64, 22},
    {"802.3 length 1500 without SNAP", 0, {{12, {0x05, 0xDC}}, {14, {0xF0, 0xF0, 0x03}}}, 64, 14},
    {"DIX type 0x0800", 1, {{12, {0x08, 0x00}}, {14, kSnap}}, 64, 14},
    {"type field 1501 is a type", 0, {{12, {0x05, 0xDD}}, {14, kSnap}}, 64, 14},
    {"frame too short for the type field", 0, {}, 12, 14},
    {"802.3 too short for SNAP", 0, {{12, {0x00, 0x10}}}, 16, 14},
    {"token ring with source routing, RC 0x08", 2, {{8, {0x80}}, {14, {0x08}}}, 64, 22},
    {"token ring with source routing, RC 0x08, SNAP", 2, {{8, {0x80}}, {14, {0x08}}, {22, kSnap}}, 64, 30},
    {"token ring with source routing, RC 0x12", 2, {{8, {0x80}}, {14, {0x12}}}, 64, 32},
    {"token ring routing length takes five bits, RC 0xF2", 2, {{8, {0x80}}, {14, {0xF2}}}, 64, 32},
    {"token ring without routing, SNAP", 2, {{14, kSnap}}, 64, 22},
    {"token ring too short for SNAP", 2, {}, 16, 0},
    {"token ring too short for the routing byte", 2, {{8, {0x80}}}, 14, 14},
    {"FDDI with SNAP", 3, {{13, kSnap}}, 64, 21},
    {"FDDI without SNAP", 3, {}, 64, 13},
    {"unknown header kind", 4, {}, 64, 0},
};

TEST_F(PacketTest, HeaderLengthsByKind)
{
    for (const HeaderCase& c : kHeaderCases) {
        // Bytes a case does not list are zero, so a case without kSnap has no SNAP header and one
        // without 0x80 in byte 8 has no routing.
        std::array<UCHAR, 64> data{};
        for (const auto& [offset, bytes] : c.bytes) std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
        // Split at byte 7 so that the fields are read across buffers too.
        ULONG firstPart = c.frameLength < 7 ? c.frameLength : 7;
        // A 12-byte frame becomes buffers of 7 and 5 bytes. The first part is capped at the frame
        // length because the subtraction is unsigned and would wrap for a frame shorter than 7.
        PNDIS_PACKET packet = describe({{data.data(), firstPart}, {data.data() + 7, c.frameLength - firstPart}});
        EXPECT_EQ(PktHeaderLengthOfKind(c.kind, packet), c.expected) << c.name;
        release(packet);
    }
}

// A clone and its header freed together: both descriptors go home and a
// header that owns its memory gives it back; a packet whose free faults
// answers StatusException and its header is still freed.
TEST_F(PacketTest, FreeingACloneWithItsHeader)
{
    auto data = frame();
    const UINT packetsBefore = packetsInUse();
    const std::size_t memoryBefore = vok_test::bytesOutstanding("*VOK");
    // Both header modes are run with a good and a faulting packet, four combinations in all,
    // because the header must be freed in the mode it was allocated with whatever becomes of the
    // packet.
    for (ULONG mode : {ULONG(ApiModeDescribe), ULONG(ApiModeCopy)}) {
        for (bool wild : {false, true}) {
            PNDIS_PACKET packet = describe({{data.data() + 14, 50}});
            PNDIS_BUFFER header = nullptr;
            ASSERT_EQ(ApiAllocateBuffer(system(), 14, data.data(), &header, mode), StatusSuccess);
            // The real head is kept before it is overwritten; it is the only way back to the
            // 50-byte buffer when the packet is repaired below.
            PNDIS_BUFFER chained = packet->Private.Head;
            // The bad pointer makes freeing the packet fault on its buffer chain. The header is
            // not part of that chain, so it can still be freed.
            if (wild) packet->Private.Head = static_cast<PNDIS_BUFFER>(vok_test::badPointer());
            EXPECT_EQ(WinFreePacketAndBuffer(system(), packet, header, mode), wild ? StatusException : StatusSuccess)
                << mode << wild;
            // This holds in the faulting rounds too, where the packet is still allocated: a packet
            // that only describes memory adds nothing to the bytes counted here, so any difference
            // comes from the header.
            EXPECT_EQ(vok_test::bytesOutstanding("*VOK"), memoryBefore) << "the header's memory, mode " << mode;
            if (wild) {
                EXPECT_EQ(packetsInUse(), packetsBefore + 1) << "the faulting packet stays";
                // With its chain whole again the packet can be freed in the ordinary way, which
                // returns the pool to packetsBefore before the next round.
                packet->Private.Head = chained;
                EXPECT_EQ(ApiFreePacket(system(), packet, ApiModeDescribe), StatusSuccess);
            }
            EXPECT_EQ(packetsInUse(), packetsBefore);
        }
    }
}

// ---- Header isolation ---------------------------------------------------------

TEST_F(PacketTest, IsolationOfAnExactHeaderChangesNothing)
{
    auto data = frame();
    PNDIS_PACKET packet = describe({{data.data(), 14}, {data.data() + 14, 50}});
    // Kept so that the test can tell an untouched descriptor from a new one of the same length.
    PNDIS_BUFFER first = packet->Private.Head;
    EXPECT_EQ(PktIsolateHeader(packet, 14), StatusSuccess);
    EXPECT_EQ(packet->Private.Head, first);
    EXPECT_EQ(lengths(packet), (std::vector<ULONG>{14, 50}));
    release(packet);
}

// The single buffer of 64 bytes becomes one of 14 and one of 50. The second needs a descriptor of
// its own but no memory, since it starts at byte 14 of the same range; Count and Tail have to take
// it in while the total stays at 64.
TEST_F(PacketTest, IsolationSplitsALongerFirstBufferOverTheSameMemory)
{
    auto data = frame();
    PNDIS_PACKET packet = describe({{data.data(), 64}});
    EXPECT_EQ(PktIsolateHeader(packet, 14), StatusSuccess);
    EXPECT_EQ(lengths(packet), (std::vector<ULONG>{14, 50}));
    EXPECT_EQ(MmGetSystemAddressForMdl(packet->Private.Head->Next), data.data() + 14);
    EXPECT_EQ(total(packet), 64u);
    EXPECT_EQ(packet->Private.Count, 2u);
    EXPECT_EQ(packet->Private.Tail, packet->Private.Head->Next);
    EXPECT_EQ(bytes(packet), std::vector<UCHAR>(data.begin(), data.end()));
    release(packet);
}

TEST_F(PacketTest, IsolationMovesTheBoundaryOfAdjacentBuffers)
{
    // 4 KiB aligned, so that the advanced descriptor crosses into a page
    // offset that is easy to state.
    alignas(4096) static UCHAR data[8192];
    // The first buffer fills the last 6 bytes of a page and the second starts on the next page. To
    // isolate 14 bytes the first grows by 8 and the second moves forward by 8 and shrinks from 58
    // to 50.
    UCHAR* start = data + 4096 - 6;
    PNDIS_PACKET packet = describe({{start, 6}, {start + 6, 58}});
    EXPECT_EQ(PktIsolateHeader(packet, 14), StatusSuccess);
    EXPECT_EQ(lengths(packet), (std::vector<ULONG>{14, 50}));
    PNDIS_BUFFER second = packet->Private.Head->Next;
    EXPECT_EQ(MmGetSystemAddressForMdl(second), start + 14);
    // A descriptor splits its address into a page start and an offset. The second one stood at
    // offset 0 of this page, so 8 bytes on means the same page and offset 8; the mapped address
    // must move by as much, or the two views of the buffer would disagree.
    EXPECT_EQ(second->StartVa, data + 4096);
    EXPECT_EQ(second->ByteOffset, 8u);
    EXPECT_EQ(MmGetMdlVirtualAddress(second), start + 14);
    EXPECT_EQ(total(packet), 64u);
    // Adjacent memory lets the boundary move without a copy, so the header still describes the
    // test's bytes and must not be freed as if it owned them.
    EXPECT_EQ(PktContext(packet)->packetFlags & PacketFlagHeaderOwnsMemory, 0u);
    release(packet);
}

TEST_F(PacketTest, IsolationGathersFromNonAdjacentBuffers)
{
    auto data = frame();
    // Pieces of 6, 4 and 30 bytes, none adjacent to the one before.
    UCHAR a[6], b[4], c[30];
    std::copy(data.begin(), data.begin() + 6, a);
    std::copy(data.begin() + 6, data.begin() + 10, b);
    std::copy(data.begin() + 10, data.begin() + 40, c);
    PNDIS_PACKET packet = describe({{a, 6}, {b, 4}, {c, 30}});
    // The header takes all of a, all of b and 4 bytes of c: 6 + 4 + 4 = 14. One new descriptor
    // replaces those of a and b, so three buffers become two, and c goes on at its fifth byte with
    // 26 left.
    const UINT buffersBefore = 3;

    EXPECT_EQ(PktIsolateHeader(packet, 14), StatusSuccess);
    EXPECT_EQ(lengths(packet), (std::vector<ULONG>{14, 26}));
    EXPECT_EQ(packet->Private.Count, buffersBefore - 1);
    EXPECT_EQ(total(packet), 40u);
    // The header's 14 bytes now lie in memory made for them. The flag is what tells release() to
    // unchain the header and free it in ApiModeCopy, so that this memory goes back too.
    EXPECT_NE(PktContext(packet)->packetFlags & PacketFlagHeaderOwnsMemory, 0u);
    EXPECT_EQ(MmGetSystemAddressForMdl(packet->Private.Head->Next), c + 4);
    EXPECT_EQ(bytes(packet), std::vector<UCHAR>(data.begin(), data.begin() + 40));
    EXPECT_EQ(packet->Private.Tail, packet->Private.Head->Next);
    release(packet);
}

TEST_F(PacketTest, IsolationGatherTakesWholeBuffersExactly)
{
    // 6 + 8 is exactly 14, so the gathering ends on a buffer boundary. No empty remainder of b may
    // stay in the chain, and c is left whole.
    UCHAR a[6] = {1, 2, 3, 4, 5, 6}, b[8] = {7, 8, 9, 10, 11, 12, 13, 14}, c[3] = {15, 16, 17};
    PNDIS_PACKET packet = describe({{a, 6}, {b, 8}, {c, 3}});
    EXPECT_EQ(PktIsolateHeader(packet, 14), StatusSuccess);
    EXPECT_EQ(lengths(packet), (std::vector<ULONG>{14, 3}));
    EXPECT_EQ(total(packet), 17u);
    release(packet);
}

TEST_F(PacketTest, IsolationFailuresLeaveThePacketAsItWas)
{
    auto data = frame();
    UCHAR a[6], b[30];
    struct Case {
        const char* name;
        std::vector<std::pair<UCHAR*, ULONG>> ranges;
        ULONG length;
        std::vector<platform::verifier::FailureRule> failures;
        StatusCode expected;
    };
    // A lone buffer of 6 bytes has nothing to gather from and answers StatusNoOobData; 6 + 4 = 10
    // bytes in two buffers are still short of 14 and answer StatusInvalidParameter. A split needs
    // one descriptor, and a gather needs memory and a descriptor, so each of these is refused in
    // turn.
    const std::vector<Case> cases = {
        {"no second buffer", {{a, 6}}, 14, {}, StatusNoOobData},
        {"too few bytes", {{a, 6}, {b, 4}}, 14, {}, StatusInvalidParameter},
        {"split without a descriptor", {{data.data(), 64}}, 14, {{Allocation::Buffer, 1, 0, 0}},
         StatusInvalidParameter},
        {"gather without memory", {{a, 6}, {b, 30}}, 14, {{Allocation::Memory, 1, 0, 0}}, StatusInvalidParameter},
        {"gather without a descriptor", {{a, 6}, {b, 30}}, 14, {{Allocation::Buffer, 1, 0, 0}},
         StatusInvalidParameter},
    };
    for (const Case& c : cases) {
        // Built by hand because the ranges sit in a vector here, while describe() takes a braced
        // list.
        PNDIS_PACKET packet = nullptr;
        ASSERT_EQ(ApiAllocatePacket(system(), 0, &packet), StatusSuccess);
        for (const auto& [address, length] : c.ranges) {
            PNDIS_BUFFER buffer = nullptr;
            ASSERT_EQ(ApiAllocateBuffer(system(), length, address, &buffer, ApiModeDescribe), StatusSuccess);
            ApiChainBufferAtBack(system(), packet, buffer);
        }
        const std::vector<ULONG> before = lengths(packet);
        const PNDIS_BUFFER head = packet->Private.Head;
        const std::size_t memoryBefore = vok_test::bytesOutstanding("*VOK");
        // Armed only after the packet is built, since its own buffers would otherwise use up the
        // rule, and cleared straight after the call under test.
        for (const auto& rule : c.failures) platform::verifier::failAllocation(rule);
        EXPECT_EQ(PktIsolateHeader(packet, c.length), c.expected) << c.name;
        platform::verifier::clearFailures();
        EXPECT_EQ(lengths(packet), before) << c.name;
        EXPECT_EQ(packet->Private.Head, head) << c.name;
        // If the flag were left set, release() would free the first buffer as the owner of its
        // memory, although that memory is the test's array.
        EXPECT_EQ(PktContext(packet)->packetFlags & PacketFlagHeaderOwnsMemory, 0u) << c.name;
        EXPECT_EQ(vok_test::bytesOutstanding("*VOK"), memoryBefore) << c.name;
        release(packet);
    }
}

// Taking the header off leaves every packet shape exactly as isolating it
// and unchaining the first buffer does: the same header (length, memory,
// whether it owns it), the same chain, counts and tail. Failures leave the
// packet as it was and answer no header.
TEST_F(PacketTest, TakingTheHeaderMatchesIsolationAndUnchain)
{
    auto data = frame();
    UCHAR a[6], b[4], c[30];
    // The three arrays hold bytes 0 to 39 of the frame in order, so a header gathered from them
    // reads the same as one taken from the frame itself.
    std::copy(data.begin(), data.begin() + 6, a);
    std::copy(data.begin() + 6, data.begin() + 10, b);
    std::copy(data.begin() + 10, data.begin() + 40, c);
    struct Case {
        const char* name;
        std::vector<std::pair<UCHAR*, ULONG>> ranges;
        ULONG length;
        std::vector<platform::verifier::FailureRule> failures;
        StatusCode expected;
    };
    // In the cases that succeed the first 14 bytes of the packet are the first 14 of the frame,
    // however they are cut up, which is why one comparison with data serves them all. An empty
    // packet answers the same status as one with too few bytes and no second buffer.
    const std::vector<Case> cases = {
        {"exact header, one buffer more", {{data.data(), 14}, {data.data() + 14, 50}}, 14, {}, StatusSuccess},
        {"exact header alone", {{data.data(), 14}}, 14, {}, StatusSuccess},
        {"split of the only buffer", {{data.data(), 64}}, 14, {}, StatusSuccess},
        {"split, two buffers after", {{data.data(), 34}, {c, 20}, {a, 6}}, 14, {}, StatusSuccess},
        {"adjacent buffers", {{data.data(), 6}, {data.data() + 6, 58}}, 14, {}, StatusSuccess},
        {"gathered", {{a, 6}, {b, 4}, {c, 30}}, 14, {}, StatusSuccess},
        {"no buffer", {}, 14, {}, StatusNoOobData},
        {"no second buffer", {{a, 6}}, 14, {}, StatusNoOobData},
        {"too few bytes", {{a, 6}, {b, 4}}, 14, {}, StatusInvalidParameter},
        {"split without a descriptor", {{data.data(), 64}}, 14, {{Allocation::Buffer, 1, 0, 0}},
         StatusInvalidParameter},
        {"gather without a descriptor", {{a, 6}, {c, 30}}, 14, {{Allocation::Buffer, 1, 0, 0}},
         StatusInvalidParameter},
    };
    // Called twice for a case, giving two packets with descriptors of their own over the same
    // memory. It uses EXPECT because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    auto build = [&](const Case& k) {
        PNDIS_PACKET packet = nullptr;
        EXPECT_EQ(ApiAllocatePacket(system(), 0, &packet), StatusSuccess);
        for (const auto& [address, length] : k.ranges) {
            PNDIS_BUFFER buffer = nullptr;
            EXPECT_EQ(ApiAllocateBuffer(system(), length, address, &buffer, ApiModeDescribe), StatusSuccess);
            ApiChainBufferAtBack(system(), packet, buffer);
        }
        return packet;
    };
    // Finds the end by walking from Head, so that Tail is checked against the packet's own chain;
    // the reference packet's descriptors have other addresses. An empty chain gives null, which
    // Tail must be once the only buffer has been taken as the header.
    auto lastOf = [](PNDIS_PACKET packet) {
        PNDIS_BUFFER last = packet->Private.Head;
        while (last != nullptr && last->Next != nullptr) last = last->Next;
        return last;
    };
    // The mode is read from the flag before the flag is cleared. It has to be cleared because the
    // header is off the chain by now: release() would otherwise take the next buffer for it and
    // free that in ApiModeCopy.
    auto freeHeader = [&](PNDIS_PACKET packet, PNDIS_BUFFER header) {
        const bool owns = (PktContext(packet)->packetFlags & PacketFlagHeaderOwnsMemory) != 0;
        PktContext(packet)->packetFlags &= ~PacketFlagHeaderOwnsMemory;
        if (header == nullptr) return;
        EXPECT_EQ(ApiFreeBuffer(system(), header, owns ? ApiModeCopy : ApiModeDescribe), StatusSuccess);
    };
    for (const Case& k : cases) {
        // The reference goes through the two-step way before any failure is armed. In the failing
        // cases it is only built and freed, and the packet is compared with its own earlier state
        // instead.
        PNDIS_PACKET reference = build(k);
        PNDIS_BUFFER referenceHeader = nullptr;
        if (k.expected == StatusSuccess) {
            ASSERT_EQ(PktIsolateHeader(reference, k.length), StatusSuccess) << k.name;
            referenceHeader = reference->Private.Head;
            ASSERT_EQ(PktUnchain(referenceHeader, reference), StatusSuccess) << k.name;
        }

        PNDIS_PACKET packet = build(k);
        const std::vector<ULONG> before = lengths(packet);
        const PNDIS_BUFFER head = packet->Private.Head;
        const ULONG totalBefore = total(packet);
        // Starts as something other than null, so that null after a failure shows that
        // PktTakeHeader wrote it.
        PNDIS_BUFFER header = reinterpret_cast<PNDIS_BUFFER>(1);
        for (const auto& rule : k.failures) platform::verifier::failAllocation(rule);
        EXPECT_EQ(PktTakeHeader(packet, k.length, &header), k.expected) << k.name;
        platform::verifier::clearFailures();
        if (k.expected == StatusSuccess) {
            ASSERT_NE(header, nullptr) << k.name;
            EXPECT_EQ(header->Next, nullptr) << k.name;
            EXPECT_EQ(header->ByteCount, referenceHeader->ByteCount) << k.name;
            // Compares contents, not addresses: a gathered header lies in memory of its own, the
            // others over the test's bytes.
            EXPECT_EQ(std::vector<UCHAR>(static_cast<UCHAR*>(MmGetSystemAddressForMdl(header)),
                                         static_cast<UCHAR*>(MmGetSystemAddressForMdl(header)) + header->ByteCount),
                      std::vector<UCHAR>(data.begin(), data.begin() + k.length))
                << k.name;
            EXPECT_EQ(lengths(packet), lengths(reference)) << k.name;
            EXPECT_EQ(bytes(packet), bytes(reference)) << k.name;
            EXPECT_EQ(total(packet), total(reference)) << k.name;
            EXPECT_EQ(packet->Private.Count, reference->Private.Count) << k.name;
            EXPECT_EQ(packet->Private.Tail, lastOf(packet)) << k.name;
            // Taking a buffer off leaves the counts marked for recounting, so the next query or
            // clone counts the chain again.
            EXPECT_FALSE(packet->Private.ValidCounts) << k.name;
            EXPECT_EQ(PktContext(packet)->packetFlags & PacketFlagHeaderOwnsMemory,
                      PktContext(reference)->packetFlags & PacketFlagHeaderOwnsMemory)
                << k.name;
        } else {
            EXPECT_EQ(header, nullptr) << k.name;
            EXPECT_EQ(lengths(packet), before) << k.name;
            EXPECT_EQ(packet->Private.Head, head) << k.name;
            EXPECT_EQ(total(packet), totalBefore) << k.name;
        }
        // The headers go first, while the flag still says how each was allocated; release() then
        // sees two plain packets.
        freeHeader(packet, header);
        freeHeader(reference, referenceHeader);
        release(packet);
        release(reference);
    }
}

// ---- Visit lists ----------------------------------------------------------------

class VisitTest : public PacketTest {
protected:
    // The registrations are filled in by hand with a tag and characteristics and are not
    // registered with the driver. Plugin 1 is the one visited once per walk; 0 and 2 are ordinary.
    void SetUp() override
    {
        PacketTest::SetUp();
        for (auto& c : characteristics_) c = PluginCharacteristics{};
        characteristics_[1].flags = PluginFlagVisitOnce;
        for (int i = 0; i < 3; i++) {
            plugins_[i] = PluginRegistration{};
            plugins_[i].tag = TagPlugin;
            plugins_[i].characteristics = &characteristics_[i];
        }
        ASSERT_EQ(ApiAllocatePacket(system(), 0, &packet_), StatusSuccess);
    }
    // The packet goes first because its entries hold references to the filters; only then can
    // every count be expected to be 0. This makes each test of the class a check for leaked
    // references as well.
    void TearDown() override
    {
        if (packet_ != nullptr) {
            EXPECT_EQ(ApiFreePacket(system(), packet_, ApiModeDescribe), StatusSuccess);
        }
        for (int i = 0; i < count_; i++) EXPECT_EQ(FiltReferenceCount(&filters_[i]), 0u) << "every reference released";
        PacketTest::TearDown();
    }

    // An attachment of plugin `plugin` at `rank`, with a filter of its own.
    FilterAttachment* attachment(ULONG rank, int plugin = 0)
    {
        // Slots are handed out in order, so attachments_[i] is the i-th one a test has made,
        // whatever its rank. The arrays hold 64, which is the most a test can ask for; being
        // arrays, they keep the addresses that entries store.
        FilterAttachment& a = attachments_[count_];
        FilterContext& f = filters_[count_];
        count_++;
        a = FilterAttachment{};
        f = FilterContext{};
        f.tag = TagFilterContext;
        a.tag = TagFilterAttachment;
        a.rank = rank;
        a.plugin = &plugins_[plugin];
        // The value comes back as the entry's filterCookie. Derived from the rank, it is 1007 for
        // rank 7, so an entry can be matched to its attachment.
        a.pluginValue = 1000 + rank;
        a.filter = &f;
        return &a;
    }

    // A failed ASSERT here leaves only this function; the test that called it goes on.
    void insert(std::initializer_list<ULONG> ranks, int plugin = 0)
    {
        for (ULONG r : ranks) ASSERT_EQ(PktInsertVisit(packet_, attachment(r, plugin)), StatusSuccess);
    }

    std::vector<ULONG> visited() const
    {
        std::vector<ULONG> out;
        for (VisitEntry* e = PktContext(packet_)->visitedHead; e != nullptr; e = e->nextEntry) out.push_back(e->orderKey);
        return out;
    }

    // Walks from the first visit and stops after `steps` entries without asking for the next, so
    // the walk stays on the last entry it reported. With ranks 2, 5, 7, 9 and two steps it reports
    // 2 and 5, with 5 still current, as for a filter that keeps or drops the packet. By default it
    // runs until there is no entry left.
    std::vector<ULONG> walk(ULONG direction, std::size_t steps = ~std::size_t(0))
    {
        // Set before the first visit, because the direction decides at which end of the list the
        // walk begins.
        PktContext(packet_)->direction = direction;
        std::vector<ULONG> out;
        VisitEntry* e = nullptr;
        for (PktFirstVisit(&e, packet_); e != nullptr && out.size() < steps;) {
            out.push_back(e->orderKey);
            if (out.size() < steps) PktNextVisit(&e, packet_);
        }
        return out;
    }

    PluginCharacteristics characteristics_[3];
    PluginRegistration plugins_[3];
    FilterAttachment attachments_[64];
    FilterContext filters_[64];
    int count_ = 0;
    // Null once a test has freed the packet itself; TearDown then leaves it alone.
    PNDIS_PACKET packet_ = nullptr;
};

TEST_F(VisitTest, InsertionKeepsAscendingRanksWithoutDuplicates)
{
    insert({5, 2, 9});
    // Has rank 2 like an entry already listed, but a filter of its own, so a reference taken by
    // mistake would be seen on that filter. Inserting it still answers success.
    FilterAttachment* twice = attachment(2);
    EXPECT_EQ(PktInsertVisit(packet_, twice), StatusSuccess);
    insert({7, 0});
    EXPECT_EQ(visited(), (std::vector<ULONG>{0, 2, 5, 7, 9}));
    EXPECT_EQ(PktContext(packet_)->visitCount, 5u);
    EXPECT_EQ(FiltReferenceCount(twice->filter), 0u) << "a rank already listed takes no reference";
    EXPECT_EQ(FiltReferenceCount(attachments_[0].filter), 1u);

    VisitEntry* first = PktContext(packet_)->visitedHead;
    // The head is rank 0, the last one inserted, so its cookie is 1000 + 0.
    EXPECT_EQ(first->entryHandle, &plugins_[0]);
    EXPECT_EQ(first->filterCookie, 1000u);
    EXPECT_EQ(first->entryFlags, 0u);
    EXPECT_NE(PktContext(packet_)->entryChunks, nullptr);
}

// The in-place forms of insertion and of the next visit leave a packet
// exactly as the routines do: the same entries in the same order with the
// same references, through chunks filling up, duplicates and ranks out of
// order; and the same walks, with entries of gone plugins and of a plugin
// visited once per walk among them, in either direction.
TEST_F(VisitTest, InPlaceFormsMatchTheRoutines)
{
    struct Case {
        const char* name;
        std::vector<std::pair<ULONG, int>> entries;  // rank, plugin
        std::vector<ULONG> gone;                     // ranks whose plugin has gone
    };
    std::vector<std::pair<ULONG, int>> many;
    // Ranks 10 to 39. Sixteen entries still fit one chunk, as the test of freeing the packet
    // shows, and these thirty are meant to go past it.
    for (ULONG r = 0; r < 30; r++) many.push_back({10 + r, 0});
    const std::vector<Case> cases = {
        {"ascending", {{3, 0}, {7, 2}, {9, 0}}, {}},
        {"descending", {{9, 0}, {7, 0}, {3, 0}}, {}},
        {"a duplicate", {{3, 0}, {3, 2}, {7, 0}}, {}},
        {"out of order", {{5, 0}, {1, 0}, {5, 0}, {9, 2}, {2, 0}}, {}},
        {"visited once", {{2, 0}, {4, 1}, {6, 0}, {8, 1}}, {}},
        {"gone", {{2, 0}, {4, 2}, {6, 0}}, {4}},
        {"more than a chunk", many, {12}},
    };
    PNDIS_PACKET other = nullptr;
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    auto entries = [](PNDIS_PACKET packet) {
        std::vector<std::tuple<ULONG, PVOID, ULONG, FilterContext*>> out;
        for (VisitEntry* e = PktContext(packet)->visitedHead; e != nullptr; e = e->nextEntry)
            out.push_back({e->orderKey, e->entryHandle, e->filterCookie, e->filterContext});
        return out;
    };
    // Both kinds of walk start with PktFirstVisit; only the step to the next entry differs, so a
    // difference in the result comes from that step.
    auto walkWith = [](PNDIS_PACKET packet, ULONG direction, bool inPlace) {
        PktContext(packet)->direction = direction;
        std::vector<ULONG> out;
        VisitEntry* e = nullptr;
        for (PktFirstVisit(&e, packet); e != nullptr;
             inPlace ? PktNextVisitInPlace(&e, packet) : PktNextVisit(&e, packet))
            out.push_back(e->orderKey);
        return out;
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ApiAllocatePacket(system(), 0, &other), StatusSuccess);
        // The attachments are made once and inserted into both packets. The entries can therefore
        // be compared by their pointers to plugin and filter, not just by rank.
        std::vector<FilterAttachment*> made;
        for (const auto& [rank, plugin] : c.entries) made.push_back(attachment(rank, plugin));
        for (FilterAttachment* a : made) ASSERT_EQ(PktInsertVisit(packet_, a), StatusSuccess) << c.name;
        // The in-place insertion runs with the filter chain held shared by the caller, unlike
        // PktInsertVisit, which is called here without it. The release is given what the acquire
        // answered, not the chain's lock.
        RecursiveLock* reader = WinLockAcquireShared(chain);
        for (FilterAttachment* a : made) EXPECT_EQ(PktInsertVisitInPlace(other, a), StatusSuccess) << c.name;
        WinLockReleaseShared(reader);
        EXPECT_EQ(entries(other), entries(packet_)) << c.name;
        EXPECT_EQ(PktContext(other)->visitCount, PktContext(packet_)->visitCount) << c.name;
        // The mark is set after insertion and in both packets by rank, so the two start their
        // walks from equal lists.
        for (PNDIS_PACKET p : {packet_, other}) {
            for (VisitEntry* e = PktContext(p)->visitedHead; e != nullptr; e = e->nextEntry)
                for (ULONG g : c.gone)
                    if (e->orderKey == g) e->entryFlags |= EntryFlagGone;
        }
        // The second walk goes over what the first left behind. For "visited once" the send walk
        // reports 2, 4, 6 and drops rank 8, so the receive walk reports 6, 4, 2. The lists are
        // compared after each walk because walking changes them.
        for (ULONG direction : {PktDirectionSend, PktDirectionReceive}) {
            EXPECT_EQ(walkWith(other, direction, true), walkWith(packet_, direction, false)) << c.name << direction;
            EXPECT_EQ(entries(other), entries(packet_)) << c.name << direction;
        }
        for (FilterAttachment* a : made) {
            // An entry still listed is held once by each packet, hence twice. A duplicate that was
            // turned away, or an entry dropped by a walk, must have no reference left.
            ULONG listed = 0;
            for (const auto& e : entries(packet_)) listed += std::get<3>(e) == a->filter;
            EXPECT_EQ(FiltReferenceCount(a->filter), 2 * listed) << c.name << " rank " << a->rank;
        }
        // Both packets are freed at the end of a case, so that the next one starts with empty
        // lists and no walk state.
        EXPECT_EQ(ApiFreePacket(system(), other, ApiModeDescribe), StatusSuccess);
        EXPECT_EQ(ApiFreePacket(system(), packet_, ApiModeDescribe), StatusSuccess);
        ASSERT_EQ(ApiAllocatePacket(system(), 0, &packet_), StatusSuccess);
    }
}

TEST_F(VisitTest, SendWalksAscendAndReceiveWalksDescendLeavingTheListAsItWas)
{
    insert({2, 5, 7, 9});
    EXPECT_EQ(walk(PktDirectionSend), (std::vector<ULONG>{2, 5, 7, 9}));
    EXPECT_EQ(visited(), (std::vector<ULONG>{2, 5, 7, 9}));
    // Between visits the entries are divided between a visited list and a list still to visit. A
    // finished walk has moved all of them back to the first, in ascending order whichever way it
    // went.
    EXPECT_EQ(PktContext(packet_)->toVisitHead, nullptr);
    EXPECT_EQ(walk(PktDirectionSend), (std::vector<ULONG>{2, 5, 7, 9})) << "the completion walk sees the same";
    EXPECT_EQ(walk(PktDirectionReceive), (std::vector<ULONG>{9, 7, 5, 2}));
    EXPECT_EQ(visited(), (std::vector<ULONG>{2, 5, 7, 9}));
    EXPECT_EQ(walk(PktDirectionReceive), (std::vector<ULONG>{9, 7, 5, 2}));
}

TEST_F(VisitTest, AnUnfinishedWalkLosesNoEntry)
{
    // The first walk stops at 5 with 7 and 9 still to visit. A new first visit has to bring the
    // two parts together again, or the next walk would miss some of them; the same is then tried
    // from the other end.
    insert({2, 5, 7, 9});
    EXPECT_EQ(walk(PktDirectionSend, 2), (std::vector<ULONG>{2, 5}));
    EXPECT_EQ(walk(PktDirectionSend), (std::vector<ULONG>{2, 5, 7, 9}));
    EXPECT_EQ(walk(PktDirectionReceive, 3), (std::vector<ULONG>{9, 7, 5}));
    EXPECT_EQ(walk(PktDirectionReceive), (std::vector<ULONG>{9, 7, 5, 2}));
}

TEST_F(VisitTest, APluginVisitedOncePerWalkLosesItsOtherEntries)
{
    insert({1}, 0);
    insert({3, 4, 5}, 1);  // plugin 1 visits once per walk
    insert({6}, 2);
    // Rank 3 is the first entry of plugin 1 that the walk meets, so 4 and 5 are taken out of the
    // list and not merely passed over. The receive walk at the end therefore meets 3 and not 5.
    EXPECT_EQ(walk(PktDirectionSend), (std::vector<ULONG>{1, 3, 6}));
    EXPECT_EQ(visited(), (std::vector<ULONG>{1, 3, 6}));
    EXPECT_EQ(FiltReferenceCount(attachments_[2].filter), 0u) << "rank 4 released";
    EXPECT_EQ(FiltReferenceCount(attachments_[3].filter), 0u) << "rank 5 released";
    EXPECT_EQ(FiltReferenceCount(attachments_[1].filter), 1u);
    EXPECT_EQ(walk(PktDirectionReceive), (std::vector<ULONG>{6, 3, 1}));
}

TEST_F(VisitTest, EntriesOfGonePluginsAreSkippedAndDropped)
{
    insert({2, 5, 7});
    // The list is 2, 5, 7, so the entry after the head is rank 5. It was also the second
    // attachment made, which is why its filter is looked up at index 1.
    PktContext(packet_)->visitedHead->nextEntry->entryFlags |= EntryFlagGone;  // rank 5
    EXPECT_EQ(walk(PktDirectionSend), (std::vector<ULONG>{2, 7}));
    EXPECT_EQ(visited(), (std::vector<ULONG>{2, 7}));
    EXPECT_EQ(FiltReferenceCount(attachments_[1].filter), 0u);
}

TEST_F(VisitTest, AbandoningASendWalk)
{
    insert({2, 5, 7, 9});
    // Stops with 5 current, 2 behind it and 7 and 9 ahead. Dropping removes the current entry and
    // those ahead, so 2 alone keeps its reference.
    walk(PktDirectionSend, 2);
    PktAbandonWalk(packet_, PktAbandonDrop);
    EXPECT_EQ(visited(), (std::vector<ULONG>{2})) << "the dropping filter gets no completion";
    EXPECT_EQ(PktContext(packet_)->toVisitHead, nullptr);
    EXPECT_EQ(FiltReferenceCount(attachments_[0].filter), 1u);
    for (int i = 1; i < 4; i++) EXPECT_EQ(FiltReferenceCount(attachments_[i].filter), 0u);

    // Ranks 5 and 7 can be listed again because the drop removed them. The walk stops at 5 once
    // more, but absorbing removes only what lies ahead, here 7.
    insert({5, 7});
    walk(PktDirectionSend, 2);
    PktAbandonWalk(packet_, PktAbandonAbsorb);
    EXPECT_EQ(visited(), (std::vector<ULONG>{2, 5})) << "the absorbing filter is kept";
    EXPECT_EQ(PktContext(packet_)->toVisitTail, nullptr);
}

TEST_F(VisitTest, AbandoningAReceiveWalkDropsTheHighestVisited)
{
    insert({2, 5, 7, 9});
    // A receive walk starts at the top, so 9 is behind it, 7 is current and 5 and 2 are still
    // ahead. The drop leaves 9, the only one already passed.
    EXPECT_EQ(walk(PktDirectionReceive, 2), (std::vector<ULONG>{9, 7}));
    PktAbandonWalk(packet_, PktAbandonDrop);
    EXPECT_EQ(visited(), (std::vector<ULONG>{9}));
}

TEST_F(VisitTest, FreeingThePacketReleasesEntriesAndReturnsItsChunks)
{
    const ULONG chunksBefore = freeChunks();
    for (ULONG r = 0; r < 16; r++) ASSERT_EQ(PktInsertVisit(packet_, attachment(r)), StatusSuccess);
    EXPECT_EQ(freeChunks(), chunksBefore - 1);
    // Leaves the walk unfinished, with entries on both lists, so freeing the packet has to release
    // both parts before its one chunk goes back.
    walk(PktDirectionSend, 3);
    EXPECT_EQ(ApiFreePacket(system(), packet_, ApiModeDescribe), StatusSuccess);
    packet_ = nullptr;
    EXPECT_EQ(freeChunks(), chunksBefore);
}

// Entries come from recycled chunks: a new entry keeps nothing of the one
// that used its element before.
TEST_F(VisitTest, AnEntryInARecycledElementStartsClean)
{
    insert({4});
    // The pointer is kept past the release only to be compared with the new entry's address.
    VisitEntry* old = PktContext(packet_)->visitedHead;
    old->originBinding = old;
    old->pluginScratch = 0x5C5C5C5Cu;
    old->packetVar = packet_;
    old->headerVar = (PNDIS_BUFFER)old;
    old->originalPacket = packet_;
    old->macReceiveContext = old;
    PktReleaseVisits(packet_);
    insert({6});
    VisitEntry* entry = PktContext(packet_)->visitedHead;
    // The checks below mean something only if this is the very element written to above, so the
    // test stops here if another one was handed out.
    ASSERT_EQ(entry, old) << "the chunk came back to this thread's stripe and out again";
    EXPECT_EQ(entry->orderKey, 6u);
    EXPECT_EQ(entry->tag, 0u);
    EXPECT_EQ(entry->originBinding, nullptr);
    EXPECT_EQ(entry->pluginScratch, 0u);
    EXPECT_EQ(entry->packetVar, nullptr);
    EXPECT_EQ(entry->headerVar, nullptr);
    EXPECT_EQ(entry->originalPacket, nullptr);
    EXPECT_EQ(entry->macReceiveContext, nullptr);
    EXPECT_EQ(entry->entryFlags, 0u);
    EXPECT_EQ(entry->nextEntry, nullptr);
    EXPECT_EQ(entry->prevEntry, nullptr);
}

TEST_F(VisitTest, AFilterMarkedForDeletionGoesWithItsLastReference)
{
    FilterContext* filter = nullptr;
    ASSERT_EQ(FiltCreate(FilterTypePlugin, nullptr, &filter), StatusSuccess);
    // Made outside attachment() and so not counted in count_: TearDown must not look at this
    // filter, which is gone by then.
    FilterAttachment a{};
    a.rank = 4;
    a.plugin = &plugins_[0];
    a.filter = filter;
    ASSERT_EQ(PktInsertVisit(packet_, &a), StatusSuccess);
    // Taken after the filter was created, so it includes it. The count stays the same through
    // FiltDelete, which only marks a filter that is still referenced, and falls by one when
    // freeing the packet releases the entry.
    const ULONG filtersBefore = DrvContext->filterCount;
    EXPECT_EQ(FiltReferenceCount(filter), 1u);
    EXPECT_EQ(FiltDelete(filter, nullptr), StatusSuccess);
    EXPECT_NE(filter->flags & FilterDeletePending, 0u) << "the entry's reference keeps it";
    EXPECT_EQ(DrvContext->filterCount, filtersBefore);
    EXPECT_EQ(ApiFreePacket(system(), packet_, ApiModeDescribe), StatusSuccess);
    packet_ = nullptr;
    EXPECT_EQ(DrvContext->filterCount, filtersBefore - 1);
}

// A reader's chunk comes from its reader stripe's own free chunks and goes
// back there, so the shared list is left alone; a stripe that would hold
// more than its bound sends the rest on, and no chunk is lost either way.
TEST_F(VisitTest, AReadersChunksComeFromAndGoBackToItsReaderStripe)
{
    const ULONG chunksBefore = freeChunks();
    // The stripe of the thread running the test. Insertions and releases happen on this same
    // thread, so its stripe is the one to watch.
    const ReaderStripe* stripe = &WinReaderStripes[WinCurrentStripe()];
    insert({3});
    Chunk* chain = PktContext(packet_)->entryChunks;
    ASSERT_NE(chain, nullptr);
    PktReleaseVisits(packet_);
    EXPECT_EQ(stripe->chunks, chain) << "the chain heads the stripe's free chunks";
    insert({5});
    EXPECT_EQ(PktContext(packet_)->entryChunks, chain) << "and is the next one taken";
    PktReleaseVisits(packet_);

    // Many packets' chains at once, given back under one hold.
    std::vector<PNDIS_PACKET> packets(20);
    // One attachment serves all twenty packets, each of which takes its own reference to the
    // filter. TearDown sees whether all twenty came back.
    FilterAttachment* seven = attachment(7);
    for (PNDIS_PACKET& p : packets) {
        ASSERT_EQ(ApiAllocatePacket(system(), 0, &p), StatusSuccess);
        ASSERT_EQ(PktInsertVisit(p, seven), StatusSuccess);
    }
    EXPECT_EQ(freeChunks(), chunksBefore - packets.size());
    for (PNDIS_PACKET p : packets) ASSERT_EQ(ApiFreePacket(system(), p, ApiModeDescribe), StatusSuccess);
    EXPECT_LE(stripe->chunkCount, 8u) << "the stripe keeps a few; the rest went to the shared list";
    // The chain is counted by hand because a counter out of step with it would let the stripe grow
    // past its bound or give chunks up too early.
    ULONG kept = 0;
    for (Chunk* c = stripe->chunks; c != nullptr; c = c->next) kept++;
    EXPECT_EQ(kept, stripe->chunkCount);
    // The total comes back whole although the stripe may keep some chunks, so the free count takes
    // in the stripes' chunks as well as the shared list.
    EXPECT_EQ(freeChunks(), chunksBefore);
}

// With every chunk taken, a reader's first entry has its chunk made anew;
// when no memory is left either, the entry is not added and the insertion
// says so; what was taken goes back whole.
TEST_F(VisitTest, AReaderWithNoChunkLeftAnywhereAddsNoEntry)
{
    const ULONG chunks = freeChunks();
    std::vector<Chunk*> taken;
    // Draws as many chunks as were counted free, including those kept by stripes, so the insertion
    // below has to ask for memory.
    for (ULONG i = 0; i < chunks; i++) {
        Chunk* chunk = nullptr;
        ASSERT_EQ(WinChunkGet(&chunk), StatusSuccess);
        taken.push_back(chunk);
    }
    ASSERT_EQ(freeChunks(), 0u);
    platform::verifier::failAllocation({Allocation::Memory, 1, 0, 0});
    EXPECT_EQ(PktInsertVisit(packet_, attachment(3)), StatusNoMemory);
    platform::verifier::clearFailures();
    EXPECT_EQ(PktContext(packet_)->visitedHead, nullptr);
    EXPECT_EQ(PktContext(packet_)->visitCount, 0u);
    EXPECT_EQ(PktContext(packet_)->entryChunks, nullptr);
    // The failure is cleared by now and the free lists are still empty, so this chunk is newly
    // allocated. On release it joins the free chunks and is not given back to the system, which is
    // why the last count is one higher than the first.
    EXPECT_EQ(PktInsertVisit(packet_, attachment(4)), StatusSuccess) << "a new chunk";
    EXPECT_EQ(visited(), (std::vector<ULONG>{4}));
    PktReleaseVisits(packet_);
    for (Chunk* c : taken) WinChunkReturnChain(c);
    EXPECT_EQ(freeChunks(), chunks + 1);
}

// Whether `packet` is on clone list k.
bool OnCloneList(ULONG k, PNDIS_PACKET packet)
{
    // The links live in the packets' contexts, and no lock is taken here. It may be called only
    // while no other thread changes the lists.
    for (PVOID e = PktCloneList(k)->head; e != nullptr; e = PktContext((PNDIS_PACKET)e)->packetListNext)
        if (e == packet) return true;
    return false;
}

// Whether `packet` is on any clone list.
bool OnAnyCloneList(PNDIS_PACKET packet)
{
    // Looks through every stripe, so a clone left on a list other than the expected one is found
    // too.
    for (ULONG k = 0; k < WinStripeCount; k++)
        if (OnCloneList(k, packet)) return true;
    return false;
}

// A clone of the SystemHandle is on a clone list exactly while it holds
// visits: linked by its first entry on the stripe of the thread inserting
// it, unlinked when its visits are released, linked again by the next.
TEST_F(VisitTest, ACloneIsListedWhileItHoldsVisits)
{
    auto data = frame();
    PNDIS_PACKET source = describe({{data.data(), 64}});
    PNDIS_PACKET clone = nullptr;
    ASSERT_EQ(WinClonePacket(system(), source, &clone, ApiModeDescribe), StatusSuccess);
    PacketContext* context = PktContext(clone);
    EXPECT_EQ(context->inPacketList, 1u);
    EXPECT_FALSE(OnAnyCloneList(clone));
    // The second round shows that a clone can be linked again after its release. The second entry
    // of a round finds the clone already linked and leaves it where it is.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(PktInsertVisit(clone, attachment(10 + round)), StatusSuccess);
        ASSERT_EQ(PktInsertVisit(clone, attachment(20 + round)), StatusSuccess);
        EXPECT_EQ(context->cloneStripe, WinCurrentStripe());
        EXPECT_TRUE(OnCloneList(WinCurrentStripe(), clone)) << round;
        PktReleaseVisits(clone);
        EXPECT_FALSE(OnAnyCloneList(clone)) << round;
        // Off the lists, the clone carries this value in place of a stripe number.
        EXPECT_EQ(context->cloneStripe, PktCloneUnlinked);
    }
    ASSERT_EQ(PktInsertVisit(clone, attachment(30)), StatusSuccess);
    release(clone);
    // The clone has been freed; its address is only compared with what is on the lists and not
    // followed.
    EXPECT_FALSE(OnAnyCloneList(clone)) << "freeing takes it off";
    release(source);
}

// A clone classified on one thread and freed on a thread of another stripe
// leaves the list it went on, and that list keeps its other clones.
TEST_F(VisitTest, ACloneFreedOnAnotherStripeLeavesItsList)
{
    auto data = frame();
    PNDIS_PACKET source = describe({{data.data(), 64}});
    PNDIS_PACKET clones[3] = {};
    for (PNDIS_PACKET& c : clones) {
        ASSERT_EQ(WinClonePacket(system(), source, &c, ApiModeDescribe), StatusSuccess);
        ASSERT_EQ(PktInsertVisit(c, attachment(40)), StatusSuccess);
    }
    const ULONG mine = WinCurrentStripe();
    // A thread of another stripe, found by trying; the threads tried live
    // until the end, so each has an identity of its own.
    std::vector<std::thread> tried;
    // Each thread raises `checked` after it has made its attempt, so once the main thread sees t +
    // 1 the value of `freed` is settled and the loop can decide whether to start another.
    std::atomic<int> checked{0};
    std::atomic<bool> freed{false}, stop{false};
    for (int t = 0; t < 32 && !freed.load(); t++) {
        tried.emplace_back([&] {
            if (WinCurrentStripe() != mine) {
                // The middle clone of the three. Unlinking it from another stripe has to find the
                // list it was put on, not the list of the freeing thread, and join its two
                // neighbours.
                EXPECT_EQ(ApiFreePacket(system(), clones[1], ApiModeDescribe), StatusSuccess);
                freed = true;
            }
            checked += 1;
            while (!stop.load()) std::this_thread::yield();
        });
        while (checked.load() < t + 1) std::this_thread::yield();
    }
    // Set before the joins, since the threads spin until they see it. The assertion waits until
    // after them: leaving the test with a thread not joined would end the process.
    stop = true;
    for (std::thread& t : tried) t.join();
    ASSERT_TRUE(freed.load()) << "a thread of another stripe";
    EXPECT_FALSE(OnAnyCloneList(clones[1]));
    EXPECT_TRUE(OnCloneList(mine, clones[0]));
    EXPECT_TRUE(OnCloneList(mine, clones[2]));
    release(clones[0]);
    release(clones[2]);
    // Head and tail are both checked, because unlinking the last clone has to clear both.
    EXPECT_EQ(PktCloneList(mine)->head, nullptr);
    EXPECT_EQ(PktCloneList(mine)->tail, nullptr);
    release(source);
}

// Clones classified on some threads and freed on others, while a walker
// holding the chain exclusive (as a plugin's departure does) goes through
// every clone list: each list it sees is whole (links both ways, the tail at
// the end, every clone on the list of its own stripe), and every list is
// empty once the last clone is freed.
TEST_F(VisitTest, CloneListsStayWholeWhileClonesComeAndGoOnManyThreads)
{
    auto data = frame();
    PNDIS_PACKET source = describe({{data.data(), 64}});
    // Shared by all 12,000 insertions, far more than the 64 attachments there are. It is also made
    // before the threads start, since attachment() advances its counter without a lock.
    FilterAttachment* shared = attachment(50);
    constexpr int kMakers = 4;
    constexpr int kPerMaker = 3000;
    std::mutex handOver;
    std::vector<PNDIS_PACKET> made;
    std::atomic<int> makersLeft{kMakers};
    // The threads count what goes wrong and the main thread judges it after the joins, so a
    // failure does not stop a thread halfway with clones in hand.
    std::atomic<int> broken{0}, walks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kMakers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerMaker; ++i) {
                PNDIS_PACKET clone = nullptr;
                if (WinClonePacket(system(), source, &clone, ApiModeDescribe) != StatusSuccess) {
                    broken += 1;
                    continue;
                }
                if (PktInsertVisit(clone, shared) != StatusSuccess) broken += 1;
                // The guard is let go at the end of each pass, so the freeing threads can make
                // room. At most 128 clones wait here, 4 are in the makers' hands and 2 in the
                // freeing threads', which with the source and the fixture's packet comes to 136 of
                // 768.
                for (;;) {
                    std::lock_guard<std::mutex> guard(handOver);
                    if (made.size() < 128) {  // the pool holds 768
                        made.push_back(clone);
                        break;
                    }
                }
            }
            makersLeft -= 1;
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                PNDIS_PACKET clone = nullptr;
                {
                    std::lock_guard<std::mutex> guard(handOver);
                    if (!made.empty()) {
                        clone = made.back();
                        made.pop_back();
                    }
                }
                if (clone == nullptr) {
                    // A maker hands over its last clone before it counts itself out, so once the
                    // counter is 0 nothing more is added. The second look is needed because a
                    // clone may have arrived between finding nothing and reading the counter.
                    if (makersLeft.load() == 0) {
                        std::lock_guard<std::mutex> guard(handOver);
                        if (made.empty()) return;
                    }
                    std::this_thread::yield();
                    continue;
                }
                if (ApiFreePacket(system(), clone, ApiModeDescribe) != StatusSuccess) broken += 1;
            }
        });
    }
    threads.emplace_back([&] {
        while (makersLeft.load() != 0) {
            // The hold covers the whole pass over the lists and is given up before the yield, so
            // makers and freeing threads can go on between passes.
            WinLockAcquire(&DrvContext->filterChainList->lock);
            for (ULONG k = 0; k < WinStripeCount; k++) {
                List* list = PktCloneList(k);
                // The entry before the current one, null at the head. It checks each back link
                // and, after the loop, the tail; for an empty list the tail must then be null too.
                PVOID prev = nullptr;
                for (PVOID e = list->head; e != nullptr; e = PktContext((PNDIS_PACKET)e)->packetListNext) {
                    const PacketContext* context = PktContext((PNDIS_PACKET)e);
                    if (context->packetListPrev != prev || context->cloneStripe != k ||
                        (context->packetFlags & PacketFlagOnCloneList) == 0)
                        broken += 1;
                    prev = e;
                }
                if (list->tail != prev) broken += 1;
            }
            WinLockRelease(&DrvContext->filterChainList->lock);
            walks += 1;
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(walks.load(), 0);
    // All threads are joined and the clones freed, so the lists can be read without the lock.
    for (ULONG k = 0; k < WinStripeCount; k++) {
        EXPECT_EQ(PktCloneList(k)->head, nullptr) << k;
        EXPECT_EQ(PktCloneList(k)->tail, nullptr) << k;
    }
    release(source);
}

// ---- The driver's packet pool ---------------------------------------------------

TEST_F(PacketTest, APoolOfPacketPoolSizeDescriptorsThenNoPacket)
{
    const ULONG size = DrvContext->packetPoolSize;
    ASSERT_EQ(size, 768u);
    std::vector<PNDIS_PACKET> packets(size);
    // The whole pool can be had only if nothing else holds a packet, so this test uses PacketTest,
    // whose fixture keeps none, and not VisitTest.
    for (ULONG i = 0; i < size; i++) ASSERT_EQ(ApiAllocatePacket(system(), 0, &packets[i]), StatusSuccess) << i;
    PNDIS_PACKET more = nullptr;
    EXPECT_EQ(ApiAllocatePacket(system(), 0, &more), StatusNoPacket);
    EXPECT_EQ(more, nullptr);
    const std::size_t memoryBefore = vok_test::bytesOutstanding("*VOK");
    // A length other than 0 asks for a data buffer as well. The bytes counted afterwards show that
    // the buffer does not outlive the failed packet.
    EXPECT_EQ(ApiAllocatePacket(system(), 100, &more), StatusNoPacket);
    EXPECT_EQ(vok_test::bytesOutstanding("*VOK"), memoryBefore) << "the data buffer is freed again";
    // The two refused requests are not counted, so the owner's count stands at exactly 768 and
    // reaches 0 once those are freed.
    EXPECT_EQ(static_cast<ULONG>(system()->packetCount), size);
    for (PNDIS_PACKET p : packets) ASSERT_EQ(ApiFreePacket(system(), p, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(system()->packetCount, 0);
}

}  // namespace
