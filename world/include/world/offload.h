// Offloads a packet socket leaves to its reader. With PACKET_VNET_HDR each
// frame read comes after an offload header (the virtio network header):
// whether a checksum is still to be made, and whether the frame is a train
// of TCP or UDP segments the kernel merged (receive offload on the NIC, or
// segmentation offload of a local sender on a veth peer) that the wire
// carried, or would carry, as separate frames.
//
// cutMergedFrame() makes those frames again, as the sender's stack would
// have: each with the link and IP headers of the train, lengths, the IPv4
// identification and header checksum, the TCP sequence number and flags and
// the TCP/UDP checksum made per segment. It is a pure function over bytes;
// the frames go to storage the caller keeps from one train to the next.
//
//   world::Segments segments;                  // kept: warm after a few trains
//   if (world::isMerged(offload)) {
//       if (const char* why = world::cutMergedFrame(frame, offload, 4, segments)) refuse(why);
//       for (std::span<UCHAR> s : segments.frames) pass(s);   // 4 bytes free after each
//   }
#pragma once
#include <nt/ntdef.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace world {

// The header before each frame a packet socket with PACKET_VNET_HDR reads
// (little-endian like the host).
struct OffloadHeader {
    std::uint8_t flags;
    std::uint8_t gsoType;
    std::uint16_t headerLength;  // a hint only: how much of the frame was linear
    std::uint16_t gsoSize;       // the payload bytes of each segment but the last
    std::uint16_t checksumStart;
    std::uint16_t checksumOffset;
};
static_assert(sizeof(OffloadHeader) == 10);

// OffloadHeader::flags
constexpr std::uint8_t kOffloadNeedsChecksum = 0x01;
// OffloadHeader::gsoType: the kind, and the ECN bit beside it (the train
// carries CWR, which belongs to its first segment only).
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoUdpFragments = 3;  // IP fragmentation of one datagram: not cut here
constexpr std::uint8_t kGsoTcpV6 = 4;
constexpr std::uint8_t kGsoUdpL4 = 5;         // UDP segmentation: one datagram per segment
constexpr std::uint8_t kGsoEcn = 0x80;

// Whether the header says the frame is a merged train to cut.
inline bool isMerged(const OffloadHeader& offload) { return offload.gsoType != kGsoNone; }

// Frames cut from one train, in wire order. `frames` point into `bytes`,
// which keeps its size from one train to the next (it only grows).
struct Segments {
    std::vector<UCHAR> bytes;
    std::vector<std::span<UCHAR>> frames;
};

// Cuts the merged `frame` (as the socket handed it over, the link header
// first) into the frames of at most offload.gsoSize payload bytes each,
// replacing what `out` held; each frame is followed by `spare` free bytes in
// out.bytes (room to put a link tag back). Answers nullptr when it did,
// otherwise why the train cannot be cut ("an unknown offload type",
// "a damaged TCP header", ...), with no frames in `out`. Reads nothing
// outside `frame`.
const char* cutMergedFrame(std::span<const UCHAR> frame, const OffloadHeader& offload, std::size_t spare,
                           Segments& out);

// Completes a checksum the sender left to the device (kOffloadNeedsChecksum
// on a frame not merged): the Internet checksum from checksumStart to the
// end, over the pseudo-header sum already in the field at checksumStart +
// checksumOffset. Leaves the frame alone when the field lies outside it.
void completeChecksum(UCHAR* frame, std::size_t length, const OffloadHeader& offload);

// The Internet checksum's sum over `length` bytes (RFC 1071, in the host's
// order), added to `sum` and folded to 16 bits: sums of even-length pieces
// add up; foldedChecksum() makes the checksum.
std::uint32_t internetSum(const UCHAR* bytes, std::size_t length, std::uint32_t sum = 0);
// The checksum of a sum, in the order to store as it is.
std::uint16_t foldedChecksum(std::uint32_t sum);

}  // namespace world
