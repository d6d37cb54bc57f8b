// Packet attribute services.
//
// How the media-specific chain is kept. A chain is a run of entries (next
// entry offset, class, size of the class information, the information)
// ended by a terminating entry of three zero words, which the chain's size
// counts:
//
//     class 0, 4 bytes          terminator
//     [16 | 0 | 4 | v v v v]    [0 | 0 | 0]          size 28
//
// The first service that reads a packet copies its chain (wherever the
// out-of-band block points: after a clone, into the packet it was cloned
// from) into the packet's own mediaInfoCopy and points the block there;
// every later change is made in that copy. The value of each known class
// is also kept in a slot of the context, so a get needs no walk. A chain
// never grows beyond the 128 bytes of mediaInfoCopy, and no walk reads an
// entry that does not lie wholly inside the chain.
//
// The attributes word. attributeFlags is 0 until a service first reads the
// packet, then holds the bits of what is present. A plugin may change the
// packet's information without these services: each call therefore takes
// the per-packet bits from the entries again and reads the chain again when
// the block no longer points at the packet's own copy (a few loads).
#include "winabs_attribute.h"

#include <nt/seh.h>

#include "drvtext.h"
#include "packet.h"

namespace {

// The attribute part of the packet context (its attributeArea).
typedef struct AttributeArea {
    ULONG unused12C;
    UCHAR slots[8][8];  // the known media classes' values, by class index
    ULONG unused170[2];
    UCHAR ipSecCopy[8];  // what IpSecPacketInfo points to after a set or copy
    ULONG unused180[28];
} AttributeArea;
static_assert(sizeof(AttributeArea) == sizeof(PacketContext::attributeArea), "fills the context's area");
static_assert(PACKET_CONTEXT_AT(attributeArea) + FIELD_OFFSET(AttributeArea, slots) == 0x130, "value slots");
static_assert(PACKET_CONTEXT_AT(attributeArea) + FIELD_OFFSET(AttributeArea, ipSecCopy) == 0x178, "IPsec copy");

constexpr ULONG kChainRoom = sizeof(PacketContext::mediaInfoCopy);
constexpr ULONG kEntryHeader = FIELD_OFFSET(MEDIA_SPECIFIC_INFORMATION, ClassInformation);
static_assert(kChainRoom == 128, "a packet's own chain holds 128 bytes");

// The known media classes by index; index i has the attribute bit 0x100 << i.
struct MediaClass {
    ULONG classId;
    ULONG bytes;
};
constexpr MediaClass kMediaClasses[8] = {{0, 4}, {1, 4}, {2, 8}, {3, 8}, {0xF0, 4}, {0xF1, 4}, {0xF4, 4}, {0xFF, 4}};
static_assert(PacketAttributeMediaIrdaInfo == 0x100u << 2 && PacketAttributeMediaClassFF == 0x100u << 7,
              "media bits follow the class index");
// The order in which a new chain takes the classes present.
constexpr int kBuildOrder[8] = {0, 1, 2, 3, 4, 5, 7, 6};

// Per-packet entries of the four single attributes, and of the other ones
// in the order of their value words 1 to 6.
struct PerPacket {
    ULONG type;
    NDIS_PER_PACKET_INFO entry;
};
constexpr PerPacket kPerPacket[4] = {{PacketAttributeChecksum, TcpIpChecksumPacketInfo},
                                     {PacketAttributeIpSec, IpSecPacketInfo},
                                     {PacketAttributeLargeSend, TcpLargeSendPacketInfo},
                                     {PacketAttributePriority, Ieee8021pPriority}};
constexpr NDIS_PER_PACKET_INFO kOtherEntries[6] = {ClassificationHandlePacketInfo, NdisReserved,
                                                    ScatterGatherListPacketInfo, OriginalPacketInfo,
                                                    PacketCancelId, OriginalNetBufferList};

constexpr ULONG kBlockValueBytes = 32;

// ---- Packet access -------------------------------------------------------------

inline bool HasOob(PNDIS_PACKET p)
{
    return (p->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS) != 0 && p->Private.NdisPacketOobOffset != 0;
}
inline PVOID& Entry(PNDIS_PACKET p, NDIS_PER_PACKET_INFO which) { return NDIS_PER_PACKET_INFO_FROM_PACKET(p, which); }
inline AttributeArea* Area(PNDIS_PACKET p) { return (AttributeArea*)PktContext(p)->attributeArea; }
inline PUCHAR OwnChain(PNDIS_PACKET p) { return PktContext(p)->mediaInfoCopy; }
inline ULONG& Cache(PNDIS_PACKET p) { return PktContext(p)->attributeFlags; }

inline ULONG Word(const UCHAR* at)
{
    ULONG w;
    RtlCopyMemory(&w, at, sizeof w);
    return w;
}
inline void PutWord(PUCHAR at, ULONG w) { RtlCopyMemory(at, &w, sizeof w); }

bool HasChain(PNDIS_PACKET p)
{
    if (!HasOob(p) || (p->Private.NdisPacketFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO) == 0) return false;
    const PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(p);
    return oob->MediaSpecificInformation != NULL && oob->SizeMediaSpecificInfo != 0;
}
inline ULONG ChainSize(PNDIS_PACKET p) { return HasChain(p) ? NDIS_OOB_DATA_FROM_PACKET(p)->SizeMediaSpecificInfo : 0; }

// Points the packet's media-specific information at its own chain of
// `size` bytes; size 0 clears it.
void PointAtOwnChain(PNDIS_PACKET p, ULONG size)
{
    if (size != 0) {
        NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(p, OwnChain(p), size);
        return;
    }
    PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(p);
    oob->MediaSpecificInformation = NULL;
    oob->SizeMediaSpecificInfo = 0;
    p->Private.NdisPacketFlags &= (UCHAR)~fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
}

int MediaIndexOfType(ULONG type)
{
    for (int i = 0; i < 8; ++i)
        if (type == (0x100u << i)) return i;
    return -1;
}

int MediaIndexOfClass(ULONG classId)
{
    for (int i = 0; i < 8; ++i)
        if (kMediaClasses[i].classId == classId) return i;
    return -1;
}

const PerPacket* PerPacketOfType(ULONG type)
{
    for (const PerPacket& entry : kPerPacket)
        if (entry.type == type) return &entry;
    return NULL;
}

ULONG PerPacketBits(PNDIS_PACKET p)
{
    ULONG bits = 0;
    for (const PerPacket& entry : kPerPacket)
        if (Entry(p, entry.entry) != NULL) bits |= entry.type;
    return bits;
}

// The media bits of the packet's own chain of `size` bytes, with the values
// of the known classes copied into their slots.
ULONG ReadOwnChain(PNDIS_PACKET p, ULONG size)
{
    const PUCHAR chain = OwnChain(p);
    ULONG bits = 0;
    ULONG at = 0;
    while (size - at >= kEntryHeader) {
        const ULONG next = Word(chain + at);
        const ULONG bytes = Word(chain + at + 8);
        if (bytes == 0) break;
        const int i = MediaIndexOfClass(Word(chain + at + 4));
        if (i >= 0 && kMediaClasses[i].bytes <= size - at - kEntryHeader) {
            bits |= 0x100u << i;
            RtlCopyMemory(Area(p)->slots[i], chain + at + kEntryHeader, kMediaClasses[i].bytes);
        }
        if (next == 0 || next > size - at) break;
        at += next;
    }
    return bits;
}

// ---- The query ----------------------------------------------------------------

// Computes the attributes word from the packet, taking the private copy of
// its chain.
StatusCode Compute(PNDIS_PACKET p)
{
    if (!HasOob(p)) {
        Cache(p) = PacketAttributeFlags;
        return StatusNoOobData;
    }
    ULONG flags = PacketAttributeFlags | PacketAttributeOutOfBand | PerPacketBits(p) | PacketAttributeOtherPerPacket;
    if (HasChain(p)) {
        PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(p);
        const ULONG size = oob->SizeMediaSpecificInfo;
        if (size > kChainRoom) {
            Cache(p) = 0;
            return StatusBufferTooSmall;
        }
        if (oob->MediaSpecificInformation != OwnChain(p)) {
            RtlMoveMemory(OwnChain(p), oob->MediaSpecificInformation, size);
            PointAtOwnChain(p, size);
        }
        flags |= ReadOwnChain(p, size);
    }
    Cache(p) = flags;
    return StatusSuccess;
}

// The query step every service starts with.
StatusCode Query(PNDIS_PACKET p, PULONG flags)
{
    ULONG& cache = Cache(p);
    StatusCode status = StatusSuccess;
    if (cache == 0) {
        status = Compute(p);
    } else if (HasOob(p)) {
        if (HasChain(p) && NDIS_OOB_DATA_FROM_PACKET(p)->MediaSpecificInformation != OwnChain(p)) {
            status = Compute(p);
        } else {
            cache = (cache & ~PacketAttributeAllPerPacket) | PerPacketBits(p);
            if (!HasChain(p)) cache &= ~PacketAttributeAllMedia;
        }
    }
    if (flags != NULL && (StatusIsSuccess(status) || status == StatusNoOobData)) *flags = cache;
    return status;
}

// The query as the other services run it: a packet without an out-of-band
// block goes on to the type's own rules, which answer StatusNoOobData for
// every type that needs the block.
inline StatusCode Prepare(PNDIS_PACKET p)
{
    StatusCode status = Query(p, NULL);
    return status == StatusNoOobData ? StatusSuccess : status;
}

// ---- The chain ------------------------------------------------------------------

// A new chain from the media bits of the attributes word.
StatusCode BuildChain(PNDIS_PACKET p)
{
    const ULONG flags = Cache(p);
    ULONG total = kEntryHeader;
    for (int i : kBuildOrder)
        if (flags & (0x100u << i)) total += kEntryHeader + kMediaClasses[i].bytes;
    if (total == kEntryHeader) {
        PointAtOwnChain(p, 0);
        return StatusSuccess;
    }
    if (total > kChainRoom) return StatusBufferTooSmall;
    PUCHAR at = OwnChain(p);
    for (int i : kBuildOrder) {
        if ((flags & (0x100u << i)) == 0) continue;
        const ULONG bytes = kMediaClasses[i].bytes;
        PutWord(at, kEntryHeader + bytes);
        PutWord(at + 4, kMediaClasses[i].classId);
        PutWord(at + 8, bytes);
        RtlCopyMemory(at + kEntryHeader, Area(p)->slots[i], bytes);
        at += kEntryHeader + bytes;
    }
    RtlZeroMemory(at, kEntryHeader);
    PointAtOwnChain(p, total);
    return StatusSuccess;
}

// Writes the slot of class `index` into the chain: over the class's entry,
// or as a new entry where the terminator stands.
StatusCode AddOrUpdate(PNDIS_PACKET p, int index)
{
    if (!HasChain(p)) return BuildChain(p);
    const PUCHAR chain = OwnChain(p);
    const ULONG size = ChainSize(p);
    const ULONG bytes = kMediaClasses[index].bytes;
    for (ULONG at = 0;;) {
        if (size - at < kEntryHeader) return StatusInvalidParameter;
        const ULONG next = Word(chain + at);
        const ULONG entryBytes = Word(chain + at + 8);
        if (entryBytes == 0) {
            const ULONG end = at + kEntryHeader + bytes + kEntryHeader;
            if (end > kChainRoom) return StatusBufferTooSmall;
            PutWord(chain + at, kEntryHeader + bytes);
            PutWord(chain + at + 4, kMediaClasses[index].classId);
            PutWord(chain + at + 8, bytes);
            RtlCopyMemory(chain + at + kEntryHeader, Area(p)->slots[index], bytes);
            RtlZeroMemory(chain + at + kEntryHeader + bytes, kEntryHeader);
            PointAtOwnChain(p, end);
            return StatusSuccess;
        }
        if (Word(chain + at + 4) == kMediaClasses[index].classId) {
            // The entry keeps its recorded size; never more than the value
            // holds or the chain has room for.
            ULONG n = entryBytes < bytes ? entryBytes : bytes;
            if (n > size - at - kEntryHeader) n = size - at - kEntryHeader;
            RtlCopyMemory(chain + at + kEntryHeader, Area(p)->slots[index], n);
            return StatusSuccess;
        }
        if (next == 0 || next > size - at) return StatusInvalidParameter;
        at += next;
    }
}

// Deletes the entry of class `index` from the chain.
StatusCode DeleteEntry(PNDIS_PACKET p, int index)
{
    if (!HasChain(p)) return StatusAttributeAbsent;
    const PUCHAR chain = OwnChain(p);
    const ULONG size = ChainSize(p);
    for (ULONG at = 0;;) {
        if (size - at < kEntryHeader) return StatusInvalidParameter;
        const ULONG next = Word(chain + at);
        if (Word(chain + at + 8) == 0) return StatusAttributeAbsent;
        if (next > size - at) return StatusInvalidParameter;
        if (Word(chain + at + 4) == kMediaClasses[index].classId) {
            const ULONG span = next != 0 ? next : size - at;
            const ULONG remaining = size - span;
            if (remaining <= kEntryHeader) {
                PointAtOwnChain(p, 0);
            } else {
                RtlMoveMemory(chain + at, chain + at + span, size - at - span);
                PointAtOwnChain(p, remaining);
            }
            return StatusSuccess;
        }
        if (next == 0) return StatusInvalidParameter;
        at += next;
    }
}

// The destination's chain becomes a private copy of the source's (none when
// the source has none); its media bits and slots follow the new chain.
void CopyChain(PNDIS_PACKET source, PNDIS_PACKET destination)
{
    const ULONG size = ChainSize(source);  // the source's own copy, at most 128 bytes
    if (size != 0) RtlCopyMemory(OwnChain(destination), OwnChain(source), size);
    PointAtOwnChain(destination, size);
    Cache(destination) = (Cache(destination) & ~PacketAttributeAllMedia) | ReadOwnChain(destination, size);
}

// ---- Values ----------------------------------------------------------------------

ULONG ValueBytes(ULONG type)
{
    if (type == PacketAttributeFlags) return 4;
    if (type == PacketAttributeOutOfBand || type == PacketAttributeOtherPerPacket) return kBlockValueBytes;
    const int media = MediaIndexOfType(type);
    if (media >= 0) return kMediaClasses[media].bytes;
    if (type == PacketAttributeIpSec) return 8;
    if (PerPacketOfType(type) != NULL) return 4;
    return 0;
}

// The 32-byte values: the out-of-band block's words 2 to 7, or the other
// per-packet entries in words 1 to 6.
void ReadBlockValue(PNDIS_PACKET p, ULONG type, PULONG words)
{
    if (type == PacketAttributeOutOfBand) {
        const PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(p);
        RtlCopyMemory(&words[2], &oob->TimeToSend, 8);
        RtlCopyMemory(&words[4], &oob->TimeReceived, 8);
        words[6] = oob->HeaderSize;
        words[7] = (ULONG)oob->Status;
    } else {
        for (int i = 0; i < 6; ++i) words[1 + i] = (ULONG)(ULONG_PTR)Entry(p, kOtherEntries[i]);
    }
}

void WriteBlockValue(PNDIS_PACKET p, ULONG type, const ULONG* words)
{
    if (type == PacketAttributeOutOfBand) {
        PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(p);
        RtlCopyMemory(&oob->TimeToSend, &words[2], 8);
        RtlCopyMemory(&oob->TimeReceived, &words[4], 8);
        oob->HeaderSize = words[6];
        oob->Status = (NDIS_STATUS)words[7];
    } else {
        for (int i = 0; i < 6; ++i) Entry(p, kOtherEntries[i]) = (PVOID)(ULONG_PTR)words[1 + i];
    }
}

// Words of a 32-byte value a get writes: word 0 and words 2-7 of the block,
// words 0-6 of the other entries.
inline ULONG FirstValueWord(ULONG type) { return type == PacketAttributeOutOfBand ? 2 : 1; }

StatusCode Get(ULONG type, PNDIS_PACKET p, PVOID value, PULONG size)
{
    StatusCode status = Prepare(p);
    if (!StatusIsSuccess(status)) return status;
    const ULONG flags = Cache(p);
    const ULONG bytes = ValueBytes(type);
    if (bytes == 0) return StatusNoAttribute;
    const bool needsBit = type != PacketAttributeFlags && type != PacketAttributeOutOfBand;
    if (needsBit && (flags & type) == 0) return StatusNoAttribute;
    if (type == PacketAttributeOutOfBand && !HasOob(p)) return StatusNoOobData;
    if (*size < bytes) return StatusBadSize;

    PUCHAR out = (PUCHAR)value;
    const int media = MediaIndexOfType(type);
    if (type == PacketAttributeFlags) {
        PutWord(out, p->Private.Flags);
    } else if (bytes == kBlockValueBytes) {
        ULONG words[8];
        ReadBlockValue(p, type, words);
        words[0] = 0;
        const ULONG first = FirstValueWord(type), last = type == PacketAttributeOutOfBand ? 7 : 6;
        PutWord(out, 0);
        RtlCopyMemory(out + 4 * first, &words[first], 4 * (last - first + 1));
    } else if (media >= 0) {
        RtlCopyMemory(out, Area(p)->slots[media], bytes);
    } else if (type == PacketAttributeIpSec) {
        RtlCopyMemory(out, Entry(p, IpSecPacketInfo), 8);
    } else {
        PutWord(out, (ULONG)(ULONG_PTR)Entry(p, PerPacketOfType(type)->entry));
    }
    *size = bytes;
    return StatusSuccess;
}

// Stores a media class's value and writes it into the chain; on failure the
// packet and its attributes word are as they were.
StatusCode StoreMediaValue(PNDIS_PACKET p, int index, const UCHAR* value)
{
    UCHAR before[8];
    const ULONG flags = Cache(p);
    const ULONG bytes = kMediaClasses[index].bytes;
    RtlCopyMemory(before, Area(p)->slots[index], bytes);
    RtlCopyMemory(Area(p)->slots[index], value, bytes);
    Cache(p) = flags | (0x100u << index);
    StatusCode status = AddOrUpdate(p, index);
    if (!StatusIsSuccess(status)) {
        RtlCopyMemory(Area(p)->slots[index], before, bytes);
        Cache(p) = flags;
    }
    return status;
}

StatusCode Set(ULONG type, PNDIS_PACKET p, PVOID value, ULONG size)
{
    StatusCode status = Prepare(p);
    if (!StatusIsSuccess(status)) return status;
    const ULONG bytes = ValueBytes(type);
    if (bytes == 0) return StatusNoAttribute;
    if (type == PacketAttributeFlags) {
        if (size != 4) return StatusBadSize;
        p->Private.Flags = Word((const UCHAR*)value);
        Cache(p) |= PacketAttributeFlags;
        return StatusSuccess;
    }
    if (!HasOob(p)) return StatusNoOobData;
    if (size != bytes) return StatusBadSize;
    const PUCHAR in = (PUCHAR)value;
    if (bytes == kBlockValueBytes) {
        ULONG words[8];
        RtlCopyMemory(words, in, sizeof words);
        if (words[0] != 0) return StatusBadSize;
        WriteBlockValue(p, type, words);
    } else if (MediaIndexOfType(type) >= 0) {
        return StoreMediaValue(p, MediaIndexOfType(type), in);
    } else if (type == PacketAttributeIpSec) {
        RtlCopyMemory(Area(p)->ipSecCopy, in, 8);
        Entry(p, IpSecPacketInfo) = Area(p)->ipSecCopy;
    } else {
        Entry(p, PerPacketOfType(type)->entry) = (PVOID)(ULONG_PTR)Word(in);
    }
    Cache(p) |= type;
    return StatusSuccess;
}

void ClearPerPacket(PNDIS_PACKET p, ULONG types)
{
    for (const PerPacket& entry : kPerPacket) {
        if (types & entry.type) Entry(p, entry.entry) = NULL;
    }
    Cache(p) &= ~types;
}

StatusCode Remove(ULONG type, PNDIS_PACKET p)
{
    StatusCode status = Prepare(p);
    if (!StatusIsSuccess(status)) return status;
    const ULONG flags = Cache(p);
    if (type == PacketAttributeFlags || type == PacketAttributeOutOfBand || type == PacketAttributeOtherPerPacket)
        return StatusNotRemovable;
    const int media = MediaIndexOfType(type);
    if (media >= 0 || PerPacketOfType(type) != NULL) {
        if ((flags & type) == 0) return StatusNoAttribute;
        if (media < 0) {
            ClearPerPacket(p, type);
            return StatusSuccess;
        }
        Cache(p) = flags & ~type;
        return DeleteEntry(p, media);
    }
    if (type != PacketAttributeAllMedia && type != PacketAttributeAllPerPacket && type != PacketAttributeEverything)
        return StatusNoAttribute;
    if ((type & PacketAttributeAllMedia) && (flags & PacketAttributeAllMedia)) {
        Cache(p) &= ~PacketAttributeAllMedia;
        PointAtOwnChain(p, 0);
    }
    if ((type & PacketAttributeAllPerPacket) && (flags & PacketAttributeAllPerPacket))
        ClearPerPacket(p, PacketAttributeAllPerPacket);
    return StatusSuccess;
}

// One of the four per-packet attributes, where the source has it.
bool CopyPerPacket(const PerPacket& entry, PNDIS_PACKET source, PNDIS_PACKET destination)
{
    PVOID value = Entry(source, entry.entry);
    if (value == NULL) return false;
    if (entry.type == PacketAttributeIpSec) {
        RtlCopyMemory(Area(destination)->ipSecCopy, value, 8);
        value = Area(destination)->ipSecCopy;
    }
    Entry(destination, entry.entry) = value;
    Cache(destination) |= entry.type;
    return true;
}

void CopyAllPerPacket(PNDIS_PACKET source, PNDIS_PACKET destination)
{
    for (const PerPacket& entry : kPerPacket) CopyPerPacket(entry, source, destination);
}

// The source's out-of-band block over the destination's, which keeps its
// own media-specific information.
void CopyBlock(PNDIS_PACKET source, PNDIS_PACKET destination)
{
    const ULONG ownSize = ChainSize(destination);
    RtlCopyMemory(NDIS_OOB_DATA_FROM_PACKET(destination), NDIS_OOB_DATA_FROM_PACKET(source),
                  sizeof(NDIS_PACKET_OOB_DATA));
    PointAtOwnChain(destination, ownSize);
    Cache(destination) |= PacketAttributeOutOfBand;
}

StatusCode Copy(ULONG type, PNDIS_PACKET source, PNDIS_PACKET destination)
{
    StatusCode status = Prepare(source);
    if (!StatusIsSuccess(status)) return status;
    // The destination's word and private chain must be current before any
    // bit of it changes.
    status = Prepare(destination);
    if (!StatusIsSuccess(status)) return status;
    const bool known = ValueBytes(type) != 0 || type == PacketAttributeAllMedia ||
                       type == PacketAttributeAllPerPacket || type == PacketAttributeEverything;
    if (!known) return StatusNoAttribute;
    if (type == PacketAttributeFlags || type == PacketAttributeEverything) {
        destination->Private.Flags = source->Private.Flags;
        Cache(destination) |= PacketAttributeFlags;
        if (type == PacketAttributeFlags) return StatusSuccess;
    }
    if (!HasOob(destination) || !HasOob(source)) return StatusNoOobData;

    const int media = MediaIndexOfType(type);
    const PerPacket* perPacket = PerPacketOfType(type);
    if (type == PacketAttributeEverything) {
        CopyBlock(source, destination);
        CopyChain(source, destination);
        CopyAllPerPacket(source, destination);
        return StatusSuccess;
    }
    if (type == PacketAttributeOutOfBand) {
        CopyBlock(source, destination);
        return StatusSuccess;
    }
    if (media >= 0) {
        if ((Cache(source) & type) == 0) return StatusNoAttribute;
        return StoreMediaValue(destination, media, Area(source)->slots[media]);
    }
    if (type == PacketAttributeAllMedia) {
        if ((Cache(source) & PacketAttributeAllMedia) == 0) return StatusNoAttribute;
        CopyChain(source, destination);
        return StatusSuccess;
    }
    if (perPacket != NULL) return CopyPerPacket(*perPacket, source, destination) ? StatusSuccess : StatusNoAttribute;
    if (type == PacketAttributeAllPerPacket) {
        CopyAllPerPacket(source, destination);
        return (Cache(destination) & PacketAttributeAllPerPacket) ? StatusSuccess : StatusNoAttribute;
    }
    // The other per-packet entries.
    for (NDIS_PER_PACKET_INFO which : kOtherEntries) Entry(destination, which) = Entry(source, which);
    Cache(destination) |= PacketAttributeOtherPerPacket;
    return StatusSuccess;
}

}  // namespace

// ---- The services: each body runs inside an exception guard ------------------

#define ATTRIBUTE_GUARDED(body)                  \
    volatile StatusCode result_;                 \
    SEH_TRY {                                    \
        result_ = (body);                        \
    } SEH_EXCEPT {                               \
        DrvTrace("winabs_attribute", __LINE__);  \
        result_ = StatusException;               \
    } SEH_END;                                   \
    return result_

StatusCode VOK_STDCALL ApiQueryPacketAttributes(PluginRegistration*, PNDIS_PACKET packet, PULONG flags)
{
    ATTRIBUTE_GUARDED(Query(packet, flags));
}

StatusCode VOK_STDCALL ApiGetPacketAttribute(PluginRegistration*, ULONG type, PNDIS_PACKET packet, PVOID value,
                                             PULONG size)
{
    ATTRIBUTE_GUARDED(Get(type, packet, value, size));
}

StatusCode VOK_STDCALL ApiSetPacketAttribute(PluginRegistration*, ULONG type, PNDIS_PACKET packet, PVOID value,
                                             ULONG size)
{
    ATTRIBUTE_GUARDED(Set(type, packet, value, size));
}

StatusCode VOK_STDCALL ApiRemovePacketAttribute(PluginRegistration*, ULONG type, PNDIS_PACKET packet)
{
    ATTRIBUTE_GUARDED(Remove(type, packet));
}

StatusCode VOK_STDCALL ApiCopyPacketAttribute(PluginRegistration*, ULONG type, PNDIS_PACKET source,
                                              PNDIS_PACKET destination)
{
    ATTRIBUTE_GUARDED(Copy(type, source, destination));
}
