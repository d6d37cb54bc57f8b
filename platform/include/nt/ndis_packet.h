// NDIS packets and buffers: the packet descriptor with its out-of-band block
// and per-packet information, the memory descriptor list used as the buffer
// descriptor, and the routines that allocate, chain, query and copy them.
// Every layout is the 32-bit one: drivers and plugins read these fields by
// offset, so each offset they use is fixed below.
#pragma once
#include <nt/ndis.h>  // the packet layer completes the NDIS interface

// ---- Buffers: memory descriptor lists --------------------------------------

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12

// Pages touched by `Size` bytes starting at `Va`.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))

// MdlFlags
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_NETWORK_HEADER 0x1000

typedef struct _EPROCESS *PEPROCESS;

// Describes ByteCount bytes at StartVa + ByteOffset (StartVa is page
// aligned). MappedSystemVa is the address drivers read the bytes through.
// The platform keeps no page-frame array after the descriptor: Size is the
// descriptor alone.
typedef struct _MDL {
    struct _MDL *Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL;
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, Next) == 0x00);
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, Size) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, MdlFlags) == 0x06);
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, Process) == 0x08);
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, MappedSystemVa) == 0x0C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, StartVa) == 0x10);
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, ByteCount) == 0x14);
NT_ASSERT_LAYOUT(FIELD_OFFSET(MDL, ByteOffset) == 0x18);
NT_ASSERT_LAYOUT(sizeof(MDL) == 0x1C);

typedef MDL NDIS_BUFFER, *PNDIS_BUFFER;

#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PUCHAR)(Mdl)->StartVa + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetSystemAddressForMdl(Mdl) ((Mdl)->MappedSystemVa)
#define NDIS_BUFFER_TO_SPAN_PAGES(Buffer) \
    ((Buffer)->ByteCount == 0 ? 1 : ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(Buffer), (Buffer)->ByteCount))
#define NdisBufferLength(Buffer) MmGetMdlByteCount(Buffer)
#define NdisBufferVirtualAddress(Buffer) MmGetSystemAddressForMdl(Buffer)

// Priorities of NdisQueryBufferSafe.
typedef enum _MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;

// ---- Packets ---------------------------------------------------------------

// The part of a packet NDIS manages. Head..Tail is the buffer chain.
// TotalLength, Count and PhysicalCount are valid only while ValidCounts is
// TRUE: NdisQueryPacket recomputes them otherwise; the chain routines clear
// ValidCounts and leave the numbers alone.
typedef struct _NDIS_PACKET_PRIVATE {
    UINT PhysicalCount;
    UINT TotalLength;
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    NDIS_HANDLE Pool;  // the packet pool the packet came from
    UINT Count;
    ULONG Flags;
    BOOLEAN ValidCounts;
    UCHAR NdisPacketFlags;
    USHORT NdisPacketOobOffset;  // from the packet's start to its out-of-band block
} NDIS_PACKET_PRIVATE, *PNDIS_PACKET_PRIVATE;

// NdisPacketFlags
#define fPACKET_WRAPPER_RESERVED 0x3F
#define fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO 0x40
#define fPACKET_ALLOCATED_BY_NDIS 0x80

struct _NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    union {
        struct {
            UCHAR MiniportReserved[2 * sizeof(PVOID)];
            UCHAR WrapperReserved[2 * sizeof(PVOID)];
        };
        struct {
            UCHAR MiniportReservedEx[3 * sizeof(PVOID)];
            UCHAR WrapperReservedEx[sizeof(PVOID)];
        };
        struct {
            UCHAR MacReserved[4 * sizeof(PVOID)];
        };
    };
    ULONG_PTR Reserved[2];
    // ProtocolReservedLength bytes, as the pool was created with.
    UCHAR ProtocolReserved[1];
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.PhysicalCount) == 0x00);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.TotalLength) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Head) == 0x08);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Tail) == 0x0C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Pool) == 0x10);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Count) == 0x14);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Flags) == 0x18);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.ValidCounts) == 0x1C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.NdisPacketFlags) == 0x1D);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.NdisPacketOobOffset) == 0x1E);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, MiniportReserved) == 0x20);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, WrapperReserved) == 0x28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, WrapperReservedEx) == 0x2C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Reserved) == 0x30);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, ProtocolReserved) == 0x38);

// The NDIS_PACKET words of the offset table published to plugins.
#define NDIS_PACKET_TOTAL_LENGTH_OFFSET 0x04
#define NDIS_PACKET_TAIL_OFFSET 0x0C
#define NDIS_PACKET_POOL_OFFSET 0x10
#define NDIS_PACKET_COUNT_OFFSET 0x14
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.TotalLength) == NDIS_PACKET_TOTAL_LENGTH_OFFSET);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Tail) == NDIS_PACKET_TAIL_OFFSET);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Pool) == NDIS_PACKET_POOL_OFFSET);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, Private.Count) == NDIS_PACKET_COUNT_OFFSET);

// Out-of-band data: at NdisPacketOobOffset from the packet, 8-byte aligned.
typedef struct _NDIS_PACKET_OOB_DATA {
    union {
        ULONGLONG TimeToSend;
        ULONGLONG TimeSent;
    };
    ULONGLONG TimeReceived;
    UINT HeaderSize;
    UINT SizeMediaSpecificInfo;
    PVOID MediaSpecificInformation;
    NDIS_STATUS Status;
} NDIS_PACKET_OOB_DATA, *PNDIS_PACKET_OOB_DATA;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET_OOB_DATA, TimeToSend) == 0x00);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET_OOB_DATA, TimeReceived) == 0x08);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET_OOB_DATA, HeaderSize) == 0x10);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET_OOB_DATA, SizeMediaSpecificInfo) == 0x14);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET_OOB_DATA, MediaSpecificInformation) == 0x18);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET_OOB_DATA, Status) == 0x1C);
NT_ASSERT_LAYOUT(sizeof(NDIS_PACKET_OOB_DATA) == 0x20);

// Per-packet information: the array right after the out-of-band block.
typedef enum _NDIS_PER_PACKET_INFO {
    TcpIpChecksumPacketInfo,
    IpSecPacketInfo,
    TcpLargeSendPacketInfo,
    ClassificationHandlePacketInfo,
    NdisReserved,
    ScatterGatherListPacketInfo,
    Ieee8021pPriority,
    OriginalPacketInfo,
    PacketCancelId,
    OriginalNetBufferList,
    CachedNetBufferList,
    ShortPacketPaddingInfo,
    MaxPerPacketInfo
} NDIS_PER_PACKET_INFO, *PNDIS_PER_PACKET_INFO;

typedef struct _NDIS_PACKET_EXTENSION {
    PVOID NdisPacketInfo[MaxPerPacketInfo];
} NDIS_PACKET_EXTENSION, *PNDIS_PACKET_EXTENSION;
NT_ASSERT_LAYOUT(sizeof(NDIS_PACKET_EXTENSION) == 48);

// Media-specific information: a chain of these, each NextEntryOffset bytes
// from the previous one.
typedef enum _NDIS_CLASS_ID {
    NdisClass802_3Priority,
    NdisClassWirelessWanMbxMailbox,
    NdisClassIrdaPacketInfo,
    NdisClassAtmAALInfo
} NDIS_CLASS_ID;

typedef struct _MEDIA_SPECIFIC_INFORMATION {
    UINT NextEntryOffset;
    NDIS_CLASS_ID ClassId;
    UINT Size;
    UCHAR ClassInformation[1];
} MEDIA_SPECIFIC_INFORMATION, *PMEDIA_SPECIFIC_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(MEDIA_SPECIFIC_INFORMATION, ClassInformation) == 12);

// ---- Packet field access ---------------------------------------------------
// Only packets allocated by NDIS (fPACKET_ALLOCATED_BY_NDIS) have an
// out-of-band block; the OOB accessors below are for those packets.

#define NDIS_OOB_DATA_FROM_PACKET(P) \
    ((PNDIS_PACKET_OOB_DATA)((PUCHAR)(P) + (P)->Private.NdisPacketOobOffset))
#define NDIS_PACKET_EXTENSION_FROM_PACKET(P) \
    ((PNDIS_PACKET_EXTENSION)((PUCHAR)(P) + (P)->Private.NdisPacketOobOffset + sizeof(NDIS_PACKET_OOB_DATA)))
#define NDIS_PER_PACKET_INFO_FROM_PACKET(P, Id) (NDIS_PACKET_EXTENSION_FROM_PACKET(P)->NdisPacketInfo[(Id)])

#define NDIS_GET_PACKET_HEADER_SIZE(P) (NDIS_OOB_DATA_FROM_PACKET(P)->HeaderSize)
#define NDIS_SET_PACKET_HEADER_SIZE(P, Size) (NDIS_OOB_DATA_FROM_PACKET(P)->HeaderSize = (Size))
#define NDIS_GET_PACKET_STATUS(P) (NDIS_OOB_DATA_FROM_PACKET(P)->Status)
#define NDIS_SET_PACKET_STATUS(P, S) (NDIS_OOB_DATA_FROM_PACKET(P)->Status = (S))
#define NDIS_GET_PACKET_TIME_TO_SEND(P) (NDIS_OOB_DATA_FROM_PACKET(P)->TimeToSend)
#define NDIS_SET_PACKET_TIME_TO_SEND(P, T) (NDIS_OOB_DATA_FROM_PACKET(P)->TimeToSend = (T))
#define NDIS_GET_PACKET_TIME_SENT(P) (NDIS_OOB_DATA_FROM_PACKET(P)->TimeSent)
#define NDIS_SET_PACKET_TIME_SENT(P, T) (NDIS_OOB_DATA_FROM_PACKET(P)->TimeSent = (T))
#define NDIS_GET_PACKET_TIME_RECEIVED(P) (NDIS_OOB_DATA_FROM_PACKET(P)->TimeReceived)
#define NDIS_SET_PACKET_TIME_RECEIVED(P, T) (NDIS_OOB_DATA_FROM_PACKET(P)->TimeReceived = (T))
#define NDIS_GET_ORIGINAL_PACKET(P) NDIS_PER_PACKET_INFO_FROM_PACKET(P, OriginalPacketInfo)
#define NDIS_SET_ORIGINAL_PACKET(P, O) (NDIS_PER_PACKET_INFO_FROM_PACKET(P, OriginalPacketInfo) = (O))
#define NDIS_GET_PACKET_CANCEL_ID(P) NDIS_PER_PACKET_INFO_FROM_PACKET(P, PacketCancelId)
#define NDIS_SET_PACKET_CANCEL_ID(P, Id) (NDIS_PER_PACKET_INFO_FROM_PACKET(P, PacketCancelId) = (Id))

// Media-specific information: set only on packets allocated by NDIS, where it
// also marks the information present; read as null and 0 unless present.
static inline void NdisPacketSetMediaSpecificInfo(PNDIS_PACKET P, PVOID Info, UINT Size)
{
    if (P->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS) {
        P->Private.NdisPacketFlags |= fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
        NDIS_OOB_DATA_FROM_PACKET(P)->MediaSpecificInformation = Info;
        NDIS_OOB_DATA_FROM_PACKET(P)->SizeMediaSpecificInfo = Size;
    }
}
static inline void NdisPacketGetMediaSpecificInfo(PNDIS_PACKET P, PVOID *Info, PUINT Size)
{
    if (!(P->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS) ||
        !(P->Private.NdisPacketFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO)) {
        *Info = NULL;
        *Size = 0;
    } else {
        *Info = NDIS_OOB_DATA_FROM_PACKET(P)->MediaSpecificInformation;
        *Size = NDIS_OOB_DATA_FROM_PACKET(P)->SizeMediaSpecificInfo;
    }
}
#define NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(P, Info, Size) NdisPacketSetMediaSpecificInfo((P), (Info), (Size))
#define NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(P, pInfo, pSize) \
    NdisPacketGetMediaSpecificInfo((P), (PVOID *)(pInfo), (PUINT)(pSize))

#define NdisGetPacketFlags(P) ((P)->Private.Flags)
#define NdisSetPacketFlags(P, F) ((P)->Private.Flags |= (F))
#define NdisClearPacketFlags(P, F) ((P)->Private.Flags &= ~(F))
#define NDIS_GET_PACKET_FLAGS(P) NdisGetPacketFlags(P)
#define NDIS_SET_PACKET_FLAGS(P, F) NdisSetPacketFlags((P), (F))
#define NdisGetPoolFromPacket(P) ((P)->Private.Pool)
#define NdisRecalculatePacketCounts(P) ((P)->Private.ValidCounts = FALSE)

// ---- Routines --------------------------------------------------------------
// All run at IRQL <= DISPATCH_LEVEL (the Dpr forms at DISPATCH_LEVEL) and take
// no system memory: pools hold every descriptor from their creation.

NT_BEGIN_DECLS

// NDIS_STATUS_RESOURCES and a null packet when the pool has no free
// descriptor. A new packet has no buffers, zero counts and flags, cleared
// out-of-band data and per-packet information, and fPACKET_ALLOCATED_BY_NDIS;
// its ProtocolReserved area is left as its last user left it.
NTKERNELAPI void NTAPI NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET *Packet, NDIS_HANDLE PoolHandle);
NTKERNELAPI void NTAPI NdisDprAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET *Packet, NDIS_HANDLE PoolHandle);
NTKERNELAPI void NTAPI NdisDprAllocatePacketNonInterlocked(PNDIS_STATUS Status, PNDIS_PACKET *Packet,
                                                            NDIS_HANDLE PoolHandle);
// Returns the packet to the pool in Private.Pool. The buffers stay the
// caller's.
NTKERNELAPI void NTAPI NdisFreePacket(PNDIS_PACKET Packet);
NTKERNELAPI void NTAPI NdisDprFreePacket(PNDIS_PACKET Packet);
NTKERNELAPI void NTAPI NdisDprFreePacketNonInterlocked(PNDIS_PACKET Packet);
// Empties the chain (the buffers stay the caller's) and clears ValidCounts.
NTKERNELAPI void NTAPI NdisReinitializePacket(PNDIS_PACKET Packet);
// Packets of the pool now allocated.
NTKERNELAPI UINT NTAPI NdisPacketPoolUsage(NDIS_HANDLE PoolHandle);
// Bytes of one descriptor of a pool with that protocol-reserved size.
NTKERNELAPI UINT NTAPI NdisPacketSize(UINT ProtocolReservedSize);

// A buffer descriptor over Length bytes of the caller's memory at
// VirtualAddress. NDIS_STATUS_RESOURCES and a null buffer when the pool has
// no free descriptor.
NTKERNELAPI void NTAPI NdisAllocateBuffer(PNDIS_STATUS Status, PNDIS_BUFFER *Buffer, NDIS_HANDLE PoolHandle,
                                          PVOID VirtualAddress, UINT Length);
// Frees the descriptor only, never the memory it describes.
NTKERNELAPI void NTAPI NdisFreeBuffer(PNDIS_BUFFER Buffer);
NTKERNELAPI void NTAPI NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID *VirtualAddress, PUINT Length);
NTKERNELAPI void NTAPI NdisQueryBufferSafe(PNDIS_BUFFER Buffer, PVOID *VirtualAddress, PUINT Length,
                                           MM_PAGE_PRIORITY Priority);
NTKERNELAPI void NTAPI NdisQueryBufferOffset(PNDIS_BUFFER Buffer, PUINT Offset, PUINT Length);
NTKERNELAPI void NTAPI NdisAdjustBufferLength(PNDIS_BUFFER Buffer, UINT Length);
NTKERNELAPI void NTAPI NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER *NextBuffer);
NTKERNELAPI ULONG NTAPI NdisBufferSpanPages(PNDIS_BUFFER Buffer);

// Any output may be null. Recomputes the counts first when ValidCounts is
// clear and a count is asked for.
NTKERNELAPI void NTAPI NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                                       PNDIS_BUFFER *FirstBuffer, PUINT TotalPacketLength);
NTKERNELAPI void NTAPI NdisQueryPacketLength(PNDIS_PACKET Packet, PUINT TotalPacketLength);
// Buffer may be a chain of its own: all of it is linked in.
NTKERNELAPI void NTAPI NdisChainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer);
NTKERNELAPI void NTAPI NdisChainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer);
// Null when the packet has no buffers; the buffer's Next is cleared.
NTKERNELAPI void NTAPI NdisUnchainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER *Buffer);
NTKERNELAPI void NTAPI NdisUnchainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER *Buffer);

// The whole per-packet information array, source to destination, for a
// packet sent down and for a send completed back up.
NTKERNELAPI void NTAPI NdisIMCopySendPerPacketInfo(PNDIS_PACKET DstPacket, PNDIS_PACKET SrcPacket);
NTKERNELAPI void NTAPI NdisIMCopySendCompletePerPacketInfo(PNDIS_PACKET DstPacket, PNDIS_PACKET SrcPacket);
// Copies up to BytesToCopy bytes of data between the packets' buffers; as
// many as both packets hold past their offsets.
NTKERNELAPI void NTAPI NdisCopyFromPacketToPacket(PNDIS_PACKET Destination, UINT DestinationOffset,
                                                  UINT BytesToCopy, PNDIS_PACKET Source, UINT SourceOffset,
                                                  PUINT BytesCopied);

NT_END_DECLS

#define NdisGetPacketCancelId(P) NDIS_GET_PACKET_CANCEL_ID(P)
#define NdisSetPacketCancelId(P, Id) NDIS_SET_PACKET_CANCEL_ID((P), (Id))
#define NdisGetFirstBufferFromPacketSafe(P, FirstBuffer, FirstVa, FirstLen, TotalLen, Priority) \
    NdisPacketFirstBuffer((P), (FirstBuffer), (FirstVa), (FirstLen), (TotalLen))
#define NdisGetFirstBufferFromPacket(P, FirstBuffer, FirstVa, FirstLen, TotalLen) \
    NdisPacketFirstBuffer((P), (FirstBuffer), (FirstVa), (FirstLen), (TotalLen))

// The first buffer, its address and length, and the packet's total length
// (the sum over the chain, whatever ValidCounts says).
static inline void NdisPacketFirstBuffer(PNDIS_PACKET P, PNDIS_BUFFER *FirstBuffer, PVOID *FirstVa,
                                         PUINT FirstLen, PUINT TotalLen)
{
    PNDIS_BUFFER b = P->Private.Head;
    UINT total = 0;
    *FirstBuffer = b;
    if (b != NULL) {
        *FirstVa = MmGetSystemAddressForMdl(b);
        *FirstLen = b->ByteCount;
        for (; b != NULL; b = b->Next) total += b->ByteCount;
    } else {
        *FirstVa = NULL;
        *FirstLen = 0;
    }
    *TotalLen = total;
}
