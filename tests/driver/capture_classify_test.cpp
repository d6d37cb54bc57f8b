// The real frames of the sample captures classified against a table of
// named filters: the indexed classification and a plain evaluation of every
// filter on the chain must collect the same attachments for every frame, in
// both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "classify_fixture.h"

#ifndef VOK_CAPTURES_DIR
// The fallback is a relative path, so it depends on the working directory; a build can define the
// macro to override it.
#define VOK_CAPTURES_DIR "tests/data/captures"
#endif

namespace {

using namespace vok_test;

// The frames of a classic pcap file with Ethernet link type; empty when the
// file is missing or not such a file.
std::vector<Bytes> readCapture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> frames;
    // The file header takes 24 bytes. A file that could not be opened reads as empty and leaves
    // here too.
    if (file.size() < 24) return frames;
    // Reads four bytes in host order and swaps them if asked. It does no bounds check, so callers
    // make sure that at + 4 lies within the file.
    auto word = [&](size_t at, bool swap) {
        ULONG v;
        std::memcpy(&v, &file[at], 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    const ULONG magic = word(0, false);
    bool swap;
    // The magic tells the byte order of the writer. Each order has two values, for microsecond and
    // nanosecond timestamps; the timestamps are not read, so both are handled alike.
    if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
        swap = false;
    } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
        swap = true;
    } else {
        return frames;
    }
    if (word(20, swap) != 1) return frames;  // DLT_EN10MB
    for (size_t at = 24; at + 16 <= file.size();) {
        // Each record has a 16-byte header with the captured length at offset 8, so the first
        // length lies at 32 and its frame starts at 40. The captured length can be less than the
        // frame had on the wire.
        const ULONG included = word(at + 8, swap);
        at += 16;
        // A record cut off by the end of the file is dropped; the frames before it are kept.
        if (at + included > file.size()) break;
        frames.emplace_back(file.begin() + at, file.begin() + at + included);
        at += included;
    }
    return frames;
}

Node exactByte(UCHAR value)
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = TermByteValue;
    n.term.byteValue = value;
    return n;
}
Node maskedByte(UCHAR value, UCHAR mask)
{
    Node n = exactByte(value);
    // Assigns rather than adds, so the exact-value flag set by exactByte does not stay on the
    // term.
    n.term.fieldFlags = TermByteMasked;
    n.term.byteMask = mask;
    return n;
}
Node address(ULONG flags, ULONG value, ULONG mask = 0, UCHAR either = 0)
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = flags;
    // A mask of 0 means none was given, and the address is then kept whole instead of being
    // cleared.
    if (flags & (TermSourceAddress | TermSourceAddressMasked)) n.term.sourceAddress = value & (mask ? mask : ~0u);
    if (flags & (TermDestinationAddress | TermDestinationAddressMasked)) n.term.destinationAddress = value;
    n.term.sourceAddressMask = mask;
    // The either-direction flag is added to the address flag, not put in its place, so the term
    // carries both.
    if (either != 0) {
        n.term.fieldFlags |= TermEitherDirection;
        n.term.eitherDirection = either;
    }
    return n;
}
Node bound(Node n, ULONG direction)
{
    // Adds to whatever term it is given, so a direction can be laid over ports or addresses
    // already set.
    n.term.fieldFlags |= TermDirectionBound;
    n.term.direction = direction;
    return n;
}
Node withPorts(unsigned source, unsigned destination)
{
    Node n = sourcePort(source);
    // Keeps the flags set by sourcePort, so one term asks for both ports and for protocol 6, TCP.
    n.term.fieldFlags |= TermDestinationPort | TermProtocol;
    n.term.destinationPort = wire16(destination);
    n.term.protocol = 6;
    return n;
}
Node frameType(unsigned type)
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = TermFrameType;
    n.term.frameType = wire16(type);
    return n;
}
Node broadcast()
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = TermDestinationMac;
    std::memset(n.term.destinationMac, 0xFF, 6);
    return n;
}

// The nodes are in postfix order, operands before their operator: protocol 17, destination port
// 53, OpNot, OpAnd reads as UDP and not to port 53.
struct NamedFilter {
    const char* name;
    ULONG kind;
    std::vector<Node> nodes;
};

// The test pairs this table with its attached contexts by position, so one entry must give one
// context, in the same order.
std::vector<NamedFilter> namedFilters()
{
    const ULONG client = ip(145, 254, 160, 237);
    return {
        {"http from", DescriptionSimple, {sourcePort(80)}},
        {"http to", DescriptionSimple, {destinationPort(80)}},
        {"tcp port 80", DescriptionExtended, {eitherPort(80)}},
        {"udp port 53", DescriptionExtended, {eitherPort(53, 17)}},
        {"syn", DescriptionExtended, {exactByte(0x02)}},
        {"fin", DescriptionExtended, {maskedByte(0x01, 0x01)}},
        {"client either way", DescriptionExtended, {address(TermSourceAddress, client, 0, EitherAddress)}},
        {"to google", DescriptionSimple, {address(TermDestinationAddress, ip(216, 239, 59, 99))}},
        {"from the lan", DescriptionExtended,
         {address(TermSourceAddressMasked, ip(192, 168, 43, 0), ip(255, 255, 255, 0))}},
        {"lan either way", DescriptionExtended,
         {address(TermSourceAddressMasked, ip(192, 168, 43, 0), ip(255, 255, 255, 0), EitherAddress)}},
        {"not from http", DescriptionSimple, {negated(sourcePort(80))}},
        {"icmp", DescriptionSimple, {protocol(1)}},
        {"GET in payload", DescriptionSimple, {content(text("GET "), 0, 8, TermBasePayload)}},
        {"connection 3372", DescriptionExtended,
         {bound(withPorts(3372, 80), DirectionSend), bound(withPorts(80, 3372), DirectionReceive), op(OpOr)}},
        {"udp but not dns", DescriptionExtended, {protocol(17), destinationPort(53), op(OpNot), op(OpAnd)}},
        {"to 3009 received", DescriptionExtended, {bound(destinationPort(3009), DirectionReceive)}},
        {"arp", DescriptionSimple, {frameType(0x0806)}},
        {"broadcast", DescriptionSimple, {broadcast()}},
        {"dns source in transport", DescriptionSimple, {content({0x00, 0x35}, 0, 0, TermBaseTransport)}},
        {"http or dns", DescriptionSimple, {sourcePort(80), sourcePort(53), op(OpOr)}},
    };
}

// 14, or 22 for an 802.3 frame with LLC/SNAP.
ULONG ethernetHeaderLength(const Bytes& frame)
{
    // 22 is the 14-byte Ethernet header plus 8 bytes of LLC/SNAP; a shorter frame cannot hold
    // both.
    if (frame.size() < 22) return 14;
    // Bytes 12 and 13 are a length up to 1500 and a type above it: 0x0800 is 2048, so an IPv4
    // frame gets 14.
    if (((frame[12] << 8) | frame[13]) > 1500) return 14;
    // Compares the LLC bytes and a zero organization code; the two bytes after them, up to 22,
    // hold the type and may have any value.
    const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
    return std::memcmp(&frame[14], snap, 6) == 0 ? 22 : 14;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class CaptureClassifyTest : public ClassifyTest {};

TEST_F(CaptureClassifyTest, IndexedAndPlainEvaluationAgreeOnEveryFrame)
{
    std::vector<std::pair<std::string, Bytes>> frames;
    for (const char* file : {"http.pcap", "dns_icmp.pcap", "truncated_dns.pcap"}) {
        const std::string path = std::string(VOK_CAPTURES_DIR) + "/" + file;
        std::vector<Bytes> read = readCapture(path);
        for (size_t i = 0; i < read.size(); i++) frames.emplace_back(std::string(file) + "#" + std::to_string(i), read[i]);
    }
    // A missing file reads as no frames, so a wrong directory is reported here by its path instead
    // of as a row of filters without hits.
    ASSERT_FALSE(frames.empty()) << "no captures under " << VOK_CAPTURES_DIR;

    const std::vector<NamedFilter> table = namedFilters();
    std::map<ULONG, std::string> nameOfRank;
    std::vector<FilterContext*> contexts;
    for (const NamedFilter& f : table) {
        FilterContext* context = nullptr;
        FilterAttachment* a = attach(owned(f.kind, f.nodes), &context);
        ASSERT_NE(a, nullptr) << f.name;
        contexts.push_back(context);
    }
    // Ranks move as attachments are added: name them once all are there.
    for (size_t i = 0; i < contexts.size(); i++) nameOfRank[contexts[i]->attachments->rank] = table[i].name;
    // An adapter-bound filter that matches everything, never collected.
    attach(owned(DescriptionSimple, {}, "*"));
    // Most of the table is indexed, some of it is not.
    EXPECT_GT(DrvContext->sourcePortIndex->count + DrvContext->destinationPortIndex->count, 4u);
    EXPECT_GT(DrvContext->byteValueIndex->count, 0u);

    // Turns ranks into filter names for readable failures. A rank without a name prints as "[] ",
    // so collecting an attachment outside the table still makes the two strings differ.
    auto describeRanks = [&](const std::set<ULONG>& ranks) {
        std::string s;
        for (ULONG r : ranks) s += "[" + nameOfRank[r] + "] ";
        return s;
    };
    std::map<std::string, int> hits;
    for (const auto& [label, frame] : frames) {
        FramePacket p(frame, ethernetHeaderLength(frame));
        // Each frame is tried both ways whatever its real direction. A frame from port 3372 to 80
        // fits "connection 3372" only as sent, and its answer only as received.
        for (ULONG direction : {PktDirectionSend, PktDirectionReceive}) {
            std::vector<ULONG> visited = classify(p, direction);
            std::set<ULONG> indexed(visited.begin(), visited.end());
            // The set would hide an attachment collected twice, so its size is compared with the
            // list's.
            EXPECT_EQ(indexed.size(), visited.size()) << label;

            std::set<ULONG> plain;
            PacketKey key = keyOf(p);
            // Must be the direction just given to classify, or the direction-bound filters would
            // be judged on different input.
            key.direction = direction;
            RecursiveLock* chain = &DrvContext->filterChainList->lock;
            // Held over both the evaluation and the walk along each filter's attachments, and
            // released before the results are compared.
            WinLockAcquire(chain);
            for (FilterContext* c : contexts) {
                // Evaluates every filter of the table with no index involved, which makes this the
                // reference result. The adapter-bound filter is not in contexts and so is not
                // expected.
                if (FiltEvaluate(c, &key, p.packet, p.header)) {
                    for (FilterAttachment* a = c->attachments; a != nullptr; a = a->next) plain.insert(a->rank);
                }
            }
            WinLockRelease(chain);
            EXPECT_EQ(describeRanks(indexed), describeRanks(plain)) << label << " direction " << direction;
            // Counts per direction, so a filter that ignores direction counts a matching frame
            // twice.
            for (ULONG r : plain) hits[nameOfRank[r]]++;
            // The same packet is classified again for the other direction, and visits left on it
            // would mix the two results.
            p.clearVisits();
        }
    }
    // The table is not vacuous: these select real frames of the captures.
    for (const char* name : {"http from", "http to", "tcp port 80", "udp port 53", "syn", "fin", "client either way",
                             "to google", "from the lan", "lan either way", "not from http", "icmp",
                             "GET in payload", "connection 3372", "to 3009 received", "dns source in transport",
                             "http or dns"}) {
        // A name that is not in the table reads as 0 and fails, so a misspelling cannot pass.
        // "arp", "broadcast" and "udp but not dns" are not in the list and may go without a hit.
        EXPECT_GT(hits[name], 0) << name;
    }
}

}  // namespace
