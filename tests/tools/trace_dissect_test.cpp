// Frame summaries: the sample captures read as tcpdump -nn -S -t reads
// them, crafted frames of the other kinds, and frames cut short or garbled
// (each one its own exactly sized allocation, so a read past its end is
// caught by the sanitizer build).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "capture_file.h"
#include "dissect.h"

using vokhost::frameSummary;
using vok_test::captureFile;
using vok_test::Frame;
using vok_test::readCapture;

namespace {

std::string summary(const Frame& f) { return frameSummary(f); }

// A file that cannot be opened gives no lines, which the caller's size comparison then reports.
std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(FrameSummary, SampleCapturesReadAsTcpdumpReadsThem)
{
    for (const char* name : {"http", "dns_icmp", "truncated_dns"}) {
        SCOPED_TRACE(name);
        const std::vector<Frame> frames = readCapture(captureFile((std::string(name) + ".pcap").c_str()));
        const std::vector<std::string> expected = linesOf(captureFile((std::string(name) + ".tcpdump").c_str()));
        ASSERT_FALSE(frames.empty());
        // One expected line stands for each frame. This must stop the test on a mismatch, because
        // the loop below indexes both vectors with the same i.
        ASSERT_EQ(frames.size(), expected.size());
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(summary(frames[i]), expected[i]) << "frame " << i + 1;
    }
}

// Builders for crafted frames.
Frame ether(std::uint16_t type, std::initializer_list<std::uint8_t> payload)
{
    // Destination address 02:00:00:00:00:02, source ending in 01, then the type with its high byte
    // first: 14 bytes before the payload. No padding is added, so short frames stay below the
    // Ethernet minimum.
    Frame f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(type)};
    f.insert(f.end(), payload);
    return f;
}
void append(Frame& f, std::initializer_list<std::uint8_t> bytes) { f.insert(f.end(), bytes); }

// IPv4 from 10.0.0.1 to 10.0.0.2 with `protocol` and `l4`.
Frame ipv4(std::uint8_t protocol, const Frame& l4)
{
    // The total length counts the 20-byte header as well: a bare 20-byte TCP segment gives 40. In
    // the header 0x45 means version 4 and five 32-bit words; the checksum stays zero.
    const std::size_t total = 20 + l4.size();
    Frame f = ether(0x0800, {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 1,
                             0, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
    f.insert(f.end(), l4.begin(), l4.end());
    return f;
}

// IPv6 from fe80::1 to ff02::1 with `next` and `l4`.
Frame ipv6(std::uint8_t next, const Frame& l4)
{
    // Unlike IPv4, the length field leaves out the 40-byte header: an 8-byte echo request gives 8.
    Frame f = ether(0x86DD, {0x60, 0, 0, 0, static_cast<std::uint8_t>(l4.size() >> 8),
                             static_cast<std::uint8_t>(l4.size()), next, 255});
    append(f, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    append(f, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    f.insert(f.end(), l4.begin(), l4.end());
    return f;
}

Frame tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, std::size_t payload = 0)
{
    // Sequence 100, acknowledgement 7, a header of five words (0x50) and a window of 0x2000 =
    // 8192. These are the numbers in the expected summaries; 5 payload bytes make the range
    // 100:105.
    Frame t = {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
               static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
               0, 0, 0, 100, 0, 0, 0, 7, 0x50, flags, 0x20, 0x00, 0, 0, 0, 0};
    t.resize(t.size() + payload, 'x');
    return t;
}

// A DNS query for "a.b" (type A) with id 0x1234, recursion desired.
Frame dnsQuery()
{
    // The 12-byte header announces one question; the name takes 5 bytes, type and class 4, so the
    // summary ends in (21). The id 0x1234 prints as 4660, and the recursion bit as the plus sign.
    return {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 1, 0, 1};
}

Frame udp(std::uint16_t sport, std::uint16_t dport, const Frame& payload)
{
    // The length field includes the 8-byte header, while the summary prints the payload alone: 12
    // bytes of payload are sent as 20 and read as 12.
    const std::size_t length = 8 + payload.size();
    Frame u = {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
               static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0};
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

// `name` only labels a failure; `expected` is the whole summary, compared exactly.
struct Crafted {
    const char* name;
    Frame frame;
    const char* expected;
};

std::vector<Crafted> craftedFrames()
{
    Frame arpRequest = ether(0x0806, {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10,
                                      0, 0, 2});
    Frame arpReply = ether(0x0806, {0, 1, 8, 0, 6, 4, 0, 2, 2, 0, 0, 0, 0, 2, 10, 0, 0, 2, 2, 0, 0, 0, 0, 1, 10,
                                    0, 0, 1});
    Frame loop = dnsQuery();
    // 0xC0 marks a compression pointer, and offset 12 is the first byte after the DNS header,
    // where this name begins. Following it without a limit would never end; the summary must give
    // up with [|domain] after the id.
    loop[12] = 0xC0, loop[13] = 12;  // the name points at itself
    Frame ns = {135, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    Frame echo6 = {128, 0, 0, 0, 0, 9, 0, 3};
    // The tag 0x200A holds priority 1 in its top three bits and VLAN 10 in its low twelve; 0x0806
    // is the type of what follows.
    Frame vlan = ether(0x8100, {0x20, 0x0A, 0x08, 0x06});
    // The first 14 bytes are dropped because the tagged frame already has its own addresses and
    // type.
    Frame vlanArp(arpRequest.begin() + 14, arpRequest.end());
    vlan.insert(vlan.end(), vlanArp.begin(), vlanArp.end());
    Frame unreachable = {3, 3, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0,
                         10, 0, 0, 2, 10, 0, 0, 1, 0x04, 0x00, 0x00, 0x35, 0, 8, 0, 0};
    // A type field as small as 46 is a length, so that frame reads as LLC and prints 46 though
    // only 3 bytes follow. The header length in 0x43 is three words, 12 bytes, below the minimum
    // of 20. The cut TCP segment keeps 12 of its 20 bytes, enough for the ports.
    return {
        {"arp request", arpRequest, "ARP, Request who-has 10.0.0.2 tell 10.0.0.1, length 28"},
        {"arp reply", arpReply, "ARP, Reply 10.0.0.2 is-at 02:00:00:00:00:02, length 28"},
        {"vlan", vlan, "vlan 10, p 1, ARP, Request who-has 10.0.0.2 tell 10.0.0.1, length 28"},
        {"tcp syn", ipv4(6, tcp(1025, 445, 0x02)), "IP 10.0.0.1.1025 > 10.0.0.2.445: Flags [S], seq 100, win 8192, length 0"},
        {"tcp data", ipv4(6, tcp(1025, 23, 0x18, 5)),
         "IP 10.0.0.1.1025 > 10.0.0.2.23: Flags [P.], seq 100:105, ack 7, win 8192, length 5"},
        {"tcp no flags", ipv4(6, tcp(1, 2, 0)), "IP 10.0.0.1.1 > 10.0.0.2.2: Flags [none], win 8192, length 0"},
        {"udp", ipv4(17, udp(5000, 6000, Frame(12, 0))), "IP 10.0.0.1.5000 > 10.0.0.2.6000: UDP, length 12"},
        {"dns query", ipv4(17, udp(1025, 53, dnsQuery())), "IP 10.0.0.1.1025 > 10.0.0.2.53: 4660+ A? a.b. (21)"},
        {"dns pointer loop", ipv4(17, udp(1025, 53, loop)), "IP 10.0.0.1.1025 > 10.0.0.2.53: 4660+ [|domain]"},
        {"icmp port unreachable", ipv4(1, unreachable), "IP 10.0.0.1 > 10.0.0.2: ICMP 10.0.0.1 udp port 53 unreachable, length 36"},
        {"ip other", ipv4(99, Frame(4, 0)), "IP 10.0.0.1 > 10.0.0.2: ip-proto-99 4"},
        {"ipv6 tcp", ipv6(6, tcp(80, 1234, 0x11)),
         "IP6 fe80::1.80 > ff02::1.1234: Flags [F.], seq 100, ack 7, win 8192, length 0"},
        {"ipv6 udp", ipv6(17, udp(546, 547, Frame(4, 0))), "IP6 fe80::1.546 > ff02::1.547: UDP, length 4"},
        {"icmp6 neighbor solicitation", ipv6(58, ns), "IP6 fe80::1 > ff02::1: ICMP6, neighbor solicitation, who has fe80::2, length 24"},
        {"icmp6 echo", ipv6(58, echo6), "IP6 fe80::1 > ff02::1: ICMP6, echo request, id 9, seq 3, length 8"},
        {"llc", ether(46, {0x42, 0x42, 0x03}), "LLC, dsap 0x42, ssap 0x42, length 46"},
        {"other ethertype", ether(0x88CC, {1, 2}), "ethertype 0x88cc, length 16"},
        {"runt", Frame(13, 0), "[|ether]"},
        {"ip header cut", ether(0x0800, {0x45, 0, 0, 40}), "IP [|ip]"},
        {"ip bad header length", ether(0x0800, {0x43, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
         "IP bad-hlen 12"},
        {"tcp cut", [] { Frame f = ipv4(6, tcp(1, 2, 2)); f.resize(f.size() - 8); return f; }(),
         "IP 10.0.0.1.1 > 10.0.0.2.2: [|tcp]"},
        {"ipv6 cut", ether(0x86DD, {0x60, 0, 0, 0}), "IP6 [|ip6]"},
    };
}

TEST(FrameSummary, CraftedFramesOfEachKind)
{
    for (const Crafted& c : craftedFrames()) EXPECT_EQ(summary(c.frame), c.expected) << c.name;
}

// Every prefix of every sample and crafted frame, then random byte damage:
// a summary comes back and nothing is read past the frame.
TEST(FrameSummary, CutAndGarbledFramesAreReadWithinBounds)
{
    std::vector<Frame> frames;
    for (const char* name : {"http.pcap", "dns_icmp.pcap", "truncated_dns.pcap"})
        for (const Frame& f : readCapture(captureFile(name))) frames.push_back(f);
    for (const Crafted& c : craftedFrames()) frames.push_back(c.frame);
    // The crafted frames number 22, so they cannot pass this alone: captures that fail to load
    // stop the test here instead of thinning it out unseen.
    ASSERT_GT(frames.size(), 70u);
    for (const Frame& f : frames) {
        // The bounds take in both the empty frame and the whole one; even no bytes at all must
        // give some text.
        for (std::size_t n = 0; n <= f.size(); ++n) {
            const Frame cut(f.begin(), f.begin() + n);
            EXPECT_FALSE(summary(cut).empty());
        }
    }
    // A fixed seed makes each run damage the same bytes, so a failure can be repeated. Plain
    // remainders are used because the results of the standard distributions differ between
    // libraries.
    std::mt19937 random(15);
    for (int round = 0; round < 3000; ++round) {
        // A copy, so damage does not build up in the samples from round to round.
        Frame f = frames[random() % frames.size()];
        const int hits = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < hits && !f.empty(); ++i) f[random() % f.size()] = static_cast<std::uint8_t>(random());
        // The + 1 lets a frame keep its full length and avoids a remainder by zero. As the cut
        // follows the damage, some changed bytes may be cut off again.
        f.resize(random() % (f.size() + 1));
        EXPECT_FALSE(summary(f).empty());
    }
}

}  // namespace
