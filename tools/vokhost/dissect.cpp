/*
 * Turns one Ethernet frame into a line of text in the style of tcpdump. frameSummary takes off the
 * link header and VLAN tags and passes the payload to the IPv4, IPv6 or ARP reader; both IP
 * readers end in transportSummary, which writes the addresses and goes on to TCP, UDP or ICMP, and
 * from there to DNS or HTTP. The layers work on spans of the captured bytes, and many also take
 * the length an outer header claims, which is larger when the capture was cut. The big-endian
 * readers check no bounds, so sizes are tested before they are called, and a header cut short
 * shows as a mark such as [|tcp]. Nothing is kept from one frame to the next.
 */
#include "dissect.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <optional>

namespace vokhost {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Appends at most 255 characters a call; the attribute lets the compiler check the arguments
// against the format.
[[gnu::format(printf, 2, 3)]] void add(std::string& out, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf answers the length it wanted, not what it stored: for a text of 300 it says 300
    // while the buffer holds 255 and a null.
    if (n > 0) out.append(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
}

// Needs at + 1 inside the span, which operator[] does not check. The bytes 0x12 0x34 give 0x1234.
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(Bytes b, std::size_t at)
{
    // Each byte is widened before the shift, since a plain byte becomes a signed int and one of
    // 0x80 or more would not fit when shifted by 24.
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The bytes from `at` on, or none when `at` is past the end.
Bytes from(Bytes b, std::size_t at) { return at <= b.size() ? b.subspan(at) : Bytes{}; }

// Needs 4 bytes from `at`; ipv6Text needs 16 and macText 6.
std::string ipv4Text(Bytes b, std::size_t at)
{
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, b.data() + at, text, sizeof text) ? text : "?";
}
std::string ipv6Text(Bytes b, std::size_t at)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, b.data() + at, text, sizeof text) ? text : "?";
}
std::string macText(Bytes b, std::size_t at)
{
    std::string out;
    for (int i = 0; i < 6; ++i) add(out, i ? ":%02x" : "%02x", b[at + i]);
    return out;
}

// One byte of a name or a text line as it may be shown.
void addShown(std::string& out, std::uint8_t c)
{
    // Control bytes from the wire must not reach a terminal, so a newline comes out as \012. A
    // backslash in the input is passed through as it is.
    if (c >= 0x20 && c < 0x7F)
        out += static_cast<char>(c);
    else
        add(out, "\\%03o", c);
}

// --- DNS -------------------------------------------------------------------

// A DNS message: names are read from it, compression pointers within it.
class DnsMessage {
public:
    // Keeps a view, not a copy: the message must outlive this object.
    explicit DnsMessage(Bytes message) : m_(message) {}

    // The name at *at (which moves past it), "name." or "." for the root;
    // nothing when it is cut short or loops.
    std::optional<std::string> name(std::size_t* at) const
    {
        std::string out;
        std::size_t pos = *at;
        // Where the caller goes on once a pointer has been followed: just past the first pointer,
        // however many come after it. With C0 0C at 40, reading continues at 12, but *at ends as
        // 42.
        std::optional<std::size_t> after;
        for (int jumps = 0, labels = 0;; ++labels) {
            // A followed pointer also counts as a round here, as continue still runs ++labels.
            // With the limit on jumps this ends a name whose pointers form a circle.
            if (pos >= m_.size() || labels > 128) return std::nullopt;
            const std::uint8_t length = m_[pos];
            if ((length & 0xC0) == 0xC0) {
                if (pos + 1 >= m_.size() || ++jumps > 32) return std::nullopt;
                if (!after) after = pos + 2;
                // The low six bits and the next byte make an offset from the start of the message.
                // It may lie anywhere, as the top of the loop tests it before reading.
                pos = static_cast<std::size_t>(length & 0x3F) << 8 | m_[pos + 1];
                continue;
            }
            if (length & 0xC0) return std::nullopt;  // extended label types are not read
            if (length == 0) {
                *at = after ? *after : pos + 1;
                return out.empty() ? "." : out;
            }
            if (pos + 1 + length > m_.size()) return std::nullopt;
            for (std::size_t i = 0; i < length; ++i) addShown(out, m_[pos + 1 + i]);
            out += '.';
            pos += 1 + length;
        }
    }
    Bytes bytes() const { return m_; }

private:
    Bytes m_;
};

// Null for a number not listed; dnsType then shows it as, say, Type99.
const char* dnsTypeName(std::uint16_t type)
{
    switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    case 41: return "OPT";
    case 43: return "DS";
    case 46: return "RRSIG";
    case 47: return "NSEC";
    case 48: return "DNSKEY";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    case 252: return "AXFR";
    case 255: return "ANY";
    default: return nullptr;
    }
}

std::string dnsType(std::uint16_t type)
{
    const char* name = dnsTypeName(type);
    return name ? name : "Type" + std::to_string(type);
}

// One answer record as " TYPE data"; false when it is cut short.
bool dnsAnswer(const DnsMessage& dns, std::size_t* at, std::string& out)
{
    Bytes m = dns.bytes();
    if (!dns.name(at)) return false;
    // Ten fixed bytes follow the name: type, class, time to live and data length. With *at at 40,
    // the length is at 48 and the data starts at 50.
    if (*at + 10 > m.size()) return false;
    const std::uint16_t type = be16(m, *at);
    const std::uint16_t length = be16(m, *at + 8);
    const std::size_t data = *at + 10;
    if (data + length > m.size()) return false;
    out += ' ';
    out += dnsType(type);
    // A cursor of its own for names inside the data; *at is set from the record's length at the
    // end, however far that name reached.
    std::size_t p = data;
    switch (type) {
    case 1:
        // Data too short for an address leaves the type standing alone; the record still counts as
        // read.
        if (length >= 4) out.append(" ").append(ipv4Text(m, data));
        break;
    case 28:
        if (length >= 16) out.append(" ").append(ipv6Text(m, data));
        break;
    case 2:
    case 5:
    case 12: {
        auto name = dns.name(&p);
        if (!name) return false;
        out += " " + *name;
        break;
    }
    case 15: {
        // A preference of two bytes and a name of at least one, the root's. The name is shown
        // first, as in "MX mail.example. 10".
        if (length < 3) break;
        p += 2;
        auto name = dns.name(&p);
        if (!name) return false;
        add(out, " %s %u", name->c_str(), be16(m, data));
        break;
    }
    default:
        break;
    }
    *at = data + length;
    return true;
}

// The DNS message `m` as tcpdump shows it, `length` the bytes it claims.
std::string dnsSummary(Bytes m, std::size_t length)
{
    std::string out;
    // The fixed header is 12 bytes, and what follows reads it without further checks.
    if (m.size() < 12) return "[|domain]";
    const std::uint16_t id = be16(m, 0);
    const std::uint8_t flags1 = m[2], flags2 = m[3];
    const bool response = flags1 & 0x80;
    static const char* const opcodes[16] = {"",       " inv_q",  " stat",   " op3",   " notify", " update",
                                            " op6",   " op7",    " op8",    " updateA", " updateD", " updateDA",
                                            " updateM", " updateMA", " zoneInit", " zoneRef"};
    static const char* const rcodes[16] = {"",         " FormErr", " ServFail", " NXDomain", " NotImp",  " Refused",
                                           " YXDomain", " YXRRSet", " NXRRSet", " NotAuth", " NotZone", " Resp11",
                                           " Resp12",  " Resp13",  " Resp14",  " NoChange"};
    const unsigned qd = be16(m, 4), an = be16(m, 6), ns = be16(m, 8), ar = be16(m, 10);
    // The operation code is bits 3 to 6 of the first flag byte: 0x28 gives 5, " update". An
    // ordinary query has code 0 and adds nothing.
    add(out, "%u%s", id, opcodes[(flags1 >> 3) & 0xF]);
    DnsMessage dns(m);
    std::size_t at = 12;
    if (response) {
        // The low four bits are the result code: a second flag byte of 0x83 gives " NXDomain".
        out += rcodes[flags2 & 0xF];
        // The marks are tcpdump's: * for an authoritative answer, - for recursion not available
        // (hence the inverted test), | for truncated and $ for authenticated data.
        if (flags1 & 0x04) out += '*';
        if (!(flags2 & 0x80)) out += '-';
        if (flags1 & 0x02) out += '|';
        if (flags2 & 0x20) out += '$';
        if (qd != 1) add(out, " [%uq]", qd);
        add(out, " %u/%u/%u", an, ns, ar);
        // A response's questions are not shown, but must be passed over to reach the answers: a
        // name, then two bytes each of type and class.
        for (unsigned q = 0; q < qd; ++q) {
            if (!dns.name(&at) || at + 4 > m.size()) return out + " [|domain]";
            at += 4;
        }
        // Just the answer section is read; the authority and additional records appear as counts
        // above.
        for (unsigned a = 0; a < an; ++a) {
            if (a) out += ',';
            if (!dnsAnswer(dns, &at, out)) return out + " [|domain]";
        }
    } else {
        // In a query + means recursion desired and % checking disabled. A plain query with id
        // 0x1234 for example.org comes out as "4660+ A? example.org. (29)": 12 bytes of header, 13
        // of name, 4 of type and class.
        if (flags1 & 0x01) out += '+';
        if (flags2 & 0x10) out += '%';
        if (flags2 & 0x20) out += '$';
        // One question and no records is the usual query, so the counts appear when they differ
        // from that.
        if (qd != 1) add(out, " [%uq]", qd);
        if (an) add(out, " [%ua]", an);
        if (ns) add(out, " [%un]", ns);
        if (ar) add(out, " [%uau]", ar);
        for (unsigned q = 0; q < qd; ++q) {
            auto name = dns.name(&at);
            if (!name || at + 4 > m.size()) return out + " [|domain]";
            add(out, " %s? %s", dnsType(be16(m, at)).c_str(), name->c_str());
            at += 4;
        }
    }
    // The claimed length, which may be more than was captured.
    add(out, " (%zu)", length);
    return out;
}

// --- TCP and UDP -----------------------------------------------------------

bool isHttpPort(unsigned port) { return port == 80 || port == 8080 || port == 3128; }

// ": HTTP" and, when the payload opens with a request or a status line,
// ": HTTP: <that line>".
std::string httpSummary(Bytes payload)
{
    static const char* const openers[] = {"GET ",     "HEAD ",  "POST ",  "PUT ",  "DELETE ", "OPTIONS ",
                                          "TRACE ",   "CONNECT ", "PATCH ", "HTTP/"};
    std::string out = ": HTTP";
    // Eight bytes are enough for the longest openers, "OPTIONS " and "CONNECT ".
    std::string opening(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 8));
    bool known = false;
    for (const char* o : openers)
        if (opening.rfind(o, 0) == 0) known = true;
    if (!known) return out;
    std::size_t end = 0;
    while (end + 1 < payload.size() && !(payload[end] == '\r' && payload[end + 1] == '\n')) ++end;
    // The search stops one short of the end when there is no CR LF pair, and then the line is left
    // at ": HTTP".
    if (end + 1 >= payload.size()) return out;  // no whole line captured
    out += ": ";
    for (std::size_t i = 0; i < end && i < 300; ++i) addShown(out, payload[i]);
    return out;
}

// The TCP options in `o` as tcpdump lists them.
std::string tcpOptions(Bytes o)
{
    std::string out;
    std::size_t i = 0;
    while (i < o.size()) {
        if (!out.empty()) out += ',';
        // Kinds 0 and 1 are single bytes. The others carry a length that counts the kind and
        // length bytes too: 02 04 05 B4 is "mss 1460" and moves i by 4.
        const std::uint8_t kind = o[i];
        if (kind == 0) {
            out += "eol";
            break;
        }
        if (kind == 1) {
            out += "nop";
            ++i;
            continue;
        }
        // A length below 2 must be refused: 0 would leave i where it is for good, and length - 2
        // would wrap.
        if (i + 1 >= o.size() || o[i + 1] < 2 || i + o[i + 1] > o.size()) return out + "[|tcp]";
        const std::size_t length = o[i + 1];
        Bytes v = o.subspan(i + 2, length - 2);
        // A known kind is read at its proper length and otherwise falls through to unknown-N, so
        // the fixed reads from v stay within it.
        if (kind == 2 && length == 4) {
            add(out, "mss %u", be16(v, 0));
        } else if (kind == 3 && length == 3) {
            add(out, "wscale %u", v[0]);
        } else if (kind == 4 && length == 2) {
            out += "sackOK";
        } else if (kind == 5 && (length - 2) % 8 == 0) {
            // Each block is two sequence numbers, 8 bytes: an option of length 18 holds two
            // blocks.
            add(out, "sack %zu", (length - 2) / 8);
            for (std::size_t b = 0; b + 8 <= v.size(); b += 8) add(out, " {%u:%u}", be32(v, b), be32(v, b + 4));
        } else if (kind == 8 && length == 10) {
            add(out, "TS val %u ecr %u", be32(v, 0), be32(v, 4));
        } else {
            add(out, "unknown-%u", kind);
        }
        i += length;
    }
    return out;
}

// "IP a.p > b.q: " is in `out`; the segment `t` (its IP payload, `length`
// bytes claimed).
void tcpSummary(std::string& out, Bytes t, std::size_t length)
{
    if (t.size() < 20) {
        out += "[|tcp]";
        return;
    }
    const unsigned sport = be16(t, 0), dport = be16(t, 2);
    const std::uint32_t seq = be32(t, 4), ack = be32(t, 8);
    // The upper four bits count 32-bit words: 0x80 is 8 words or 32 bytes, 12 of them options.
    const std::size_t headerLength = static_cast<std::size_t>(t[12] >> 4) * 4;
    const std::uint8_t flags = t[13];
    if (headerLength < 20) {
        add(out, "tcp %zu [bad hdr length %zu - too short, < 20]", length, headerLength);
        return;
    }
    out += "Flags [";
    static const std::pair<std::uint8_t, char> names[] = {{0x01, 'F'}, {0x02, 'S'}, {0x04, 'R'}, {0x08, 'P'},
                                                          {0x10, '.'}, {0x20, 'U'}, {0x40, 'E'}, {0x80, 'W'}};
    // Letters come out in table order, so SYN with ACK (0x12) shows as "S.".
    bool any = false;
    for (const auto& [bit, c] : names)
        if (flags & bit) out += c, any = true;
    if (!any) out += "none";
    out += ']';
    // A claimed length shorter than the header counts as no payload instead of wrapping.
    const std::size_t payload = length >= headerLength ? length - headerLength : 0;
    // A bare acknowledgement shows no sequence number; data, FIN, SYN or RST does.
    if (payload > 0 || (flags & 0x07)) {
        add(out, ", seq %u", seq);
        // The end of the range wraps as sequence numbers do: 4294967290 with 10 bytes of payload
        // ends at 4.
        if (payload > 0) add(out, ":%u", static_cast<std::uint32_t>(seq + payload));
    }
    if (flags & 0x10) add(out, ", ack %u", ack);
    add(out, ", win %u", be16(t, 14));
    if (flags & 0x20) add(out, ", urg %u", be16(t, 18));
    if (headerLength > 20) {
        // The options were not all captured, so nothing of the payload was either, and the line
        // ends here.
        if (t.size() < headerLength) {
            out += ", options [|tcp]";
            return;
        }
        out += ", options [" + tcpOptions(t.subspan(20, headerLength - 20)) + "]";
    }
    add(out, ", length %zu", payload);
    if (payload == 0) return;
    Bytes data = from(t, headerLength);
    if (data.size() > payload) data = data.first(payload);
    if (isHttpPort(sport) || isHttpPort(dport)) {
        out += httpSummary(data);
    } else if ((sport == 53 || dport == 53) && data.size() >= 2) {
        out += ": " + dnsSummary(from(data, 2), payload - 2);
    }
}

// The length comes from the UDP header itself rather than from IP; a value below 8, the header's
// own size, gives an empty payload.
void udpSummary(std::string& out, Bytes u)
{
    if (u.size() < 8) {
        out += "[|udp]";
        return;
    }
    const unsigned sport = be16(u, 0), dport = be16(u, 2), length = be16(u, 4);
    const std::size_t payload = length >= 8 ? length - 8 : 0;
    Bytes data = from(u, 8);
    if (data.size() > payload) data = data.first(payload);
    // Port 5353 is multicast DNS, which has the same message format. These lines carry no "UDP"
    // word, as the DNS text follows the addresses directly.
    if (sport == 53 || dport == 53 || sport == 5353 || dport == 5353) {
        out += dnsSummary(data, payload);
        return;
    }
    add(out, "UDP, length %zu", payload);
}

// The "IP a.p > b.q: " (ports) or "IP a > b: " opening.
void addEndpoints(std::string& out, const char* family, const std::string& src, const std::string& dst, Bytes l4,
                  bool ports)
{
    // TCP and UDP both open with source and destination port. When fewer than four bytes were
    // captured, the addresses stand alone.
    if (ports && l4.size() >= 4)
        add(out, "%s %s.%u > %s.%u: ", family, src.c_str(), be16(l4, 0), dst.c_str(), be16(l4, 2));
    else
        add(out, "%s %s > %s: ", family, src.c_str(), dst.c_str());
}

// --- ICMP ------------------------------------------------------------------

void icmpSummary(std::string& out, Bytes c, std::size_t length)
{
    if (c.size() < 4) {
        out += "ICMP [|icmp]";
        return;
    }
    const unsigned type = c[0], code = c[1];
    // Identifier and sequence number sit in bytes 4 to 7, so fewer than 8 bytes leave just the
    // name and the mark.
    auto echo = [&](const char* what) {
        if (c.size() < 8) {
            add(out, "ICMP %s [|icmp]", what);
            return;
        }
        add(out, "ICMP %s, id %u, seq %u, length %zu", what, be16(c, 4), be16(c, 6), length);
    };
    switch (type) {
    case 0: echo("echo reply"); return;
    case 8: echo("echo request"); return;
    case 3: {
        static const char* const codes[] = {"net", "host", "protocol", "port"};
        // The returned header tells what was unreachable.
        Bytes inner = from(c, 8);
        // An unreachable message returns the start of the packet that failed, from byte 8 on. Its
        // destination, at 16, is the address that could not be reached.
        if (inner.size() >= 20 && (inner[0] >> 4) == 4) {
            const std::string dst = ipv4Text(inner, 16);
            const std::size_t ihl = static_cast<std::size_t>(inner[0] & 0xF) * 4;
            // The port is at ihl + 2, behind the returned header: at 22 when that is 20 bytes
            // long. TCP and UDP keep it in the same place.
            if (code == 3 && (inner[9] == 6 || inner[9] == 17) && inner.size() >= ihl + 4) {
                add(out, "ICMP %s %s port %u unreachable, length %zu", dst.c_str(), inner[9] == 6 ? "tcp" : "udp",
                    be16(inner, ihl + 2), length);
                return;
            }
            if (code <= 2) {
                if (code == 2)
                    add(out, "ICMP %s protocol %u unreachable, length %zu", dst.c_str(), inner[9], length);
                else
                    add(out, "ICMP %s %s unreachable, length %zu", codes[code], dst.c_str(), length);
                return;
            }
        }
        // Codes above 3 end here, as does code 3 without a port that can be read, or a message
        // whose returned header is missing or cut.
        add(out, "ICMP unreachable, code %u, length %zu", code, length);
        return;
    }
    case 11:
        add(out, "ICMP time exceeded %s, length %zu", code == 0 ? "in-transit" : "reassembly", length);
        return;
    case 5: add(out, "ICMP redirect, length %zu", length); return;
    case 13: add(out, "ICMP time stamp query, length %zu", length); return;
    case 14: add(out, "ICMP time stamp reply, length %zu", length); return;
    default: add(out, "ICMP type-#%u, length %zu", type, length); return;
    }
}

void icmp6Summary(std::string& out, Bytes c, std::size_t length)
{
    if (c.size() < 4) {
        out += "ICMP6 [|icmp6]";
        return;
    }
    const unsigned type = c[0];
    // For neighbor discovery: the address asked about takes bytes 8 to 23, hence the 24. `lead` is
    // the wording before it.
    auto target = [&](const char* what, const char* lead) {
        if (c.size() < 24) {
            add(out, "ICMP6, %s [|icmp6]", what);
            return;
        }
        add(out, "ICMP6, %s, %s %s, length %zu", what, lead, ipv6Text(c, 8).c_str(), length);
    };
    auto echo = [&](const char* what) {
        if (c.size() < 8) {
            add(out, "ICMP6, %s [|icmp6]", what);
            return;
        }
        add(out, "ICMP6, %s, id %u, seq %u, length %zu", what, be16(c, 4), be16(c, 6), length);
    };
    switch (type) {
    case 1: add(out, "ICMP6, destination unreachable, length %zu", length); return;
    case 2: add(out, "ICMP6, packet too big, length %zu", length); return;
    case 3: add(out, "ICMP6, time exceeded, length %zu", length); return;
    case 128: echo("echo request"); return;
    case 129: echo("echo reply"); return;
    case 133: add(out, "ICMP6, router solicitation, length %zu", length); return;
    case 134: add(out, "ICMP6, router advertisement, length %zu", length); return;
    case 135: target("neighbor solicitation", "who has"); return;
    case 136: target("neighbor advertisement", "tgt is"); return;
    case 143: add(out, "ICMP6, multicast listener report v2, length %zu", length); return;
    default: add(out, "ICMP6, type %u, length %zu", type, length); return;
    }
}

// --- IP --------------------------------------------------------------------

// The layer-4 summary after the addresses were read; `l4` the captured
// payload, `length` the bytes the IP header claims for it.
void transportSummary(std::string& out, const char* family, const std::string& src, const std::string& dst,
                      unsigned protocol, Bytes l4, std::size_t length)
{
    // Drops what lies behind the IP packet, such as Ethernet padding. A 40-byte packet in a
    // 46-byte payload has 26 bytes after its header, of which 20 are kept.
    if (l4.size() > length) l4 = l4.first(length);
    switch (protocol) {
    case 6:
        addEndpoints(out, family, src, dst, l4, true);
        tcpSummary(out, l4, length);
        return;
    case 17:
        addEndpoints(out, family, src, dst, l4, true);
        udpSummary(out, l4);
        return;
    case 1:
        addEndpoints(out, family, src, dst, l4, false);
        icmpSummary(out, l4, length);
        return;
    case 58:
        addEndpoints(out, family, src, dst, l4, false);
        icmp6Summary(out, l4, length);
        return;
    case 2: addEndpoints(out, family, src, dst, l4, false); add(out, "igmp, length %zu", length); return;
    case 47: addEndpoints(out, family, src, dst, l4, false); add(out, "GREv0, length %zu", length); return;
    case 50: addEndpoints(out, family, src, dst, l4, false); add(out, "ESP, length %zu", length); return;
    // Protocols without a reader of their own show their number and the claimed length.
    default:
        addEndpoints(out, family, src, dst, l4, false);
        add(out, "ip-proto-%u %zu", protocol, length);
        return;
    }
}

std::string ipv4Summary(Bytes ip)
{
    std::string out;
    // The size is tested first, so ip[0] is not read from an empty span.
    if (ip.size() < 20 || (ip[0] >> 4) != 4) return (ip.size() < 20 ? "IP [|ip]" : "IP bad version");
    // The low four bits count 32-bit words: a first byte of 0x45 gives 20.
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0xF) * 4;
    if (ihl < 20) return std::string("IP bad-hlen ").append(std::to_string(ihl));
    const std::size_t total = be16(ip, 2);
    // Keeps total - ihl below from wrapping.
    if (total < ihl) return "IP bad-len " + std::to_string(total);
    if (ip.size() < ihl) return "IP [|ip]";
    const std::string src = ipv4Text(ip, 12), dst = ipv4Text(ip, 16);
    const unsigned protocol = ip[9];
    const unsigned fragment = be16(ip, 6);
    // The low 13 bits count units of 8 bytes: 0x20B9 has offset 185 and so 1480 bytes. A first
    // fragment has offset 0 and goes on as a whole packet would, since it holds the transport
    // header.
    const std::size_t offset = static_cast<std::size_t>(fragment & 0x1FFF) * 8;
    Bytes l4 = from(ip, ihl);
    if (offset != 0) {
        // A later fragment: no transport header in it.
        add(out, "IP %s > %s: ip-proto-%u (fragment offset %zu, length %zu)", src.c_str(), dst.c_str(), protocol,
            offset, total - ihl);
        return out;
    }
    transportSummary(out, "IP", src, dst, protocol, l4, total - ihl);
    return out;
}

std::string ipv6Summary(Bytes ip)
{
    std::string out;
    if (ip.size() < 40) return "IP6 [|ip6]";
    // Leaves out the fixed 40 bytes but includes the extension headers, so the loop takes off the
    // size of each one it passes.
    std::size_t length = be16(ip, 4);
    unsigned next = ip[6];
    const std::string src = ipv6Text(ip, 8), dst = ipv6Text(ip, 24);
    std::size_t at = 40;
    // Extension headers: hop-by-hop, routing, destination options, fragment.
    for (int hops = 0; hops < 8 && (next == 0 || next == 43 || next == 60 || next == 44); ++hops) {
        if (at + 8 > ip.size()) return "IP6 " + src + " > " + dst + ": [|ip6]";
        // A fragment header is 8 bytes. The others give their size in units of 8 beyond the first
        // 8, so a value of 1 means 16. The test above covers just the first 8; if the rest was not
        // captured, from() yields an empty span.
        const std::size_t size = next == 44 ? 8 : (static_cast<std::size_t>(ip[at + 1]) + 1) * 8;
        // The mask removes the three low bits, which are flags, and what remains is already the
        // offset in bytes: 0x05A9 gives 1448. A later fragment has no transport header, so reading
        // ends here.
        if (next == 44 && (be16(ip, at + 2) & 0xFFF8) != 0) {
            add(out, "IP6 %s > %s: frag (offset %u)", src.c_str(), dst.c_str(), be16(ip, at + 2) & 0xFFF8);
            return out;
        }
        // Read before `at` moves on: the first byte of an extension header names what follows it.
        // After eight headers the loop gives up, and whatever `next` holds is shown by
        // transportSummary.
        next = ip[at];
        at += size;
        length = length >= size ? length - size : 0;
    }
    transportSummary(out, "IP6", src, dst, next, from(ip, at), length);
    return out;
}

std::string arpSummary(Bytes a, std::size_t length)
{
    if (a.size() < 8) return "ARP, [|arp]";
    const unsigned hardware = be16(a, 0), protocol = be16(a, 2), hlen = a[4], plen = a[5], op = be16(a, 6);
    // The fixed offsets below hold just for Ethernet hardware with IPv4 addresses; other
    // combinations show their numbers instead.
    if (hardware != 1 || protocol != 0x0800 || hlen != 6 || plen != 4) {
        return "ARP, hardware " + std::to_string(hardware) + ", protocol " + std::to_string(protocol) +
               ", operation " + std::to_string(op) + ", length " + std::to_string(length);
    }
    // The 8 bytes read above plus two pairs of a 6-byte and a 4-byte address. The sender's pair is
    // at 8 and 14, the target's at 18 and 24.
    if (a.size() < 28) return "ARP, [|arp]";
    std::string out;
    const std::string sha = macText(a, 8), spa = ipv4Text(a, 14), tpa = ipv4Text(a, 24);
    if (op == 1)
        add(out, "ARP, Request who-has %s tell %s, length %zu", tpa.c_str(), spa.c_str(), length);
    else if (op == 2)
        add(out, "ARP, Reply %s is-at %s, length %zu", spa.c_str(), sha.c_str(), length);
    else
        add(out, "ARP, operation %u, length %zu", op, length);
    return out;
}

}  // namespace

std::string frameSummary(Bytes frame)
{
    if (frame.size() < 14) return "[|ether]";
    std::string prefix;
    // Points at the type field, behind the two 6-byte addresses, and keeps pointing at the current
    // type field as tags are passed.
    std::size_t at = 12;
    unsigned type = be16(frame, at);
    // 802.1Q and 802.1ad tags, up to two.
    for (int tags = 0; tags < 2 && (type == 0x8100 || type == 0x88A8); ++tags) {
        if (frame.size() < at + 6) return prefix + "vlan [|vlan]";
        const unsigned tci = be16(frame, at + 2);
        // The low 12 bits are the VLAN and the top three the priority: 0x6064 gives "vlan 100, p
        // 3, ". The prefix goes before whatever the payload turns out to be.
        add(prefix, "vlan %u, p %u, ", tci & 0xFFF, tci >> 13);
        at += 4;
        type = be16(frame, at);
    }
    Bytes payload = from(frame, at + 2);
    // Up to 1500 the field is a length, as in 802.3 frames, and an LLC header follows in place of
    // a typed payload.
    if (type <= 1500) {
        if (payload.size() < 3) return prefix + "LLC [|llc]";
        std::string out = prefix;
        add(out, "LLC, dsap 0x%02x, ssap 0x%02x, length %u", payload[0], payload[1], type);
        return out;
    }
    switch (type) {
    case 0x0800: return prefix + ipv4Summary(payload);
    case 0x86DD: return prefix + ipv6Summary(payload);
    // ARP has no length field of its own, so padding counts: a request of 28 bytes in a frame
    // padded to 60 shows length 46.
    case 0x0806: return prefix + arpSummary(payload, payload.size());
    // A third VLAN tag also lands here, as an ethertype. The length shown is that of the whole
    // frame, link header included.
    default: {
        std::string out = prefix;
        add(out, "ethertype 0x%04x, length %zu", type, frame.size());
        return out;
    }
    }
}

}  // namespace vokhost
