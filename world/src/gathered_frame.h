// A packet's frame as one run of bytes, for the frame sinks: the packet's
// only buffer in place, or its buffers copied one after the other into room
// on the stack (into the heap only for a frame larger than that room), so
// that handing a frame to a sink allocates nothing.
#pragma once
#include <nt/ndis.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace world {

class GatheredFrame {
public:
    explicit GatheredFrame(PNDIS_PACKET packet)
    {
        PNDIS_BUFFER head = packet->Private.Head;
        if (head == nullptr) return;
        if (head->Next == nullptr) {
            bytes_ = {static_cast<const UCHAR*>(MmGetSystemAddressForMdl(head)), head->ByteCount};
            return;
        }
        std::size_t total = 0;
        for (PNDIS_BUFFER b = head; b != nullptr; b = b->Next) total += b->ByteCount;
        UCHAR* to = room_.data();
        if (total > room_.size()) {
            spill_.resize(total);
            to = spill_.data();
        }
        std::size_t at = 0;
        for (PNDIS_BUFFER b = head; b != nullptr; b = b->Next) {
            if (b->ByteCount != 0) std::memcpy(to + at, MmGetSystemAddressForMdl(b), b->ByteCount);
            at += b->ByteCount;
        }
        bytes_ = {to, total};
    }
    GatheredFrame(const GatheredFrame&) = delete;
    GatheredFrame& operator=(const GatheredFrame&) = delete;

    std::span<const UCHAR> bytes() const { return bytes_; }

private:
    std::array<UCHAR, 2048> room_;
    std::vector<UCHAR> spill_;
    std::span<const UCHAR> bytes_;
};

}  // namespace world
