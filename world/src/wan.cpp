// WAN links in the world.
#include <world/wan.h>

#include <nt/ndis_bind.h>

#include <cstring>
#include <stdexcept>

namespace world {

// The status handler gets a pointer to up and may write a link context into it, so the value is
// read back after the indication. Pass a null linkContext to have WanLinkContexts assign one, and
// keep the result for wanMiniportLineDown.
NDIS_HANDLE wanMiniportLineUp(Adapter& adapter, NDIS_HANDLE linkHandle, NDIS_HANDLE linkContext, ULONG linkSpeed)
{
    NDIS_MAC_LINE_UP up{};
    up.LinkSpeed = linkSpeed;
    up.Quality = NdisWanRaw;
    up.SendWindow = 1;
    up.NdisLinkHandle = linkHandle;
    up.NdisLinkContext = linkContext;
    adapter.indicateStatus(NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
    return up.NdisLinkContext;
}

void wanMiniportLineDown(Adapter& adapter, NDIS_HANDLE linkContext)
{
    NDIS_MAC_LINE_DOWN down{linkContext};
    adapter.indicateStatus(NDIS_STATUS_WAN_LINE_DOWN, &down, sizeof down);
}

std::vector<UCHAR> ndiswanProtocolBuffer(ULONG osMajor, ULONG osMinor, std::array<UCHAR, 4> a,
                                         std::array<UCHAR, 4> b, std::size_t length)
{
    if (length < 24) throw std::invalid_argument("an NDISWAN protocol buffer holds at least 24 bytes");
    std::vector<UCHAR> buffer(length, 0xA5);
    // The place of a is counted from the end of the buffer and depends on the system version, with
    // b eight bytes before it. For 24 bytes, version 5 puts a at 12 and b at 4; 6.0 gives 16 and
    // 8; 6.1 gives 8 and 0, which is why 24 is the least length.
    const std::size_t fromEnd = osMajor <= 5 ? 12 : (osMajor == 6 && osMinor == 0 ? 8 : 16);
    const std::size_t at = length - fromEnd;
    std::memcpy(buffer.data() + at, a.data(), 4);
    std::memcpy(buffer.data() + at - 8, b.data(), 4);
    return buffer;
}

void WanLinkContexts::operator()(NDIS_STATUS status, PVOID buffer, UINT size)
{
    if (status != NDIS_STATUS_WAN_LINE_UP || buffer == nullptr || size < sizeof(NDIS_MAC_LINE_UP)) return;
    auto* up = static_cast<NDIS_MAC_LINE_UP*>(buffer);
    // A context already set is kept, and only a null one uses up a number from the counter.
    if (up->NdisLinkContext == nullptr) up->NdisLinkContext = reinterpret_cast<NDIS_HANDLE>((*next_)++);
}

}  // namespace world
