// WAN links in the world: the line-ups and line-downs of a WAN miniport
// (NDIS_MAC_LINE_UP, NDIS_MAC_LINE_DOWN) with the link contexts they carry,
// the protocol buffer of an NDISWAN IP line-up as NDISWAN lays it out for
// each operating-system version, and a WAN protocol's answer to line-ups.
#pragma once
#include <world/adapter.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace world {

// A line-up of link `linkHandle` from the WAN miniport `adapter`, with the
// context the protocol above gave the link at an earlier line-up (null for
// a new link). Answers the context the protocol gives it now: what the
// miniport passes with the link's receives and its line-down.
NDIS_HANDLE wanMiniportLineUp(Adapter& adapter, NDIS_HANDLE linkHandle, NDIS_HANDLE linkContext = nullptr,
                              ULONG linkSpeed = 288);
void wanMiniportLineDown(Adapter& adapter, NDIS_HANDLE linkContext);

// An NDISWAN IP line-up's protocol buffer of `length` bytes (at least 24)
// holding the link's IPv4 addresses `a` and `b` where NDISWAN of that
// version puts them: a 12 bytes before the end on 5.x, 8 on 6.0, 16 later;
// b 8 bytes before a. The other bytes are 0xA5.
std::vector<UCHAR> ndiswanProtocolBuffer(ULONG osMajor, ULONG osMinor, std::array<UCHAR, 4> a,
                                         std::array<UCHAR, 4> b, std::size_t length = 32);

// The status answer (UpperProtocolConfig::onStatus) of a protocol above a
// WAN miniport: every line-up of a new link (null context) gets the next
// context, from `first`. Copies share the count.
class WanLinkContexts {
public:
    explicit WanLinkContexts(std::uintptr_t first = 0xC0DE0001)
        : next_(std::make_shared<std::atomic<std::uintptr_t>>(first))
    {
    }
    void operator()(NDIS_STATUS status, PVOID buffer, UINT size);

private:
    std::shared_ptr<std::atomic<std::uintptr_t>> next_;
};

}  // namespace world
