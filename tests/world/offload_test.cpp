// Merged trains cut back into the frames the wire carries: crafted TCP and
// UDP trains over IPv4 and IPv6, each segment checked field by field and its
// checksums by a plain checksum of the test's own; trains that cannot be cut
// are refused with a reason and nothing made.
#include <gtest/gtest.h>
#include <world/offload.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

// The shift binds tighter than the or, so bytes 12 34 give 0x1234; both bytes are widened to int
// first, so the shift loses nothing. Two bytes must be readable at p.
std::uint16_t be16(const UCHAR* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const UCHAR* p) { return std::uint32_t(be16(p)) << 16 | be16(p + 2); }
void put16(Bytes& b, std::size_t at, unsigned v)
{
    // Only the low 16 bits of v are stored and anything above is dropped without notice, so a
    // caller must keep lengths below 65536. The vector must already reach at + 1, because nothing
    // here grows it.
    b[at] = static_cast<UCHAR>(v >> 8);
    b[at + 1] = static_cast<UCHAR>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// The one's complement sum of big-endian byte pairs, folded: 0xFFFF over a
// span whose checksum is right.
unsigned plainSum(const Bytes& bytes, std::size_t from, std::size_t to, unsigned sum = 0)
{
    // Pairs are counted from `from`, and an odd last byte is the high half of a pair whose low
    // half is zero: 01 02 03 adds 0x0102 and 0x0300, giving 0x0402. The `sum` argument lets a
    // caller carry in a pseudo-header sum.
    for (std::size_t i = from; i < to; i += 2) {
        sum += unsigned(bytes[i] << 8) | (i + 1 < to ? bytes[i + 1] : 0u);
        // Folding at each step keeps the unsigned sum from overflowing on long spans. The loop
        // after it is still needed for a seed above 16 bits: 0x1FFFF folds to 0x10000, which must
        // fold again to 1.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// The description of one merged train, from which build() makes the bytes and checkSegments() the
// expectations. The tests fill it with designated initializers, which must follow the declaration
// order, so moving a field breaks them.
struct Train {
    // Written outermost first, four bytes each, between the addresses and the EtherType.
    std::vector<std::pair<unsigned, unsigned>> tags;  // TPID, tag control
    bool ipv6 = false;
    bool udp = false;
    // At most 40, since the header length field counts 4-byte words in four bits and so ends at 60
    // bytes.
    std::size_t ipOptions = 0;   // IPv4 option bytes (a multiple of 4)
    std::size_t hopByHop = 0;    // IPv6: a hop-by-hop header of this many bytes (a multiple of 8)
    std::size_t tcpOptions = 0;  // a multiple of 4
    // Together with the headers it must fit the 16-bit length fields build() writes, or put16 cuts
    // the length.
    std::size_t payload = 0;
    unsigned identification = 0x1234;
    bool dontFragment = true;
    // 4096 below the wrap. With 1400-byte segments the fourth starts at offset 4200 and so carries
    // sequence number 104.
    std::uint32_t sequence = 0xFFFFF000;  // wraps within a long train
    UCHAR tcpFlags = 0x18;                // ACK PSH
};

// A built train with offsets from the start of the frame: the IP header, the TCP or UDP header,
// and the first payload byte. For plain TCP over IPv4 they are 14, 34 and 54. They are not updated
// when a test later alters or shortens the frame.
struct Built {
    Bytes frame;
    std::size_t ip, l4, headers;
};

// The merged frame as the kernel hands it over: lengths of the whole train,
// a partial checksum left in the L4 field.
Built build(const Train& t)
{
    Built b;
    Bytes& f = b.frame;
    f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    for (auto [tpid, tci] : t.tags) f.insert(f.end(), {UCHAR(tpid >> 8), UCHAR(tpid), UCHAR(tci >> 8), UCHAR(tci)});
    f.insert(f.end(), {UCHAR(t.ipv6 ? 0x86 : 0x08), UCHAR(t.ipv6 ? 0xDD : 0x00)});
    b.ip = f.size();
    const UCHAR protocol = t.udp ? 17 : 6;
    const std::size_t l4Header = t.udp ? 8 : 20 + t.tcpOptions;
    if (t.ipv6) {
        // The added bytes are zero, so fields not set below, such as the flow label, stay zero.
        f.resize(f.size() + 40 + t.hopByHop);
        f[b.ip] = 0x60;
        f[b.ip + 6] = t.hopByHop != 0 ? 0 : protocol;
        f[b.ip + 7] = 64;
        for (int i = 0; i < 32; ++i) f[b.ip + 8 + i] = UCHAR(0x20 + i);
        if (t.hopByHop != 0) {
            f[b.ip + 40] = protocol;
            // The extension header states its length in 8-byte units beyond the first, so 16 bytes
            // are written as 1. The PadN data length leaves out the two bytes of this header and
            // the two of the option: 16 gives 12.
            f[b.ip + 41] = UCHAR(t.hopByHop / 8 - 1);
            f[b.ip + 42] = 1;  // PadN over the rest
            f[b.ip + 43] = UCHAR(t.hopByHop - 4);
        }
        // The IPv6 payload length leaves out the fixed 40-byte header but counts extension
        // headers: 16 hop-by-hop, 20 TCP and 5000 payload bytes give 5036.
        put16(f, b.ip + 4, unsigned(40 + t.hopByHop + l4Header + t.payload - 40));
    } else {
        f.resize(f.size() + 20 + t.ipOptions);
        // Version 4 in the high half, the header length in 4-byte words in the low half: 8 option
        // bytes give 28 / 4 = 7, so 0x47.
        f[b.ip] = UCHAR(0x40 | (20 + t.ipOptions) / 4);
        put16(f, b.ip + 2, unsigned(20 + t.ipOptions + l4Header + t.payload));
        put16(f, b.ip + 4, t.identification);
        f[b.ip + 6] = t.dontFragment ? 0x40 : 0;
        f[b.ip + 8] = 64;
        f[b.ip + 9] = protocol;
        // This four-byte write also covers the first half of the source address, so the address
        // must be written after it.
        put32(f, b.ip + 10, 0xDEADBEEF);  // a header checksum left stale
        put32(f, b.ip + 12, 0x0A4D0001);
        put32(f, b.ip + 16, 0x0A4D0002);
        for (std::size_t i = 0; i < t.ipOptions; ++i) f[b.ip + 20 + i] = 1;  // no-operation
    }
    b.l4 = f.size();
    f.resize(f.size() + l4Header);
    put16(f, b.l4, 40000);
    put16(f, b.l4 + 2, t.udp ? 53 : 8080);
    if (t.udp) {
        put16(f, b.l4 + 4, unsigned(8 + t.payload));
        put16(f, b.l4 + 6, 0x4321);
    } else {
        put32(f, b.l4 + 4, t.sequence);
        put32(f, b.l4 + 8, 0x01020304);
        // The data offset in 4-byte words sits in the high half of the byte: 12 option bytes give
        // 32 / 4 = 8, stored as 0x80.
        f[b.l4 + 12] = UCHAR((20 + t.tcpOptions) / 4 << 4);
        f[b.l4 + 13] = t.tcpFlags;
        put16(f, b.l4 + 14, 501);
        put16(f, b.l4 + 16, 0x4321);
        for (std::size_t i = 0; i < t.tcpOptions; ++i) f[b.l4 + 20 + i] = 1;
    }
    b.headers = f.size();
    // i * 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern, so byte 256
    // is 1 where byte 0 is 0, and a piece copied from the wrong offset shows.
    for (std::size_t i = 0; i < t.payload; ++i) f.push_back(UCHAR(i * 7 + i / 251));
    return b;
}

world::OffloadHeader offloadFor(const Train& t, unsigned gsoSize, std::uint8_t extra = 0)
{
    // UDP has one kind for both IP versions, while TCP has one for each. The header length given
    // is 12, shorter than any train's real headers, yet checkSegments() expects whole headers on
    // each segment, so the cut has to follow the lengths in the headers themselves.
    const std::uint8_t kind = t.udp ? world::kGsoUdpL4 : t.ipv6 ? world::kGsoTcpV6 : world::kGsoTcpV4;
    return {world::kOffloadNeedsChecksum, std::uint8_t(kind | extra), 12, std::uint16_t(gsoSize), 0, 0};
}

// Checks every segment of `t` cut at `gsoSize` against the train.
void checkSegments(const char* what, const Train& t, unsigned gsoSize, std::uint8_t extra = 0)
{
    SCOPED_TRACE(what);
    const Built b = build(t);
    world::Segments out;
    const std::size_t spare = 4;
    ASSERT_EQ(world::cutMergedFrame(b.frame, offloadFor(t, gsoSize, extra), spare, out), nullptr);
    // Rounded up: 4000 bytes at 1448 make 3 segments, the last of 1104, while 2896 make exactly 2.
    // A train without payload still counts as one segment.
    const std::size_t count = t.payload == 0 ? 1 : (t.payload + gsoSize - 1) / gsoSize;
    ASSERT_EQ(out.frames.size(), count);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes s(out.frames[i].begin(), out.frames[i].end());
        const std::size_t length = i + 1 < count ? gsoSize : t.payload - offset;
        ASSERT_EQ(s.size(), b.headers + length);
        // Segments lie one after another in shared storage, with `spare` bytes between the end of
        // one and the start of the next. The last has no successor to measure against.
        if (i + 1 < count) {
            EXPECT_EQ(out.frames[i + 1].data(), out.frames[i].data() + s.size() + spare) << "room after each";
        }
        // Link header and tags as they were; the payload's piece in order.
        EXPECT_TRUE(std::equal(b.frame.begin(), b.frame.begin() + long(b.ip), s.begin()));
        EXPECT_TRUE(std::equal(s.begin() + long(b.headers), s.end(), b.frame.begin() + long(b.headers + offset)));
        const UCHAR* ip = s.data() + b.ip;
        const UCHAR* l4 = s.data() + b.l4;
        unsigned pseudo;
        if (t.ipv6) {
            EXPECT_EQ(be16(ip + 4), s.size() - b.ip - 40);
            // Everything from the next-header field to the L4 header, including the addresses and
            // any extension header, must be unchanged; only the payload length before it differs.
            EXPECT_TRUE(std::equal(s.begin() + long(b.ip + 6), s.begin() + long(b.l4), b.frame.begin() + long(b.ip + 6)));
            pseudo = plainSum(s, b.ip + 8, b.ip + 40);
        } else {
            EXPECT_EQ(be16(ip + 2), s.size() - b.ip);
            // The identification goes up by one per segment modulo 65536, so 0xFFFF is followed by
            // 0 and 1. It stays 0 only when the train has both DF and identification 0; without
            // DF, 0 counts up too.
            const unsigned id = t.dontFragment && t.identification == 0 ? 0 : (t.identification + i) & 0xFFFF;
            EXPECT_EQ(be16(ip + 4), id);
            EXPECT_EQ(plainSum(s, b.ip, b.l4), 0xFFFFu) << "IPv4 header checksum";
            EXPECT_TRUE(std::equal(s.begin() + long(b.ip + 12), s.begin() + long(b.l4), b.frame.begin() + long(b.ip + 12)));
            pseudo = plainSum(s, b.ip + 12, b.ip + 20);
        }
        const unsigned l4Length = unsigned(s.size() - b.l4);
        // The seed is the pseudo-header: the addresses, the L4 protocol number and the L4 length.
        // The protocol is 6 or 17 even behind a hop-by-hop header, whose own number does not enter
        // the sum. The stored checksum is part of the span, so a right one brings the total to
        // 0xFFFF.
        EXPECT_EQ(plainSum(s, b.l4, s.size(), pseudo + (t.udp ? 17 : 6) + l4Length), 0xFFFFu) << "L4 checksum";
        if (t.udp) {
            EXPECT_EQ(be16(l4 + 4), l4Length);
        } else {
            EXPECT_EQ(be32(l4 + 4), std::uint32_t(t.sequence + offset));
            UCHAR flags = t.tcpFlags;
            // FIN and PSH (0x09) belong to the last segment only, and CWR (0x80) to the first
            // only. Flags 0xD9 over three segments become 0xD0, 0x50 and 0x59; a single segment is
            // both first and last and keeps them all.
            if (i + 1 < count) flags &= UCHAR(~0x09);
            if (i != 0) flags &= UCHAR(~0x80);
            EXPECT_EQ(l4[13], flags);
            // Options and the rest of the header as they were.
            EXPECT_TRUE(std::equal(s.begin() + long(b.l4 + 18), s.begin() + long(b.headers), b.frame.begin() + long(b.l4 + 18)));
            EXPECT_EQ(be32(l4 + 8), 0x01020304u);
        }
        offset += length;
    }
}

TEST(MergedFrames, EachSegmentIsTheFrameTheWireWouldCarry)
{
    checkSegments("TCPv4, the last segment short", {.payload = 4000}, 1448);
    checkSegments("TCPv4, whole segments only", {.payload = 2896}, 1448);
    // 3001 bytes at 1000 leave a last segment with one payload byte, so its checksum covers an odd
    // length.
    checkSegments("TCPv4 with IP and TCP options", {.ipOptions = 8, .tcpOptions = 12, .payload = 3001}, 1000);
    checkSegments("TCPv4, FIN PSH CWR ECE ACK", {.payload = 3000, .tcpFlags = 0xD9}, 1000, world::kGsoEcn);
    checkSegments("TCPv4, one segment only", {.payload = 500, .tcpFlags = 0x99}, 1448);
    checkSegments("TCPv4 of fixed identification 0", {.payload = 3000, .identification = 0}, 1000);
    checkSegments("TCPv4, identification wraps", {.payload = 3000, .identification = 0xFFFF}, 1000);
    checkSegments("TCPv4, no DF, identification 0", {.payload = 3000, .identification = 0, .dontFragment = false},
                  1000);
    // Pieces of 333, 333, 333 and 2 bytes: the payload of the second starts at an odd offset in
    // the train, so sums taken over byte pairs of the whole train would not line up with it.
    checkSegments("TCPv4, odd segment size", {.payload = 1001, .tcpFlags = 0x19}, 333);
    checkSegments("TCPv6", {.ipv6 = true, .tcpOptions = 12, .payload = 64000}, 1428);
    checkSegments("TCPv6 with hop-by-hop options", {.ipv6 = true, .hopByHop = 16, .payload = 5000}, 1400);
    checkSegments("UDP over IPv4", {.udp = true, .payload = 3333}, 1200);
    checkSegments("UDP over IPv6", {.ipv6 = true, .udp = true, .payload = 2401}, 1200);
    checkSegments("802.1Q-tagged TCPv4", {.tags = {{0x8100, 0x0064}}, .payload = 3000}, 1448);
    checkSegments("802.1ad and 802.1Q-tagged TCPv6", {.tags = {{0x88A8, 0x00C8}, {0x8100, 7}}, .ipv6 = true,
                                                     .payload = 3000}, 1448);
}

// Storage is kept: a train no larger than one before it needs no more.
TEST(MergedFrames, StorageIsReusedFromTrainToTrain)
{
    const Train t{.payload = 60000};
    const Built b = build(t);
    world::Segments out;
    ASSERT_EQ(world::cutMergedFrame(b.frame, offloadFor(t, 1448), 4, out), nullptr);
    // The addresses are taken after the large train of 42 segments and compared after the small
    // one of 3; equal addresses mean neither vector moved its storage.
    const UCHAR* bytes = out.bytes.data();
    const auto* frames = out.frames.data();
    const Built smaller = build({.payload = 3000});
    ASSERT_EQ(world::cutMergedFrame(smaller.frame, offloadFor(t, 1448), 4, out), nullptr);
    EXPECT_EQ(out.frames.size(), 3u);
    EXPECT_EQ(out.bytes.data(), bytes);
    EXPECT_EQ(out.frames.data(), frames);
}

// Trains that cannot be cut: each refused with its reason, nothing made,
// nothing read beyond the frame (the frame is copied to storage of its own
// size, which the sanitizer build watches).
TEST(MergedFrames, TrainsThatCannotBeCutAreRefused)
{
    struct Case {
        const char* what;
        Train train;
        // Applied to a sound train and its matching offload header just before the cut, so the
        // change made here is what has to cause the refusal.
        std::function<void(Built&, world::OffloadHeader&)> damage;
        const char* reason;
    };
    const Train tcp4{.payload = 3000}, tcp6{.ipv6 = true, .payload = 3000}, udp{.udp = true, .payload = 3000};
    const std::vector<Case> cases = {
        {"unknown type", tcp4, [](Built&, world::OffloadHeader& o) { o.gsoType = 0x22; }, "an unknown offload type"},
        {"UDP fragmentation", udp, [](Built&, world::OffloadHeader& o) { o.gsoType = world::kGsoUdpFragments; },
         "UDP fragmentation offload"},
        {"ECN on UDP", udp, [](Built&, world::OffloadHeader& o) { o.gsoType |= world::kGsoEcn; }, "the ECN bit"},
        {"segment size 0", tcp4, [](Built&, world::OffloadHeader& o) { o.gsoSize = 0; }, "a segment size of 0"},
        {"header length past the end", tcp4,
         [](Built& b, world::OffloadHeader& o) { o.headerLength = std::uint16_t(b.frame.size() + 1); },
         "a header length beyond the frame"},
        {"cut inside the Ethernet header", tcp4, [](Built& b, world::OffloadHeader&) { b.frame.resize(13); },
         "shorter than its Ethernet header"},
        {"cut inside the IPv4 header", tcp4, [](Built& b, world::OffloadHeader&) { b.frame.resize(b.ip + 19); },
         "a damaged IPv4 header"},
        {"IPv4 header length 4", tcp4, [](Built& b, world::OffloadHeader&) { b.frame[b.ip] = 0x44; },
         "a damaged IPv4 header"},
        {"IPv4 header length past the frame", tcp4,
         [](Built& b, world::OffloadHeader&) { b.frame.resize(b.ip + 40), b.frame[b.ip] = 0x4F; },
         "a damaged IPv4 header"},
        {"IPv4 total length past the frame", tcp4, [](Built& b, world::OffloadHeader&) { b.frame.pop_back(); },
         "a damaged IPv4 header"},
        {"IPv4 version 5", tcp4, [](Built& b, world::OffloadHeader&) { b.frame[b.ip] = 0x55; },
         "a damaged IPv4 header"},
        {"IPv4 fragment", tcp4, [](Built& b, world::OffloadHeader&) { b.frame[b.ip + 6] = 0x20; }, "an IPv4 fragment"},
        {"TCP data offset 4", tcp4, [](Built& b, world::OffloadHeader&) { b.frame[b.l4 + 12] = 0x40; },
         "a damaged TCP header"},
        {"TCP data offset past the datagram", tcp4,
         [](Built& b, world::OffloadHeader&) { b.frame.resize(b.l4 + 40), put16(b.frame, b.ip + 2, 60),
                                               b.frame[b.l4 + 12] = 0xF0; },
         "a damaged TCP header"},
        {"TCP train carrying UDP", tcp4, [](Built& b, world::OffloadHeader&) { b.frame[b.ip + 9] = 17; },
         "a TCP train without a TCP header"},
        {"UDP train carrying TCP", udp, [](Built& b, world::OffloadHeader&) { b.frame[b.ip + 9] = 6; },
         "a UDP train without a UDP header"},
        {"TCPv4 train of IPv6", tcp6, [](Built&, world::OffloadHeader& o) { o.gsoType = world::kGsoTcpV4; },
         "of the other IP version"},
        {"not IP", tcp4, [](Built& b, world::OffloadHeader&) { b.frame[12] = 0x88, b.frame[13] = 0xB5; },
         "neither IPv4 nor IPv6"},
        {"IPv6 payload length past the frame", tcp6, [](Built& b, world::OffloadHeader&) { b.frame.pop_back(); },
         "a damaged IPv6 header"},
        {"IPv6 jumbogram", tcp6, [](Built& b, world::OffloadHeader&) { put16(b.frame, b.ip + 4, 0); },
         "an IPv6 jumbogram"},
        {"IPv6 fragment header", tcp6, [](Built& b, world::OffloadHeader&) { b.frame[b.ip + 6] = 44; },
         "a TCP train without a TCP header"},
        {"IPv6 options running past the datagram", Train{.ipv6 = true, .payload = 1000},
         [](Built& b, world::OffloadHeader&) { b.frame[b.ip + 6] = 60, b.frame[b.l4 + 1] = 0xFF; },
         "a damaged IPv6 extension header"},
        {"tags without end", tcp4,
         [](Built& b, world::OffloadHeader&) {
             // Only the addresses remain, followed by eight tags and no EtherType after them: 44
             // bytes in which a walk over the tags finds no end.
             b.frame.resize(12);
             for (int i = 0; i < 8; ++i) b.frame.insert(b.frame.end(), {0x81, 0x00, 0x00, 0x01});
         },
         "a damaged link header"},
    };
    for (const Case& c : cases) {
        Built b = build(c.train);
        world::OffloadHeader offload = offloadFor(c.train, 1000);
        c.damage(b, offload);
        const std::vector<UCHAR> exact(b.frame);  // no spare capacity to read by mistake
        world::Segments out;
        // A result left from an earlier train; a refusal must clear the list of frames, not merely
        // add nothing to it.
        out.bytes.assign(10, 0);  // something held before
        out.frames.push_back(std::span<UCHAR>(out.bytes));
        const char* why = world::cutMergedFrame(exact, offload, 4, out);
        // Must stop the test here on null, because the next line builds a std::string from the
        // pointer.
        ASSERT_NE(why, nullptr) << c.what;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_TRUE(out.frames.empty()) << c.what;
    }
}

// The host-order sum against the plain one: every tail length, and more
// bytes than one block of its inner loop takes.
TEST(MergedFrames, InternetSumMatchesAPlainSum)
{
    Bytes bytes(300001);
    // The bytes run from 0xE7 to 0xFF, high enough that nearly every addition of pairs carries.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = UCHAR(0xFF - i * 31 % 7 * (i % 5));
    for (std::size_t length : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 13u, 15u, 16u, 17u, 31u, 64u, 1515u, 131072u, 131089u, 300001u}) {
        const Bytes piece(bytes.begin(), bytes.begin() + long(length));
        const std::uint16_t checksum = world::foldedChecksum(world::internetSum(piece.data(), length));
        Bytes stored(2);
        // The checksum is copied as it lies in memory and read back big-endian, as a receiver
        // would, so the comparison holds whatever the host's byte order. For length 0 the plain
        // sum is 0 and 0xFFFF is expected.
        std::memcpy(stored.data(), &checksum, 2);
        const unsigned plain = plainSum(piece, 0, length);
        EXPECT_EQ(be16(stored.data()), (~plain) & 0xFFFF) << length;
    }
}

// A checksum left to the device, completed over the pseudo-header sum the
// sender put in its field; a field outside the frame leaves it alone.
TEST(MergedFrames, ChecksumLeftToTheDeviceIsCompleted)
{
    const Train t{.udp = true, .payload = 101};
    Built b = build(t);
    const unsigned l4Length = unsigned(b.frame.size() - b.l4);
    // The UDP length, 8 + 101 = 109, enters here as part of the pseudo-header. The sum goes into
    // the field uncomplemented, which is what the completion builds on.
    const unsigned pseudo = plainSum(b.frame, b.ip + 12, b.ip + 20, 17 + l4Length);
    put16(b.frame, b.l4 + 6, pseudo);
    const world::OffloadHeader offload{world::kOffloadNeedsChecksum, 0, 0, 0, std::uint16_t(b.l4), 6};
    world::completeChecksum(b.frame.data(), b.frame.size(), offload);
    // The completed field has replaced the pseudo-header sum, so that sum must be seeded again for
    // the total to reach 0xFFFF.
    EXPECT_EQ(plainSum(b.frame, b.l4, b.frame.size(), pseudo), 0xFFFFu);

    const Bytes before = b.frame;
    // The two-byte field would begin on the frame's last byte and end one past it, so even the
    // byte inside must stay untouched.
    const world::OffloadHeader outside{world::kOffloadNeedsChecksum, 0, 0, 0, std::uint16_t(b.frame.size() - 1), 0};
    world::completeChecksum(b.frame.data(), b.frame.size(), outside);
    EXPECT_EQ(b.frame, before);
}

}  // namespace
