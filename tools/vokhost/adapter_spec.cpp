/*
 * Turns the adapter and media descriptions typed by the user into configuration values, and media,
 * names and addresses back into text. The parsers split their text at commas and answer with a
 * message for the first thing wrong, or with nothing when all is well. Both look media up in one
 * shared table. parseAdapter stores each value as it meets it and checks the rules that join
 * several keys only after the last item, so the order of keys does not matter to those rules.
 */
#include "adapter_spec.h"

#include <platform/text.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace vokhost {

// Written by hand, so it must follow the table in media(), the keys parseAdapter accepts and
// kMaxSize, which appears here as 1048576.
const char* const kAdapterHelp =
    "an emulated adapter, repeatable: comma-separated keys, all optional:\n"
    "  medium=802.3|dix|802.5|fddi|arcnet|wan|ndiswan|wwan (default 802.3;\n"
    "         ndiswan is the WAN medium on a \\Device\\NDISWAN... adapter)\n"
    "  name=\\Device\\...  mac=xx:xx:xx:xx:xx:xx\n"
    "  frame=N  lookahead=N  total=N  (bytes, 1 to 1048576; lookahead <= frame <= total;\n"
    "         default: the medium's frame size, the lookahead that, the total adds the header)\n"
    "  upper=\\Device\\...  (the virtual adapter's name; every adapter and virtual adapter\n"
    "         name must differ, ignoring case)\n"
    "  pending      (the adapter answers requests later, from its own thread)\n"
    "  pend-open    (opening the adapter pends)\n"
    "Without any --adapter one Ethernet adapter is created.";

namespace {

// Lookup is exact, so "FDDI" is not found. Both "wan" and "ndiswan" give the same medium;
// parseAdapter has to look at the word itself to tell them apart.
const std::map<std::string, NDIS_MEDIUM>& media()
{
    static const std::map<std::string, NDIS_MEDIUM> table = {
        {"802.3", NdisMedium802_3}, {"dix", NdisMediumDix},     {"802.5", NdisMedium802_5},
        {"fddi", NdisMediumFddi},   {"arcnet", NdisMediumArcnet878_2}, {"wan", NdisMediumWan},
        {"ndiswan", NdisMediumWan}, {"wwan", NdisMediumWirelessWan},
    };
    return table;
}

// Frame, lookahead and total sizes: a decimal (or 0x-prefixed hexadecimal)
// count of bytes from 1 to kMaxSize.
constexpr ULONG kMaxSize = 1 << 20;

// Writes to out only on success. With "0x5DC" the digits are "5DC" and the result is 1500; a bare
// "0x" is too short to count as hexadecimal and fails on its "x".
std::optional<std::string> size(const std::string& key, const std::string& value, ULONG* out)
{
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const std::string digits = hex ? value.substr(2) : value;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    const std::string wants = key + " wants a number of bytes from 1 to " + std::to_string(kMaxSize);
    // Must come before stoul, which throws on text without digits and would accept a sign or
    // leading blanks.
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
        return wants + ", not '" + value + "'";
    // Leading zeros aside, more than seven digits is out of range anyway.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    // Seven digits are enough for the limit in decimal, and seven hexadecimal digits are at most
    // 0xFFFFFFF, so stoul cannot overflow. A value of zeros only has no digits left to count here
    // and is refused below as zero.
    if (digits.size() - first > 7) return wants + ", not " + value;
    const unsigned long n = std::stoul(digits, nullptr, hex ? 16 : 10);
    if (n == 0 || n > kMaxSize) return wants + ", not " + value;
    *out = static_cast<ULONG>(n);
    return std::nullopt;
}

// A device name: "\Device\NAME" in UTF-8.
std::optional<std::string> deviceName(const std::string& key, const std::string& value)
{
    // The prefix is eight characters long. Something must follow it, and no further backslash may.
    if (value.rfind("\\Device\\", 0) != 0 || value.size() <= 8 || value.find('\\', 8) != std::string::npos)
        return key + " wants a device name like \\Device\\NAME, not '" + value + "'";
    if (platform::utf8(platform::utf16(value)) != value) return key + " is not valid UTF-8";
    // Read as unsigned char so that bytes of 0x80 and above, part of any non-ASCII character, do
    // not turn negative and pass for control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return key + " holds a control character";
    return std::nullopt;
}

}  // namespace

// Keeps the order given and any repeats. An empty item between commas is an unknown medium, while
// empty text reaches the last check. After an error, out holds the media read before it.
std::optional<std::string> parseMedia(const std::string& text, std::vector<NDIS_MEDIUM>* out)
{
    out->clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        auto it = media().find(item);
        if (it == media().end()) return "unknown medium '" + item + "'";
        out->push_back(it->second);
    }
    if (out->empty()) return std::string("no medium given");
    return std::nullopt;
}

// Fills spec as it goes, so after an error it may be partly changed. When a key is repeated the
// last one wins, and a key not given leaves its field as the caller set it.
std::optional<std::string> parseAdapter(const std::string& text, AdapterSpec* spec)
{
    std::stringstream in(text);
    std::string item;
    bool ndiswan = false;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        // Without an "=" the position is npos, and the whole item becomes the key.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        world::AdapterConfig& c = spec->config;
        if (key == "medium") {
            auto it = media().find(value);
            if (it == media().end()) return "unknown medium '" + value + "'";
            c.medium = it->second;
            ndiswan = value == "ndiswan";
        } else if (key == "name") {
            if (auto e = deviceName(key, value)) return e;
            c.deviceName = value;
        } else if (key == "upper") {
            if (auto e = deviceName(key, value)) return e;
            spec->upperName = value;
        } else if (key == "mac") {
            unsigned b[6];
            char tail;
            // The final %c catches trailing text: six conversions mean the address ended there,
            // while "02:00:5e:10:00:01x" makes seven and is refused.
            if (std::sscanf(value.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
                return "mac wants six hexadecimal bytes like 02:00:5e:10:00:01, not '" + value + "'";
            for (int i = 0; i < 6; ++i) {
                // %x takes more than two digits, so "100" arrives as 256 and has to be caught
                // here.
                if (b[i] > 0xFF) return "mac byte out of range in '" + value + "'";
                c.mac[i] = static_cast<UCHAR>(b[i]);
            }
        } else if (key == "frame") {
            if (auto e = size(key, value, &c.maxFrameSize)) return e;
        } else if (key == "lookahead") {
            if (auto e = size(key, value, &c.lookahead)) return e;
        } else if (key == "total") {
            if (auto e = size(key, value, &c.maxTotalSize)) return e;
        } else if (key == "pending" && eq == std::string::npos) {
            // A bare word only: "pending=1" fails the test for "=" and ends up as an unknown key.
            c.answers = world::Answer::Pending;
        } else if (key == "pend-open" && eq == std::string::npos) {
            c.pendOpen = true;
        } else {
            return "unknown adapter key '" + item + "'";
        }
    }
    world::AdapterConfig& c = spec->config;
    // Waits until all items are read, since a name may come after the medium.
    if (ndiswan && c.deviceName.empty()) c.deviceName = "\\Device\\NDISWANIP";
    if (ndiswan && c.deviceName.rfind("\\Device\\NDISWAN", 0) != 0)
        return std::string("an ndiswan adapter's name begins with \\Device\\NDISWAN");
    // The sizes must agree with each other, given or not: the lookahead fits
    // in a frame, and a frame in the total (which adds the header).
    const ULONG frame = c.maxFrameSize ? c.maxFrameSize : world::usualFrameSize(c.medium);
    const ULONG total = c.maxTotalSize ? c.maxTotalSize : frame + world::headerBytes(c.medium);
    const std::string frameText = std::to_string(frame) + (c.maxFrameSize ? "" : " (the medium's usual)");
    if (c.lookahead > frame)
        return "lookahead=" + std::to_string(c.lookahead) + " is larger than the frame size " + frameText;
    if (total < frame)
        return "total=" + std::to_string(total) + " is smaller than the frame size " + frameText;
    return std::nullopt;
}

std::string upcasedName(std::string name)
{
    // Changes ASCII letters only; the bytes of other UTF-8 characters pass through as they are.
    for (char& c : name) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return name;
}

// For display, not for parsing back: "ndiswan" comes out as "WAN", and a medium outside the list
// as "none".
std::string mediumName(NDIS_MEDIUM medium)
{
    switch (medium) {
    case NdisMedium802_3: return "802.3";
    case NdisMedium802_5: return "802.5";
    case NdisMediumFddi: return "FDDI";
    case NdisMediumWan: return "WAN";
    case NdisMediumDix: return "DIX";
    case NdisMediumArcnet878_2: return "ARCNET";
    case NdisMediumWirelessWan: return "wireless WAN";
    default: return "none";
    }
}

std::string macText(const UCHAR* address, ULONG length)
{
    std::string out;
    char byte[4];
    for (ULONG i = 0; i < length; ++i) {
        // The colon goes before each byte but the first, so 02 00 5e gives "02:00:5e". Four bytes
        // hold the colon, two digits and the terminating zero.
        std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", address[i]);
        out += byte;
    }
    return out.empty() ? "none" : out;
}

}  // namespace vokhost
