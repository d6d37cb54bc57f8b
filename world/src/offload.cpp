// Offloads left to a packet socket's reader: checksums to complete, and
// merged trains of TCP or UDP segments cut back into the frames the wire
// carries.
//
// How a train is cut: the headers are read from the frame itself (the
// offload header's header length is only a hint of the kernel's linear
// part): the link header with any tags left in it, IPv4 (options too) or
// IPv6 (hop-by-hop and destination options too), then TCP (options too) or
// UDP. The IP length bounds the payload; each segment takes gsoSize bytes
// of it, the last what is left. Every segment is the headers copied and its
// piece of payload, then fixed up:
//   IPv4   total length; identification, the train's plus the segment's
//          number (a don't-fragment train of identification 0 keeps 0 in
//          every segment: a sender that gives its atomic datagrams no
//          identification); header checksum.
//   IPv6   payload length.
//   TCP    sequence number plus the payload before it; FIN and PSH on the
//          last only, CWR on the first only; checksum in full.
//   UDP    length; checksum in full (0 goes as 0xFFFF).
#include <world/offload.h>

#include <bit>
#include <cstring>

namespace world {

namespace {

std::uint16_t be16(const UCHAR* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const UCHAR* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void putBe16(UCHAR* p, std::uint32_t v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
void putBe32(UCHAR* p, std::uint32_t v)
{
    putBe16(p, v >> 16);
    putBe16(p + 2, v);
}
// A 16-bit value of the wire as a word of the host's order sum.
std::uint32_t sumWord(std::uint16_t value)
{
    UCHAR bytes[2];
    putBe16(bytes, value);
    std::uint16_t word;
    std::memcpy(&word, bytes, 2);
    return word;
}
void storeChecksum(UCHAR* at, std::uint16_t checksum) { std::memcpy(at, &checksum, 2); }

constexpr std::uint16_t kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD;
constexpr std::uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr std::size_t kEtherHeader = 14, kTagBytes = 4, kMostTags = 4;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

bool isTagType(std::uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// Where a train's headers lie, and what it carries.
struct Layout {
    std::size_t ip = 0;       // the IP header's offset
    std::size_t l4 = 0;       // the TCP or UDP header's offset
    std::size_t headers = 0;  // the bytes before the payload
    std::size_t end = 0;      // the end of the IP datagram
    bool ipv4 = false;
    std::uint8_t protocol = 0;
};

// Reads the link and IP headers of `frame`; answers nullptr or why they do
// not hold a datagram to cut.
const char* readIp(std::span<const UCHAR> frame, Layout& layout)
{
    const UCHAR* f = frame.data();
    const std::size_t size = frame.size();
    if (size < kEtherHeader) return "a frame shorter than its Ethernet header";
    std::size_t at = 12;
    std::uint16_t type = be16(f + at);
    for (std::size_t tags = 0; isTagType(type); ++tags) {
        at += kTagBytes;
        if (tags == kMostTags || at + 2 > size) return "a damaged link header";
        type = be16(f + at);
    }
    at += 2;
    layout.ip = at;
    if (type == kEtherIpv4) {
        if (at + 20 > size || f[at] >> 4 != 4) return "a damaged IPv4 header";
        const std::size_t headerBytes = std::size_t(f[at] & 0x0F) * 4;
        const std::size_t total = be16(f + at + 2);
        if (headerBytes < 20 || total < headerBytes || at + total > size) return "a damaged IPv4 header";
        if ((be16(f + at + 6) & 0x3FFF) != 0) return "an IPv4 fragment";
        layout.ipv4 = true;
        layout.protocol = f[at + 9];
        layout.l4 = at + headerBytes;
        layout.end = at + total;
    } else if (type == kEtherIpv6) {
        if (at + 40 > size || f[at] >> 4 != 6) return "a damaged IPv6 header";
        const std::size_t payload = be16(f + at + 4);
        if (payload == 0) return "an IPv6 jumbogram";
        if (at + 40 + payload > size) return "a damaged IPv6 header";
        layout.end = at + 40 + payload;
        std::uint8_t next = f[at + 6];
        std::size_t l4 = at + 40;
        // Hop-by-hop and destination options go with every segment.
        while (next == 0 || next == 60) {
            if (l4 + 8 > layout.end) return "a damaged IPv6 extension header";
            const std::size_t length = (std::size_t(f[l4 + 1]) + 1) * 8;
            next = f[l4];
            l4 += length;
            if (l4 > layout.end) return "a damaged IPv6 extension header";
        }
        layout.protocol = next;
        layout.l4 = l4;
    } else {
        return "neither IPv4 nor IPv6";
    }
    return nullptr;
}

// Reads the TCP or UDP header after the IP header of `frame`.
const char* readTransport(std::span<const UCHAR> frame, Layout& layout)
{
    const UCHAR* f = frame.data();
    const std::size_t l4 = layout.l4;
    if (layout.protocol == kProtoUdp) {
        if (l4 + 8 > layout.end) return "a damaged UDP header";
        layout.headers = l4 + 8;
        return nullptr;
    }
    if (l4 + 20 > layout.end) return "a damaged TCP header";
    const std::size_t headerBytes = std::size_t(f[l4 + 12] >> 4) * 4;
    if (headerBytes < 20 || l4 + headerBytes > layout.end) return "a damaged TCP header";
    layout.headers = l4 + headerBytes;
    return nullptr;
}

}  // namespace

std::uint32_t internetSum(const UCHAR* bytes, std::size_t length, std::uint32_t sum)
{
    // The 16-bit halves of 32-bit words into two 32-bit sums (few enough to
    // stay in registers): no carries to chain, and none lost while a sum
    // has taken fewer than 65,537 halves.
    std::uint64_t wide = sum;
    while (length >= 16) {
        const std::size_t block = length < (std::size_t(1) << 17) ? length & ~std::size_t(15) : std::size_t(1) << 17;
        std::uint32_t low = 0, high = 0;
        for (const UCHAR* end = bytes + block; bytes != end; bytes += 16) {
            std::uint32_t words[4];
            std::memcpy(words, bytes, 16);
            low += (words[0] & 0xFFFF) + (words[1] & 0xFFFF);
            high += (words[0] >> 16) + (words[1] >> 16);
            low += (words[2] & 0xFFFF) + (words[3] & 0xFFFF);
            high += (words[2] >> 16) + (words[3] >> 16);
        }
        wide += std::uint64_t(low) + high;
        length -= block;
    }
    if (length >= 8) {
        std::uint32_t words[2];
        std::memcpy(words, bytes, 8);
        wide += words[0];
        wide += words[1];
        bytes += 8;
        length -= 8;
    }
    if (length >= 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes, 4);
        wide += word;
        bytes += 4;
        length -= 4;
    }
    if (length >= 2) {
        std::uint16_t word;
        std::memcpy(&word, bytes, 2);
        wide += word;
        bytes += 2;
        length -= 2;
    }
    // A last odd byte is the high half of a word on the wire.
    if (length != 0) wide += std::endian::native == std::endian::little ? bytes[0] : std::uint32_t(bytes[0]) << 8;
    while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
    return static_cast<std::uint32_t>(wide);
}

std::uint16_t foldedChecksum(std::uint32_t sum)
{
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void completeChecksum(UCHAR* frame, std::size_t length, const OffloadHeader& offload)
{
    const std::size_t start = offload.checksumStart, field = start + offload.checksumOffset;
    if (field + 2 > length) return;
    storeChecksum(frame + field, foldedChecksum(internetSum(frame + start, length - start)));
}

const char* cutMergedFrame(std::span<const UCHAR> frame, const OffloadHeader& offload, std::size_t spare,
                           Segments& out)
{
    out.frames.clear();
    const std::uint8_t kind = offload.gsoType & ~kGsoEcn;
    if (kind != kGsoTcpV4 && kind != kGsoTcpV6 && kind != kGsoUdpL4)
        return kind == kGsoUdpFragments ? "UDP fragmentation offload (a datagram to cut into IP fragments)"
                                        : "an unknown offload type";
    if ((offload.gsoType & kGsoEcn) != 0 && kind == kGsoUdpL4) return "the ECN bit on a UDP train";
    if (offload.gsoSize == 0) return "a segment size of 0";
    if (offload.headerLength > frame.size()) return "a header length beyond the frame";
    Layout layout;
    if (const char* why = readIp(frame, layout)) return why;
    const bool tcp = kind != kGsoUdpL4;
    if (tcp && layout.protocol != kProtoTcp) return "a TCP train without a TCP header";
    if (!tcp && layout.protocol != kProtoUdp) return "a UDP train without a UDP header";
    if ((kind == kGsoTcpV4 && !layout.ipv4) || (kind == kGsoTcpV6 && layout.ipv4))
        return "a TCP train of the other IP version";
    if (const char* why = readTransport(frame, layout)) return why;

    const UCHAR* f = frame.data();
    const std::size_t headers = layout.headers, payload = layout.end - headers, piece = offload.gsoSize;
    const std::size_t count = payload == 0 ? 1 : (payload + piece - 1) / piece;
    // Grown only: what lies beyond the frames is never read.
    const std::size_t needed = count * (headers + spare) + payload;
    if (out.bytes.size() < needed) out.bytes.resize(needed);
    out.frames.reserve(count);

    const std::size_t ip = layout.ip, l4 = layout.l4;
    const std::size_t checksumAt = l4 + (tcp ? 16 : 6);
    const std::uint16_t identification = layout.ipv4 ? be16(f + ip + 4) : 0;
    const bool fixedIdentification = layout.ipv4 && identification == 0 && (f[ip + 6] & 0x40) != 0;
    const std::uint32_t sequence = tcp ? be32(f + l4 + 4) : 0;
    const std::uint8_t tcpFlags = tcp ? f[l4 + 13] : 0;
    // The pseudo-header's addresses and protocol, the same in every segment.
    const std::uint32_t addressSum = layout.ipv4 ? internetSum(f + ip + 12, 8) : internetSum(f + ip + 8, 32);
    const std::uint32_t pseudoSum = addressSum + sumWord(layout.protocol);

    UCHAR* at = out.bytes.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * piece, length = i + 1 < count ? piece : payload - offset;
        const std::size_t size = headers + length;
        std::memcpy(at, f, headers);
        std::memcpy(at + headers, f + headers + offset, length);
        if (layout.ipv4) {
            putBe16(at + ip + 2, static_cast<std::uint32_t>(size - ip));
            if (!fixedIdentification) putBe16(at + ip + 4, static_cast<std::uint32_t>(identification + i));
            at[ip + 10] = at[ip + 11] = 0;
            storeChecksum(at + ip + 10, foldedChecksum(internetSum(at + ip, l4 - ip)));
        } else {
            putBe16(at + ip + 4, static_cast<std::uint32_t>(size - ip - 40));
        }
        if (tcp) {
            putBe32(at + l4 + 4, static_cast<std::uint32_t>(sequence + offset));
            std::uint8_t flags = tcpFlags;
            if (i + 1 < count) flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
            if (i != 0) flags &= static_cast<std::uint8_t>(~kTcpCwr);
            at[l4 + 13] = flags;
        } else {
            putBe16(at + l4 + 4, static_cast<std::uint32_t>(size - l4));
        }
        at[checksumAt] = at[checksumAt + 1] = 0;
        const std::uint32_t l4Length = static_cast<std::uint32_t>(size - l4);
        std::uint16_t checksum = foldedChecksum(internetSum(at + l4, l4Length, pseudoSum + sumWord(l4Length)));
        if (!tcp && checksum == 0) checksum = 0xFFFF;
        storeChecksum(at + checksumAt, checksum);
        out.frames.push_back(std::span<UCHAR>(at, size));
        at += size + spare;
    }
    return nullptr;
}

}  // namespace world
