// capgen: writes a capture of N generated Ethernet frames for replays,
// equivalence tests and benchmarks: mixed IPv4 TCP and UDP to well-known
// and random destination ports (some with IP options, some first or later
// fragments), ICMP, ARP, VLAN-tagged and IPv6 frames, 60 to 124 bytes, with
// time stamps a few microseconds apart. The same seed gives the same file.
//
//   capgen OUT.pcap FRAMES [SEED [GAP]]
//
// GAP: the microseconds between time stamps (default 1 to 50, drawn).
// IPv6 TCP and UDP go to ephemeral ports only (49152 and up): those are the
// frames a port filter reading IPv4 headers and a filter reading every
// header are expected to differ on. A later IPv4 fragment has no ports, yet
// the bytes after its IP header are drawn like a transport header's: a port
// filter must not read them as ports.
#include <pcap/dlt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"

namespace {

// A small fast generator (xorshift64*): the same seed, the same frames.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    std::uint32_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, std::size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// The Ethernet header: destination, source, type (at 12).
void ethernet(Bytes& b, Random& r, unsigned type)
{
    const unsigned char destination[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    for (int i = 0; i < 6; ++i) b[i] = destination[i];
    b[6] = 0x02;
    for (int i = 7; i < 12; ++i) b[i] = static_cast<unsigned char>(r.next());
    put16(b, 12, type);
}

// An IPv4 header at `at` of `optionWords` 4-byte option words, carrying
// `protocol`, for a frame of b.size() bytes; answers where the transport
// header starts (for a later fragment, where its payload does).
enum Fragment { Whole, FirstFragment, LaterFragment };
std::size_t ipv4(Bytes& b, std::size_t at, Random& r, unsigned protocol, unsigned optionWords,
                 Fragment fragment = Whole)
{
    const std::size_t header = 20 + 4 * optionWords;
    b[at] = static_cast<unsigned char>(0x40 | (5 + optionWords));
    put16(b, at + 2, static_cast<unsigned>(b.size() - at));
    put16(b, at + 4, r.next() & 0xFFFF);
    // Don't fragment; more fragments at offset 0; the last, 1480 bytes on.
    put16(b, at + 6, fragment == Whole ? 0x4000 : fragment == FirstFragment ? 0x2000 : 185);
    b[at + 8] = 64;
    b[at + 9] = static_cast<unsigned char>(protocol);
    put32(b, at + 12, 0x0A000000u | (r.next() & 0xFFFF));  // 10.0.x.y
    put32(b, at + 16, 0xC0A80000u | (r.next() & 0xFFFF));  // 192.168.x.y
    for (unsigned i = 0; i < optionWords; ++i) put32(b, at + 20 + 4 * i, 0x01010100u);  // no-ops, end
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < header; i += 2) sum += (b[at + i] << 8) | b[at + i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(b, at + 10, ~sum & 0xFFFF);
    return at + header;
}

unsigned destinationPort(Random& r)
{
    static const unsigned common[] = {22, 23, 25, 53, 80, 110, 123, 143, 443, 445, 993, 3389, 5060, 8080};
    if (r.below(10) < 6) return common[r.below(sizeof common / sizeof common[0])];
    return 1 + r.below(65535);
}

void transport(Bytes& b, std::size_t at, Random& r, bool tcp, unsigned port)
{
    put16(b, at, 1024 + r.below(64512));
    put16(b, at + 2, port);
    if (tcp) {
        put32(b, at + 4, r.next());
        put32(b, at + 8, r.next());
        b[at + 12] = 0x50;
        b[at + 13] = static_cast<unsigned char>(0x02 << r.below(5));
        put16(b, at + 14, 8192);
    } else {
        put16(b, at + 4, static_cast<unsigned>(b.size() - at));
    }
}

// The next frame, into `b` (its memory kept from frame to frame).
void frame(Random& r, Bytes& b)
{
    b.assign(60 + r.below(65), 0);
    // Every frame holds its headers whole: a frame cut inside them is one
    // a port filter and tcpdump judge differently by design (tcpdump drops
    // what its filter cannot read).
    auto room = [&b](std::size_t headers) {
        if (b.size() < headers) b.resize(headers);
    };
    for (std::size_t i = 54; i < b.size(); ++i) b[i] = static_cast<unsigned char>(r.next());
    const unsigned kind = r.below(100);
    if (kind < 75) {  // IPv4 TCP or UDP
        const bool tcp = kind < 40;
        const unsigned options = r.below(10) == 0 ? 1 + r.below(3) : 0;
        room(14 + 20 + 4 * options + (tcp ? 20 : 8));
        ethernet(b, r, 0x0800);
        const unsigned draw = r.below(50);
        const Fragment fragment = draw == 0 ? FirstFragment : draw == 1 ? LaterFragment : Whole;
        const std::size_t at = ipv4(b, 14, r, tcp ? 6 : 17, options, fragment);
        transport(b, at, r, tcp, destinationPort(r));
    } else if (kind < 82) {  // ICMP echo
        ethernet(b, r, 0x0800);
        const std::size_t at = ipv4(b, 14, r, 1, 0);
        b[at] = 8;
    } else if (kind < 88) {  // ARP request
        ethernet(b, r, 0x0806);
        put16(b, 14, 1);
        put16(b, 16, 0x0800);
        b[18] = 6, b[19] = 4;
        put16(b, 20, 1);
    } else if (kind < 92) {  // VLAN-tagged IPv4 UDP
        ethernet(b, r, 0x8100);
        put16(b, 14, r.below(4095));
        put16(b, 16, 0x0800);
        const std::size_t at = ipv4(b, 18, r, 17, 0);
        transport(b, at, r, false, destinationPort(r));
    } else {  // IPv6: TCP or UDP to an ephemeral port, or ICMPv6
        const unsigned next = kind < 95 ? 6 : kind < 98 ? 17 : 58;
        room(54 + (next == 6 ? 20 : 8));
        ethernet(b, r, 0x86DD);
        b[14] = 0x60;
        put16(b, 18, static_cast<unsigned>(b.size() - 54));
        b[20] = static_cast<unsigned char>(next);
        b[21] = 64;
        if (next != 58) transport(b, 54, r, next == 6, 49152 + r.below(16384));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: capgen OUT.pcap FRAMES [SEED [GAP]]\n");
        return 64;
    }
    char* end = nullptr;
    const unsigned long long frames = std::strtoull(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || frames > 100000000ull) {
        std::fprintf(stderr, "capgen: FRAMES wants a number up to 100000000, not '%s'\n", argv[2]);
        return 64;
    }
    const unsigned long long seed = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const unsigned long long gap = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0;
    std::string error;
    auto writer = vokhost::capture::Writer::open(argv[1], DLT_EN10MB, 65535, &error);
    if (writer == nullptr) {
        std::fprintf(stderr, "capgen: %s\n", error.c_str());
        return 1;
    }
    Random r(seed);
    std::int64_t stamp = 1700000000ll * 1000000;
    Bytes b;
    for (unsigned long long i = 0; i < frames; ++i) {
        frame(r, b);
        stamp += gap != 0 ? static_cast<std::int64_t>(gap) : 1 + r.below(50);
        writer->write(b, static_cast<std::uint32_t>(b.size()), stamp / 1000000,
                      static_cast<std::uint32_t>(stamp % 1000000));
    }
    if (auto failed = writer->close()) {
        std::fprintf(stderr, "capgen: %s\n", failed->c_str());
        return 1;
    }
    return 0;
}
