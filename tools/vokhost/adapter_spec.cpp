#include "adapter_spec.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace vokhost {

const char* const kAdapterHelp =
    "an emulated adapter, repeatable: comma-separated keys, all optional:\n"
    "  medium=802.3|dix|802.5|fddi|arcnet|wan|ndiswan|wwan (default 802.3;\n"
    "         ndiswan is the WAN medium on a \\Device\\NDISWAN... adapter)\n"
    "  name=\\Device\\...  mac=xx:xx:xx:xx:xx:xx  frame=N  lookahead=N  total=N\n"
    "  upper=\\Device\\...  (the virtual adapter's name)\n"
    "  pending      (the adapter answers requests later, from its own thread)\n"
    "  pend-open    (opening the adapter pends)\n"
    "Without any --adapter one Ethernet adapter is created.";

namespace {

const std::map<std::string, NDIS_MEDIUM>& media()
{
    static const std::map<std::string, NDIS_MEDIUM> table = {
        {"802.3", NdisMedium802_3}, {"dix", NdisMediumDix},     {"802.5", NdisMedium802_5},
        {"fddi", NdisMediumFddi},   {"arcnet", NdisMediumArcnet878_2}, {"wan", NdisMediumWan},
        {"ndiswan", NdisMediumWan}, {"wwan", NdisMediumWirelessWan},
    };
    return table;
}

std::optional<std::string> number(const std::string& key, const std::string& value, ULONG* out)
{
    try {
        std::size_t used = 0;
        unsigned long n = std::stoul(value, &used, 0);
        if (used != value.size() || n > 0xFFFFFFFFUL) throw std::out_of_range(key);
        *out = static_cast<ULONG>(n);
        return std::nullopt;
    } catch (const std::exception&) {
        return key + " wants a number, not '" + value + "'";
    }
}

}  // namespace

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

std::optional<std::string> parseAdapter(const std::string& text, AdapterSpec* spec)
{
    std::stringstream in(text);
    std::string item;
    bool ndiswan = false;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        world::AdapterConfig& c = spec->config;
        if (key == "medium") {
            auto it = media().find(value);
            if (it == media().end()) return "unknown medium '" + value + "'";
            c.medium = it->second;
            ndiswan = value == "ndiswan";
        } else if (key == "name") {
            if (value.rfind("\\Device\\", 0) != 0 || value.size() <= 8)
                return "an adapter name looks like \\Device\\NAME, not '" + value + "'";
            c.deviceName = value;
        } else if (key == "upper") {
            if (value.rfind("\\Device\\", 0) != 0 || value.size() <= 8)
                return "a virtual adapter name looks like \\Device\\NAME, not '" + value + "'";
            spec->upperName = value;
        } else if (key == "mac") {
            unsigned b[6];
            char tail;
            if (std::sscanf(value.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
                return "mac wants six hexadecimal bytes like 02:00:5e:10:00:01, not '" + value + "'";
            for (int i = 0; i < 6; ++i) {
                if (b[i] > 0xFF) return "mac byte out of range in '" + value + "'";
                c.mac[i] = static_cast<UCHAR>(b[i]);
            }
        } else if (key == "frame") {
            if (auto e = number(key, value, &c.maxFrameSize)) return e;
        } else if (key == "lookahead") {
            if (auto e = number(key, value, &c.lookahead)) return e;
        } else if (key == "total") {
            if (auto e = number(key, value, &c.maxTotalSize)) return e;
        } else if (key == "pending" && eq == std::string::npos) {
            c.answers = world::Answer::Pending;
        } else if (key == "pend-open" && eq == std::string::npos) {
            c.pendOpen = true;
        } else {
            return "unknown adapter key '" + item + "'";
        }
    }
    if (ndiswan && spec->config.deviceName.empty()) spec->config.deviceName = "\\Device\\NDISWANIP";
    if (ndiswan && spec->config.deviceName.rfind("\\Device\\NDISWAN", 0) != 0)
        return std::string("an ndiswan adapter's name begins with \\Device\\NDISWAN");
    return std::nullopt;
}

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
        std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", address[i]);
        out += byte;
    }
    return out.empty() ? "none" : out;
}

}  // namespace vokhost
