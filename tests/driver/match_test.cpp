// Filter matching: key extraction over the media and frame kinds, the
// postfix evaluation with its malformed expressions, simple and extended
// terms, and the content tests at their boundaries.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "classify_fixture.h"

namespace {

using namespace vok_test;

class MatchTest : public ClassifyTest {
protected:
    // Evaluates `nodes` as a description of `kind` on `p`.
    StatusCode evaluate(ULONG kind, const std::vector<Node>& nodes, FramePacket& p, BOOLEAN* result,
                        ULONG direction = PktDirectionSend, FilterContext* base = nullptr)
    {
        FilterDescription* d = makeDescription(kind, nodes, nullptr, nullptr, base);
        PacketKey key = keyOf(p);
        key.direction = direction;
        StatusCode status = kind == DescriptionSimple ? FiltEvaluateSimple(d, &key, p.packet, p.header, result)
                                                      : FiltEvaluateExtended(d, &key, p.packet, p.header, result);
        DrvFreePluginMemory(d, DrvContext->systemHandle);
        return status;
    }
    bool matches(ULONG kind, const std::vector<Node>& nodes, FramePacket& p, ULONG direction = PktDirectionSend)
    {
        BOOLEAN result = FALSE;
        EXPECT_EQ(evaluate(kind, nodes, p, &result, direction), StatusSuccess);
        return result != FALSE;
    }
};

// ---- Key extraction --------------------------------------------------------

TEST_F(MatchTest, TcpFrameYieldsEveryField)
{
    FramePacket p(tcpFrame(1025, 80, 0x12), 14);
    PacketKey key = keyOf(p);
    EXPECT_EQ(key.fieldFlags, TermHeaderFields);
    EXPECT_EQ(key.medium, 0u);
    EXPECT_EQ(key.frameType, wire16(0x0800));
    EXPECT_EQ(key.protocol, 6u);
    EXPECT_EQ(key.sourceAddress, ip(10, 0, 0, 1));
    EXPECT_EQ(key.destinationAddress, ip(10, 0, 0, 2));
    EXPECT_EQ(key.sourcePort, wire16(1025));
    EXPECT_EQ(key.destinationPort, wire16(80));
    EXPECT_EQ(key.sourceMac[0], 0x20);
    EXPECT_EQ(key.destinationMac[5], 0x15);
    EXPECT_EQ(KeyNetworkOffset(&key), 0u);
    ASSERT_TRUE(KeyHasByteValue(&key));
    EXPECT_EQ(key.byteValue, 0x12);  // the TCP flags
}

struct KeyCase {
    const char* name;
    ULONG kind;
    Bytes frame;
    ULONG headerLength;
    ULONG fields;
    USHORT frameType;
    ULONG networkOffset;
    ULONG source;       // source address expected when its bit is there
    ULONG destination;
};

Bytes tokenRing(const Bytes& data)
{
    Bytes f{0x10, 0x40};
    for (int i = 0; i < 6; i++) f.push_back(static_cast<UCHAR>(0x30 + i));  // destination
    for (int i = 0; i < 6; i++) f.push_back(static_cast<UCHAR>(0x40 + i));  // source
    Bytes snap{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    f.insert(f.end(), snap.begin(), snap.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes fddi(const Bytes& data)
{
    Bytes f{0x50};
    for (int i = 0; i < 6; i++) f.push_back(static_cast<UCHAR>(0x30 + i));
    for (int i = 0; i < 6; i++) f.push_back(static_cast<UCHAR>(0x40 + i));
    Bytes snap{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    f.insert(f.end(), snap.begin(), snap.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// 802.3 frame: length field `length`, then `data`.
Bytes ieee8023(unsigned length, const Bytes& data) { return ethernet(length, data); }

std::vector<KeyCase> keyCases()
{
    const Bytes udpPacket = ipv4(17, ip(1, 2, 3, 4), ip(5, 6, 7, 8), udp(53, 4000));
    const Bytes icmp = ipv4(1, ip(1, 2, 3, 4), ip(5, 6, 7, 8), Bytes(8, 0));
    Bytes arp(28, 0);
    put32(arp, 14, ip(9, 9, 9, 1));
    put32(arp, 24, ip(9, 9, 9, 2));
    Bytes snapIp{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    snapIp.insert(snapIp.end(), udpPacket.begin(), udpPacket.end());
    Bytes snapIpx{0xAA, 0xAA, 0x03, 0, 0, 0, 0xFF, 0xFF};
    Bytes ipx(30, 0);
    put32(ipx, 6, ip(0, 0, 0, 7));   // destination network
    put32(ipx, 18, ip(0, 0, 0, 3));  // source network
    snapIpx.insert(snapIpx.end(), ipx.begin(), ipx.end());
    Bytes shortIp = ipv4(6, ip(1, 2, 3, 4), ip(5, 6, 7, 8), {});
    shortIp.resize(16);
    const ULONG ipFields = TermMedium | TermSourceMac | TermDestinationMac | TermFrameType | TermSourceAddress |
                           TermDestinationAddress | TermProtocol;
    const ULONG macFields = TermMedium | TermSourceMac | TermDestinationMac | TermFrameType;
    return {
        {"udp", 0, ethernet(0x0800, udpPacket), 14, TermHeaderFields, wire16(0x0800), 0, ip(1, 2, 3, 4), ip(5, 6, 7, 8)},
        {"icmp_has_no_ports", 0, ethernet(0x0800, icmp), 14, ipFields, wire16(0x0800), 0, ip(1, 2, 3, 4), ip(5, 6, 7, 8)},
        {"arp", 0, ethernet(0x0806, arp), 14, macFields | TermSourceAddress | TermDestinationAddress, wire16(0x0806), 0,
         ip(9, 9, 9, 1), ip(9, 9, 9, 2)},
        {"ieee8023_length_1500_is_a_length", 1, ieee8023(1500, Bytes(40, 0x11)), 14, macFields, 0, 0, 0, 0},
        {"ieee8023_snap_in_data", 1, ieee8023(100, snapIp), 14, TermHeaderFields, wire16(0x0800), 8, ip(1, 2, 3, 4),
         ip(5, 6, 7, 8)},
        {"ieee8023_snap_in_header", 1, ieee8023(100, snapIp), 22, TermHeaderFields, wire16(0x0800), 0, ip(1, 2, 3, 4),
         ip(5, 6, 7, 8)},
        {"ipx_keeps_the_network_number", 1, ieee8023(100, snapIpx), 14, macFields | TermSourceAddress |
         TermDestinationAddress, 0xFFFF, 8, ip(0, 0, 0, 3), ip(0, 0, 0, 7)},
        {"truncated_ipv4_source_only", 0, ethernet(0x0800, shortIp), 14, macFields | TermSourceAddress,
         wire16(0x0800), 0, ip(1, 2, 3, 4), 0},
        {"unknown_frame_type", 0, ethernet(0x86DD, Bytes(40, 0)), 14, macFields, wire16(0x86DD), 0, 0, 0},
        {"token_ring_snap", 2, tokenRing(udpPacket), 22, TermHeaderFields, wire16(0x0800), 0, ip(1, 2, 3, 4),
         ip(5, 6, 7, 8)},
        {"fddi_snap", 3, fddi(udpPacket), 21, TermHeaderFields, wire16(0x0800), 0, ip(1, 2, 3, 4), ip(5, 6, 7, 8)},
        {"unknown_medium", 4, ethernet(0x0800, udpPacket), 14, 0, 0, 0, 0, 0},
    };
}

class KeyTable : public MatchTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTable, Extracts)
{
    const KeyCase& c = GetParam();
    const ULONG typePositions[] = {12, 12, 20, 11, 0};
    FramePacket p(c.frame, c.headerLength);
    PacketKey key;
    FiltExtractKeyOfKind(c.kind, typePositions[c.kind], p.header, p.packet, &key);
    EXPECT_EQ(key.fieldFlags, c.fields);
    if (c.fields & TermFrameType) {
        EXPECT_EQ(key.frameType, c.frameType);
        EXPECT_EQ(KeyNetworkOffset(&key), c.networkOffset);
    }
    if (c.fields & TermSourceAddress) {
        EXPECT_EQ(key.sourceAddress, c.source);
    }
    if (c.fields & TermDestinationAddress) {
        EXPECT_EQ(key.destinationAddress, c.destination);
    }
    EXPECT_FALSE(KeyHasByteValue(&key));  // none of these is TCP
}

INSTANTIATE_TEST_SUITE_P(Frames, KeyTable, ::testing::ValuesIn(keyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Ethernet IPv4 frames whose headers lie in the first buffers are read by a
// fast path; every other frame by the general steps. Both must give the same
// key, byte for byte (both write the same fields, the rest stays as it was).
struct PathCase {
    const char* name;
    ULONG kind;
    Bytes frame;
    ULONG headerLength;
    std::vector<ULONG> cuts;  // data offsets where a new buffer starts
};

std::vector<PathCase> pathCases()
{
    const Bytes tcpPacket = ipv4(6, ip(10, 0, 0, 1), ip(10, 0, 0, 2), tcp(1025, 80, 0x18, text("payload")));
    const Bytes udpPacket = ipv4(17, ip(1, 2, 3, 4), ip(5, 6, 7, 8), udp(53, 4000));
    Bytes options = tcpPacket;  // IHL 6: four bytes of options before the TCP header
    options[0] = 0x46;
    options.insert(options.begin() + 20, {1, 1, 1, 0});
    Bytes noHeaderLength = udpPacket;  // IHL 0: the ports are read from the IP header's start
    noHeaderLength[0] = 0x40;
    Bytes later = tcpPacket, first = udpPacket;
    put16(later, 6, 0x2000 | 3);
    put16(first, 6, 0x2000);
    Bytes shortTcp = tcpPacket;  // twelve bytes of TCP: ports, no flags
    shortTcp.resize(32);
    Bytes shortUdp = udpPacket;  // three bytes of UDP: the source port alone
    shortUdp.resize(23);
    Bytes shortIp = tcpPacket;
    shortIp.resize(16);
    Bytes snapIp{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    snapIp.insert(snapIp.end(), tcpPacket.begin(), tcpPacket.end());
    Bytes vlan{0x00, 0x05, 0x08, 0x00};  // tag, then the IPv4 type
    vlan.insert(vlan.end(), tcpPacket.begin(), tcpPacket.end());
    const Bytes icmp = ipv4(1, ip(1, 2, 3, 4), ip(5, 6, 7, 8), Bytes(8, 0));
    Bytes arp(28, 0);
    put32(arp, 14, ip(9, 9, 9, 1));
    put32(arp, 24, ip(9, 9, 9, 2));
    return {
        {"tcp", 0, ethernet(0x0800, tcpPacket), 14, {}},
        {"tcp_ieee8023_typed", 1, ethernet(0x0800, tcpPacket), 14, {}},
        {"udp", 0, ethernet(0x0800, udpPacket), 14, {}},
        {"icmp", 0, ethernet(0x0800, icmp), 14, {}},
        {"ip_options", 0, ethernet(0x0800, options), 14, {}},
        {"ip_header_length_0", 0, ethernet(0x0800, noHeaderLength), 14, {}},
        {"later_fragment", 0, ethernet(0x0800, later), 14, {}},
        {"first_fragment", 0, ethernet(0x0800, first), 14, {}},
        {"tcp_ports_without_flags", 0, ethernet(0x0800, shortTcp), 14, {}},
        {"udp_source_port_only", 0, ethernet(0x0800, shortUdp), 14, {}},
        {"ip_source_address_only", 0, ethernet(0x0800, shortIp), 14, {}},
        {"ip_header_split", 0, ethernet(0x0800, tcpPacket), 14, {10}},
        {"tcp_header_split", 0, ethernet(0x0800, tcpPacket), 14, {30}},
        {"ports_split", 0, ethernet(0x0800, udpPacket), 14, {22}},
        {"every_byte_apart", 0, ethernet(0x0800, udpPacket),
         14, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
        {"no_data", 0, ethernet(0x0800, {}), 14, {}},
        {"snap_in_data", 1, ethernet(100, snapIp), 14, {}},
        {"snap_in_header", 1, ethernet(100, snapIp), 22, {}},
        {"vlan_header_apart", 0, ethernet(0x8100, vlan), 14, {}},
        {"vlan_in_header", 0, ethernet(0x8100, vlan), 18, {}},
        {"header_of_12_bytes", 0, ethernet(0x0800, tcpPacket), 12, {}},
        {"header_of_13_bytes", 0, ethernet(0x0800, tcpPacket), 13, {}},
        {"arp", 0, ethernet(0x0806, arp), 14, {}},
        {"token_ring", 2, tokenRing(udpPacket), 22, {}},
        {"fddi", 3, fddi(udpPacket), 21, {}},
        {"unknown_medium", 4, ethernet(0x0800, tcpPacket), 14, {}},
    };
}

class PathTable : public MatchTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTable, FastAndGeneralKeysAgree)
{
    const PathCase& c = GetParam();
    const ULONG typePositions[] = {12, 12, 20, 11, 0};
    auto extract = [&](FramePacket& packet, bool general) {
        PacketKey key;
        std::memset(&key, 0xA5, sizeof key);
        if (general) {
            FiltExtractKeyGeneral(c.kind, typePositions[c.kind], packet.header, packet.packet, &key);
        } else {
            FiltExtractKeyOfKind(c.kind, typePositions[c.kind], packet.header, packet.packet, &key);
        }
        return key;
    };
    FramePacket p(c.frame, c.headerLength, c.cuts);
    const PacketKey fast = extract(p, false), general = extract(p, true);
    EXPECT_EQ(std::memcmp(&fast, &general, sizeof fast), 0)
        << std::hex << "fields " << fast.fieldFlags << " / " << general.fieldFlags;
    if (!c.cuts.empty()) {  // however the data is cut, the key is the frame's
        FramePacket whole(c.frame, c.headerLength);
        const PacketKey reference = extract(whole, false);
        EXPECT_EQ(std::memcmp(&fast, &reference, sizeof fast), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, PathTable, ::testing::ValuesIn(pathCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A packet whose length ends before its first buffer does: the bytes past
// its end are not the packet's, on either path.
TEST_F(MatchTest, FastAndGeneralKeysStopAtThePacketsLength)
{
    FramePacket p(tcpFrame(1025, 80), 14);
    UINT* total = reinterpret_cast<UINT*>(reinterpret_cast<UCHAR*>(p.packet) + DrvPacketLengthOffset);
    const UINT whole = *total;
    const ULONG network = TermMedium | TermSourceMac | TermDestinationMac | TermFrameType;
    const struct {
        UINT length;
        ULONG fields;
    } cuts[] = {{33, TermHeaderFields}, {23, TermHeaderFields & ~TermDestinationPort}, {19, network | TermSourceAddress}};
    for (const auto& [length, fields] : cuts) {
        SCOPED_TRACE(length);
        *total = length;
        PacketKey fast, general;
        std::memset(&fast, 0xA5, sizeof fast);
        std::memset(&general, 0xA5, sizeof general);
        FiltExtractKeyOfKind(0, 12, p.header, p.packet, &fast);
        FiltExtractKeyGeneral(0, 12, p.header, p.packet, &general);
        EXPECT_EQ(std::memcmp(&fast, &general, sizeof fast), 0);
        EXPECT_EQ(fast.fieldFlags, fields);
        EXPECT_FALSE(KeyHasByteValue(&fast));  // the flags byte is the 34th
    }
    *total = whole;
}

// IPv4 fragments: only the first (offset 0) has the transport header; a
// later one carries payload there, which must not be read as ports, flags or
// a transport-relative content position.
struct FragmentCase {
    const char* name;
    unsigned flagsAndOffset;  // IP bytes 6-7: DF 0x4000, MF 0x2000, offset in 8-byte units
    bool hasTransport;
};

class FragmentTable : public MatchTest, public ::testing::WithParamInterface<FragmentCase> {};

TEST_P(FragmentTable, OnlyTheFirstFragmentHasPorts)
{
    const FragmentCase& c = GetParam();
    for (unsigned protocol : {6u, 17u}) {
        SCOPED_TRACE(protocol);
        Bytes packet = ipv4(protocol, ip(1, 2, 3, 4), ip(5, 6, 7, 8),
                            protocol == 6 ? tcp(1025, 80, 0x12, text("payload")) : udp(1025, 80, text("payload")));
        put16(packet, 6, c.flagsAndOffset);
        FramePacket p(ethernet(0x0800, packet), 14);
        const PacketKey key = keyOf(p);
        const ULONG ports = TermSourcePort | TermDestinationPort;
        EXPECT_EQ(key.fieldFlags & ports, c.hasTransport ? ports : 0u);
        EXPECT_EQ(key.fieldFlags & TermProtocol, TermProtocol);  // the network fields stay
        EXPECT_EQ(key.destinationAddress, ip(5, 6, 7, 8));
        EXPECT_EQ(KeyHasByteValue(&key) != FALSE, c.hasTransport && protocol == 6);
        EXPECT_EQ(KeyIsLaterFragment(&key) != FALSE, !c.hasTransport);

        const Node port = destinationPort(80);
        EXPECT_EQ(matches(DescriptionSimple, {port}, p), c.hasTransport);
        EXPECT_EQ(matches(DescriptionExtended, {port}, p), c.hasTransport);
        // The destination port's bytes, counted from the transport header.
        EXPECT_EQ(matches(DescriptionSimple, {content({0x00, 0x50}, 2, 0, TermBaseTransport)}, p), c.hasTransport);
        // Counted from the start of the frame they are still there.
        EXPECT_TRUE(matches(DescriptionSimple, {content({0x00, 0x50}, 14 + 22, 0, 0)}, p));
        if (protocol == 6) {
            EXPECT_EQ(matches(DescriptionSimple, {content(text("payload"), 0, 0, TermBasePayload)}, p),
                      c.hasTransport);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fragments, FragmentTable,
                         ::testing::Values(FragmentCase{"unfragmented", 0x0000, true},
                                           FragmentCase{"dont_fragment", 0x4000, true},
                                           FragmentCase{"first_fragment", 0x2000, true},
                                           FragmentCase{"later_fragment", 0x2000 | 185, false},
                                           FragmentCase{"last_fragment", 1, false},
                                           FragmentCase{"high_offset_bits", 0x1F00, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatchTest, TokenRingAndFddiAddressesFollowTheirControlBytes)
{
    const Bytes data = ipv4(17, ip(1, 2, 3, 4), ip(5, 6, 7, 8), udp(53, 4000));
    {
        FramePacket p(tokenRing(data), 22);
        PacketKey key;
        FiltExtractKeyOfKind(2, 20, p.header, p.packet, &key);
        EXPECT_EQ(key.destinationMac[0], 0x30);
        EXPECT_EQ(key.sourceMac[0], 0x40);
    }
    {
        // FDDI: frame control first, then destination and source.
        FramePacket p(fddi(data), 21);
        PacketKey key;
        FiltExtractKeyOfKind(3, 11, p.header, p.packet, &key);
        EXPECT_EQ(key.destinationMac[0], 0x30);
        EXPECT_EQ(key.destinationMac[5], 0x35);
        EXPECT_EQ(key.sourceMac[0], 0x40);
    }
}

// ---- Expressions -----------------------------------------------------------

TEST_F(MatchTest, OrMatchesEitherTermAndNotInverts)
{
    FramePacket from80(tcpFrame(80, 5000), 14);
    FramePacket from81(tcpFrame(81, 5000), 14);
    FramePacket from82(tcpFrame(82, 5000), 14);
    const std::vector<Node> either{sourcePort(80), sourcePort(81), op(OpOr)};
    EXPECT_TRUE(matches(DescriptionSimple, either, from80));
    EXPECT_TRUE(matches(DescriptionSimple, either, from81));
    EXPECT_FALSE(matches(DescriptionSimple, either, from82));
    const std::vector<Node> notA{sourcePort(80), op(OpNot)};
    EXPECT_FALSE(matches(DescriptionSimple, notA, from80));
    EXPECT_TRUE(matches(DescriptionSimple, notA, from81));
    const std::vector<Node> both{sourcePort(80), protocol(6), op(OpAnd)};
    EXPECT_TRUE(matches(DescriptionExtended, both, from80));
    EXPECT_FALSE(matches(DescriptionExtended, both, from81));
}

TEST_F(MatchTest, MalformedExpressionsMatchNothing)
{
    FramePacket p(tcpFrame(80, 5000), 14);
    std::vector<Node> twoHundred(200, sourcePort(80));
    std::vector<Node> full = twoHundred;
    for (int i = 0; i < 199; i++) full.push_back(op(OpAnd));
    std::vector<Node> tooMany(201, sourcePort(80));
    // Well formed but one value too deep: the 201st push is refused.
    std::vector<Node> tooDeep = tooMany;
    for (int i = 0; i < 200; i++) tooDeep.push_back(op(OpAnd));
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        StatusCode status;
    } cases[] = {
        {"empty", {}, StatusBadExpression},
        {"operator without values", {op(OpOr)}, StatusBadExpression},
        {"or with one value", {sourcePort(80), op(OpOr)}, StatusBadExpression},
        {"not without a value", {op(OpNot)}, StatusBadExpression},
        {"two values left", {sourcePort(80), sourcePort(80)}, StatusBadExpression},
        {"200 values fit the stack", full, StatusSuccess},
        {"201 values do not", tooMany, StatusBadExpression},
        {"201 values do not, even combined", tooDeep, StatusBadExpression},
    };
    for (auto& c : cases) {
        for (ULONG kind : {DescriptionSimple, DescriptionExtended}) {
            BOOLEAN result = TRUE;
            EXPECT_EQ(evaluate(kind, c.nodes, p, &result), c.status) << c.name;
            EXPECT_EQ(result, c.status == StatusSuccess) << c.name;
        }
    }
    // Through FiltEvaluate a malformed filter simply does not match.
    FilterContext context{};
    context.tag = TagFilterContext;
    context.type = FilterTypePlugin;
    context.description = makeDescription(DescriptionSimple, {}, nullptr);
    PacketKey key = keyOf(p);
    EXPECT_FALSE(FiltEvaluate(&context, &key, p.packet, p.header));
    // Fewer nodes than termCount.
    context.description->termCount = 1;
    EXPECT_FALSE(FiltEvaluate(&context, &key, p.packet, p.header));
    DrvFreePluginMemory(context.description, DrvContext->systemHandle);
}

TEST_F(MatchTest, BaseFilterResultComesFirst)
{
    FramePacket from80(tcpFrame(80, 5000), 14);
    FramePacket from81(tcpFrame(81, 5000), 14);
    FilterContext base{};
    base.tag = TagFilterContext;
    base.type = FilterTypePlugin;
    base.description = makeDescription(DescriptionSimple, {sourcePort(80)});
    BOOLEAN result = FALSE;
    EXPECT_EQ(evaluate(DescriptionSimple, {protocol(6), op(OpAnd)}, from80, &result, PktDirectionSend, &base),
              StatusSuccess);
    EXPECT_TRUE(result);
    EXPECT_EQ(evaluate(DescriptionSimple, {protocol(6), op(OpAnd)}, from81, &result, PktDirectionSend, &base),
              StatusSuccess);
    EXPECT_FALSE(result);
    // A base alone with a term and no operator leaves two values.
    EXPECT_EQ(evaluate(DescriptionSimple, {protocol(6)}, from80, &result, PktDirectionSend, &base),
              StatusBadExpression);
    // A base that is not a filter record.
    base.tag = 0;
    EXPECT_EQ(evaluate(DescriptionSimple, {protocol(6), op(OpAnd)}, from80, &result, PktDirectionSend, &base),
              StatusBadExpression);
    // A base that is its own base never ends by itself.
    base.tag = TagFilterContext;
    base.description->baseFilter = &base;
    base.description->termCount = 1;
    EXPECT_EQ(evaluate(DescriptionSimple, {protocol(6), op(OpAnd)}, from80, &result, PktDirectionSend, &base),
              StatusBadExpression);
    DrvFreePluginMemory(base.description, DrvContext->systemHandle);
}

// ---- Simple and extended terms ----------------------------------------------

TEST_F(MatchTest, SimplePortTermsOnPacketsWithoutPortsDoNotMatch)
{
    FramePacket icmp(ethernet(0x0800, ipv4(1, ip(1, 1, 1, 1), ip(2, 2, 2, 2), Bytes(8, 0))), 14);
    EXPECT_FALSE(matches(DescriptionSimple, {destinationPort(0)}, icmp));
    EXPECT_TRUE(matches(DescriptionSimple, {negated(destinationPort(0))}, icmp));
    EXPECT_FALSE(matches(DescriptionSimple, {sourcePort(80)}, icmp));
    EXPECT_TRUE(matches(DescriptionSimple, {negated(sourcePort(80))}, icmp));
    EXPECT_TRUE(matches(DescriptionSimple, {protocol(1)}, icmp));
}

// The simple family passes over masks, the byte value, either-direction
// and the direction binding: a term of header fields with any of them is
// compared field by field for equality, in every direction. A bit of the
// content test makes it a content term, which without content matches
// nothing.
TEST_F(MatchTest, SimpleTermsIgnoreMasksAndModifiers)
{
    FramePacket from80(tcpFrame(80, 5000), 14);
    FramePacket to80(tcpFrame(5000, 80), 14);
    auto modified = [](ULONG bits) {
        Node n = sourcePort(80);
        n.term.fieldFlags |= bits;
        n.term.eitherDirection = EitherPort | EitherAddress;
        n.term.sourcePortMask = 0xFFFF;  // the stored value is the reduced one, compared exactly
        n.term.byteValue = 0x02;
        n.term.byteMask = 0x02;
        n.term.direction = DirectionReceive;
        n.content = text("zz");  // not in either frame
        n.term.contentLength = 2;
        return n;
    };
    const struct {
        const char* name;
        ULONG bits;
        bool from80, to80;
    } cases[] = {
        {"plain", 0, true, false},
        {"either-direction", TermEitherDirection, true, false},
        {"masked", TermSourcePortMasked, true, false},
        {"byte value", TermByteValue | TermByteMasked, true, false},
        {"direction-bound", TermDirectionBound, true, false},
        {"all modifiers", TermSimpleModifiers, true, false},
        {"a content base", TermBaseMacEnd, false, false},
        {"content", TermContentFixed, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(DescriptionSimple, {modified(c.bits)}, from80, PktDirectionSend), c.from80) << c.name;
        EXPECT_EQ(matches(DescriptionSimple, {modified(c.bits)}, to80, PktDirectionSend), c.to80) << c.name;
    }
    // The extended family consults them: either-direction finds 80 as the
    // destination port.
    EXPECT_TRUE(matches(DescriptionExtended, {modified(TermEitherDirection)}, to80));
    // A header field the packet lacks still decides by content: no match.
    FramePacket icmp(ethernet(0x0800, ipv4(1, ip(1, 1, 1, 1), ip(2, 2, 2, 2), Bytes(8, 0))), 14);
    EXPECT_FALSE(matches(DescriptionSimple, {modified(TermEitherDirection)}, icmp));
}

TEST_F(MatchTest, ExtendedEitherDirectionPortMatchesBothWays)
{
    FramePacket from80(tcpFrame(80, 5000), 14);
    FramePacket to80(tcpFrame(5000, 80), 14);
    FramePacket neither(tcpFrame(5000, 81), 14);
    EXPECT_TRUE(matches(DescriptionExtended, {eitherPort(80)}, from80));
    EXPECT_TRUE(matches(DescriptionExtended, {eitherPort(80)}, to80));
    EXPECT_FALSE(matches(DescriptionExtended, {eitherPort(80)}, neither));
    EXPECT_FALSE(matches(DescriptionExtended, {eitherPort(80, 17)}, to80));  // not UDP
    // Without the either-direction bit only the source port counts.
    Node plain = eitherPort(80);
    plain.term.eitherDirection = EitherAddress;
    EXPECT_FALSE(matches(DescriptionExtended, {plain}, to80));
    // The direction modifier: send only.
    Node sendOnly = eitherPort(80);
    sendOnly.term.fieldFlags |= TermDirectionBound;
    sendOnly.term.direction = DirectionSend;
    EXPECT_TRUE(matches(DescriptionExtended, {sendOnly}, to80, PktDirectionSend));
    EXPECT_FALSE(matches(DescriptionExtended, {sendOnly}, to80, PktDirectionReceive));
}

// Either-direction on addresses takes its own bit: with only the ports'
// bit a source-address term (exact or under its mask) tests the source
// address alone; with the addresses' bit the destination counts too.
TEST_F(MatchTest, ExtendedEitherDirectionAddressNeedsItsBit)
{
    FramePacket to2(tcpFrame(1025, 80), 14);  // 10.0.0.1 -> 10.0.0.2
    auto host = [](ULONG address, ULONG either, bool masked) {
        Node n;
        n.term.opcode = OpTerm;
        n.term.fieldFlags = (masked ? TermSourceAddressMasked : TermSourceAddress) | TermEitherDirection;
        n.term.sourceAddress = address;
        n.term.sourceAddressMask = ip(255, 255, 255, 255);
        n.term.eitherDirection = static_cast<UCHAR>(either);
        return n;
    };
    for (bool masked : {false, true}) {
        EXPECT_TRUE(matches(DescriptionExtended, {host(ip(10, 0, 0, 2), EitherAddress, masked)}, to2)) << masked;
        EXPECT_FALSE(matches(DescriptionExtended, {host(ip(10, 0, 0, 2), EitherPort, masked)}, to2)) << masked;
        EXPECT_FALSE(matches(DescriptionExtended, {host(ip(10, 0, 0, 2), 0, masked)}, to2)) << masked;
        EXPECT_TRUE(matches(DescriptionExtended, {host(ip(10, 0, 0, 1), EitherPort, masked)}, to2)) << masked;
    }
}

// Either-direction accepts the other field only when the packet has it: a
// key cut short after the source port (address) has no destination to
// match, not a destination of 0.
TEST_F(MatchTest, EitherDirectionNeverMatchesAnAbsentField)
{
    // The absent fields of the key hold 0, the value the terms ask for.
    auto matchesTerm = [&](const Node& node, FramePacket& p) {
        PacketKey key{};
        FiltExtractKey(p.header, p.packet, &binding_, &key);
        return FiltMatchExtendedTerm(&node.term, &key, p.packet, p.header) != FALSE;
    };
    Bytes portOnly = ipv4(17, ip(1, 2, 3, 4), ip(5, 6, 7, 8), udp(1025, 80));
    portOnly.resize(22);
    FramePacket sourcePortOnly(ethernet(0x0800, portOnly), 14);
    ASSERT_EQ(keyOf(sourcePortOnly).fieldFlags & (TermSourcePort | TermDestinationPort), TermSourcePort);
    EXPECT_TRUE(matchesTerm(eitherPort(1025, 17), sourcePortOnly));
    EXPECT_FALSE(matchesTerm(eitherPort(0, 17), sourcePortOnly));

    Bytes addressOnly = ipv4(17, ip(1, 2, 3, 4), 0, udp(1025, 80));
    addressOnly.resize(16);
    FramePacket sourceAddressOnly(ethernet(0x0800, addressOnly), 14);
    ASSERT_EQ(keyOf(sourceAddressOnly).fieldFlags & (TermSourceAddress | TermDestinationAddress), TermSourceAddress);
    Node address;
    address.term.opcode = OpTerm;
    address.term.fieldFlags = TermSourceAddress | TermEitherDirection;
    address.term.eitherDirection = EitherAddress;
    address.term.sourceAddress = ip(1, 2, 3, 4);
    EXPECT_TRUE(matchesTerm(address, sourceAddressOnly));
    address.term.sourceAddress = 0;
    EXPECT_FALSE(matchesTerm(address, sourceAddressOnly));
}

// The packet's data faults where the IPv4 header would be: the key ends at
// the frame type, as when the bytes are missing, content there matches
// nothing, and once the data can be read again the key is whole.
TEST_F(MatchTest, DataThatFaultsEndsTheKeyAtTheFrameType)
{
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<UCHAR*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    const Bytes frame = tcpFrame(1025, 80);
    UCHAR* data = pages + page;
    std::memcpy(data, frame.data() + 14, frame.size() - 14);
    auto p = std::make_unique<FramePacket>(Bytes(frame.begin(), frame.begin() + 14), 14);
    PNDIS_BUFFER buffer = nullptr;
    PluginRegistration* system = ApiSystemOwner();
    ASSERT_EQ(ApiAllocateBuffer(system, static_cast<ULONG>(frame.size() - 14), data, &buffer, ApiModeDescribe),
              StatusSuccess);
    ApiChainBufferAtBack(system, p->packet, buffer);
    EXPECT_EQ(keyOf(*p).fieldFlags, TermHeaderFields);
    ASSERT_EQ(mprotect(data, page, PROT_NONE), 0);
    const PacketKey key = keyOf(*p);
    EXPECT_EQ(key.fieldFlags, TermMedium | TermSourceMac | TermDestinationMac | TermFrameType);
    EXPECT_EQ(key.frameType, wire16(0x0800));
    // Content there does not match, before or behind the MAC header's end.
    EXPECT_FALSE(matches(DescriptionSimple, {content({0x45}, 0, 0, TermBaseMacEnd)}, *p));
    EXPECT_FALSE(matches(DescriptionSimple, {content({0x45}, 0, 40, TermBaseMacEnd)}, *p));
    EXPECT_FALSE(matches(DescriptionSimple, {content({0x08, 0x00, 0x45}, 12)}, *p));
    EXPECT_TRUE(matches(DescriptionSimple, {content({0x08, 0x00}, 12)}, *p));
    ASSERT_EQ(mprotect(data, page, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(keyOf(*p).fieldFlags, TermHeaderFields);
    p.reset();
    munmap(pages, 2 * page);
}

TEST_F(MatchTest, ExtendedMaskedFieldsAndByteValue)
{
    FramePacket syn(tcpFrame(1025, 80, 0x02), 14);
    FramePacket ack(tcpFrame(1025, 80, 0x10), 14);
    Node net;
    net.term.opcode = OpTerm;
    net.term.fieldFlags = TermSourceAddressMasked;
    net.term.sourceAddressMask = ip(255, 255, 255, 0);
    net.term.sourceAddress = ip(10, 0, 0, 0);
    EXPECT_TRUE(matches(DescriptionExtended, {net}, syn));
    net.term.sourceAddress = ip(10, 0, 1, 0);
    EXPECT_FALSE(matches(DescriptionExtended, {net}, syn));

    Node flags;
    flags.term.opcode = OpTerm;
    flags.term.fieldFlags = TermByteMasked;
    flags.term.byteMask = 0x02;
    flags.term.byteValue = 0x02;
    EXPECT_TRUE(matches(DescriptionExtended, {flags}, syn));
    EXPECT_FALSE(matches(DescriptionExtended, {flags}, ack));
    Node exact;
    exact.term.opcode = OpTerm;
    exact.term.fieldFlags = TermByteValue;
    exact.term.byteValue = 0x10;
    EXPECT_TRUE(matches(DescriptionExtended, {exact}, ack));

    // A masked source address in either direction: the destination counts too.
    Node eitherNet = net;  // syn goes from 10.0.0.1 to 10.0.0.2
    eitherNet.term.sourceAddress = ip(10, 0, 0, 2);
    eitherNet.term.sourceAddressMask = ip(255, 255, 255, 254);
    EXPECT_FALSE(matches(DescriptionExtended, {eitherNet}, syn));  // the source is 10.0.0.0 under the mask
    eitherNet.term.fieldFlags |= TermEitherDirection;
    eitherNet.term.eitherDirection = EitherAddress;
    EXPECT_TRUE(matches(DescriptionExtended, {eitherNet}, syn));  // the destination is 10.0.0.2 under it
    eitherNet.term.sourceAddress = ip(10, 0, 1, 2);
    EXPECT_FALSE(matches(DescriptionExtended, {eitherNet}, syn));

    // A field the packet lacks never matches, not even a mask of zero.
    FramePacket icmp(ethernet(0x0800, ipv4(1, ip(1, 1, 1, 1), ip(2, 2, 2, 2), Bytes(8, 0))), 14);
    Node anyPort;
    anyPort.term.opcode = OpTerm;
    anyPort.term.fieldFlags = TermDestinationPortMasked;
    EXPECT_TRUE(matches(DescriptionExtended, {anyPort}, syn));
    EXPECT_FALSE(matches(DescriptionExtended, {anyPort}, icmp));
    Node anyByte = flags;
    anyByte.term.byteMask = 0;
    anyByte.term.byteValue = 0;
    EXPECT_FALSE(matches(DescriptionExtended, {anyByte}, icmp));
}

// ---- Content ---------------------------------------------------------------

TEST_F(MatchTest, FixedContentAtItsBoundaries)
{
    const Bytes payload = text("GET /index.html");
    const Bytes frame = tcpFrame(1025, 80, 0x18, payload);  // payload at frame position 54
    const ULONG end = static_cast<ULONG>(frame.size());
    FramePacket whole(frame, 14);
    FramePacket split(frame, 14, {3, 41, 42});  // data in four separate pieces
    for (FramePacket* p : {&whole, &split}) {
        EXPECT_TRUE(matches(DescriptionSimple, {content(text("GET"), 54)}, *p));
        EXPECT_FALSE(matches(DescriptionSimple, {content(text("GET"), 55)}, *p));
        EXPECT_TRUE(matches(DescriptionSimple, {content(text("html"), end - 4)}, *p));   // last byte of the frame
        EXPECT_FALSE(matches(DescriptionSimple, {content(text("html"), end - 3)}, *p));  // one past it
        EXPECT_TRUE(matches(DescriptionSimple, {content({0x10, 0x11}, 0)}, *p));         // in the MAC header
        EXPECT_TRUE(matches(DescriptionSimple, {content({0x08, 0x00, 0x45}, 12)}, *p));  // across header and data
        EXPECT_TRUE(matches(DescriptionSimple, {content(text("GET"), 0, 0, TermBasePayload)}, *p));
        EXPECT_TRUE(matches(DescriptionSimple, {content({0x04, 0x01}, 0, 0, TermBaseTransport)}, *p));
        EXPECT_TRUE(matches(DescriptionSimple, {content({0x45}, 0, 0, TermBaseMacEnd)}, *p));
        EXPECT_FALSE(matches(DescriptionSimple, {content(text("GET"), 0xFFFFFFF0u)}, *p));  // no wrap-round
    }
}

TEST_F(MatchTest, WindowContentAtItsBoundaries)
{
    const Bytes payload = text("xxGETx");
    const Bytes frame = tcpFrame(1025, 80, 0x18, payload);  // "GET" starts at payload position 2
    FramePacket p(frame, 14, {30});
    auto window = [&](ULONG offset, ULONG end) {
        return matches(DescriptionSimple, {content(text("GET"), offset, end, TermBasePayload)}, p);
    };
    EXPECT_TRUE(window(0, 3));   // starts 0, 1, 2
    EXPECT_FALSE(window(0, 2));  // starts 0, 1
    EXPECT_TRUE(window(2, 3));
    EXPECT_FALSE(window(3, 4));  // the content begins before the window
    EXPECT_FALSE(window(2, 2));  // an empty window never matches
    // The window may end where the last start still leaves room for the
    // content inside the frame, and no further.
    EXPECT_TRUE(matches(DescriptionSimple, {content(text("ETx"), 0, 4, TermBasePayload)}, p));
    EXPECT_FALSE(matches(DescriptionSimple, {content(text("ETx"), 0, 5, TermBasePayload)}, p));
    // No packet (as for connection notifications): no match.
    Node n = content(text("GET"), 0, 3, TermBasePayload);
    PacketKey key = keyOf(p);
    n.term.content = n.content.data();
    EXPECT_FALSE(FiltMatchContent(&n.term, &key, nullptr, nullptr));
}

TEST_F(MatchTest, ContentBeyondOneSliceIsComparedInFull)
{
    Bytes payload(600);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<UCHAR>(i * 7 + 3);
    const Bytes frame = tcpFrame(1025, 80, 0x18, payload);
    FramePacket p(frame, 14, {100, 333, 334, 500});
    const Bytes sought(payload.begin() + 50, payload.begin() + 350);  // 300 bytes
    EXPECT_TRUE(matches(DescriptionSimple, {content(sought, 50, 0, TermBasePayload)}, p));
    EXPECT_FALSE(matches(DescriptionSimple, {content(sought, 51, 0, TermBasePayload)}, p));
    EXPECT_TRUE(matches(DescriptionSimple, {content(sought, 0, 100, TermBasePayload)}, p));
    EXPECT_FALSE(matches(DescriptionSimple, {content(sought, 0, 50, TermBasePayload)}, p));
    // A window wider than one slice whose only match is its last start.
    const Bytes tail(payload.begin() + 99, payload.begin() + 249);  // 150 bytes from position 99
    EXPECT_TRUE(matches(DescriptionSimple, {content(tail, 0, 100, TermBasePayload)}, p));
    EXPECT_FALSE(matches(DescriptionSimple, {content(tail, 0, 99, TermBasePayload)}, p));
    Bytes changed = sought;
    changed[260] ^= 0xFF;  // a difference past the first 200 bytes is seen
    EXPECT_FALSE(matches(DescriptionSimple, {content(changed, 50, 0, TermBasePayload)}, p));
    EXPECT_FALSE(matches(DescriptionSimple, {content(changed, 0, 100, TermBasePayload)}, p));
}

TEST_F(MatchTest, ContentBaseThePacketLacksDoesNotMatch)
{
    // UDP has no payload base here; a non-IPv4 frame has no transport base.
    FramePacket dns(ethernet(0x0800, ipv4(17, ip(1, 1, 1, 1), ip(2, 2, 2, 2), udp(53, 4000, text("abc")))), 14);
    EXPECT_FALSE(matches(DescriptionSimple, {content({0x00}, 0, 0, TermBasePayload)}, dns));
    EXPECT_TRUE(matches(DescriptionSimple, {content({0x00, 0x35}, 0, 0, TermBaseTransport)}, dns));
    FramePacket arp(ethernet(0x0806, Bytes(28, 0)), 14);
    EXPECT_FALSE(matches(DescriptionSimple, {content({0x00}, 0, 0, TermBaseTransport)}, arp));
    EXPECT_TRUE(matches(DescriptionSimple, {content({0x00}, 0, 0, TermBaseMacEnd)}, arp));
    // Extended: header fields and content both must match.
    Node both = content(text("abc"), 8, 0, TermBaseTransport);
    both.term.fieldFlags |= TermProtocol;
    both.term.protocol = 17;
    EXPECT_TRUE(matches(DescriptionExtended, {both}, dns));
    both.term.protocol = 6;
    EXPECT_FALSE(matches(DescriptionExtended, {both}, dns));
}

}  // namespace
