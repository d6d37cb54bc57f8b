// Four-character record tags. Every long-lived record of the driver starts
// with one; it is compared as one 32-bit word before the record is trusted.
// A tag's value is the little-endian word of its characters as they read in
// memory: TagMem is the bytes 4D 45 4D 20 ("MEM ").
#pragma once
#include <nt/ntdef.h>

#define DRV_TAG(a, b, c, d)                                                   \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | \
     ((ULONG)(UCHAR)(d) << 24))

// Memory frames.
constexpr ULONG TagMem = DRV_TAG('M', 'E', 'M', ' ');   // general block header
constexpr ULONG TagPmem = DRV_TAG('P', 'M', 'E', 'M');  // plugin block header
constexpr ULONG TagEmem = DRV_TAG('E', 'M', 'E', 'M');  // trailer of both
// The pool tag of the general allocator.
constexpr ULONG DrvPoolTag = DRV_TAG('V', 'O', 'K', ' ');

// Containers.
constexpr ULONG TagList = DRV_TAG('L', 'I', 'S', 'T');
constexpr ULONG TagHash = DRV_TAG('H', 'A', 'S', 'H');

// Tagged objects (108-byte recycled records).
constexpr ULONG TagSystemHandle = DRV_TAG('S', 'Y', 'S', 'H');
constexpr ULONG TagWedge = DRV_TAG('W', 'D', 'G', 'E');
constexpr ULONG TagFilterContext = DRV_TAG('F', 'C', 'X', 'T');
constexpr ULONG TagFilterAttachment = DRV_TAG('C', 'L', 'H', 'D');
constexpr ULONG TagRequestRecord = DRV_TAG('R', 'Q', 'S', 'T');

// Other tagged records.
constexpr ULONG TagBinding = DRV_TAG('B', 'I', 'N', 'D');
constexpr ULONG TagPacketOrigin = DRV_TAG('P', 'K', 'T', ' ');
constexpr ULONG TagPacketVok = DRV_TAG('V', 'O', 'K', ' ');
constexpr ULONG TagPlugin = DRV_TAG('P', 'L', 'U', 'G');

static_assert(TagMem == 0x204D454DUL, "MEM reads 4D 45 4D 20 in memory");
static_assert(DrvPoolTag == 0x204B4F56UL, "pool tag reads 'VOK ' in memory");
