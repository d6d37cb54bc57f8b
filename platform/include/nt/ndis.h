// The NDIS library interface: status values, spin locks, events, memory and
// timing; driver registration; packet and buffer pools. Later layers of the
// interface (packets, binding, traffic) extend this header.
#pragma once
#include <nt/ke.h>
#include <nt/io.h>

// Declares the driver-facing NDIS interface: status codes and lock, event, memory and timing calls
// first, then the handler tables a driver hands over at registration, then packet and buffer
// pools. A driver obtains a wrapper handle, fills a miniport or protocol characteristics structure
// and registers it; the handles returned are what the association, device and teardown calls take.
// The structure layouts are pinned by assertions to 32-bit offsets, because driver and library
// must agree on them byte for byte. Two spin lock routines are inline and work on the running
// thread's record, sharing the lock word, saved level and held-lock count with the exported
// routines they fall back to.
typedef int NDIS_STATUS, *PNDIS_STATUS;
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
typedef ULONG NDIS_OID, *PNDIS_OID;
typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;
typedef LARGE_INTEGER NDIS_PHYSICAL_ADDRESS;

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
// Neither success nor an error: the value is positive, so a test for negative status does not
// catch it and a test against NDIS_STATUS_SUCCESS treats it as different. A caller has to handle
// it as a third case, with the result arriving later through a completion handler.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)STATUS_PENDING)
// The cast to a signed int makes codes that start with 0xC negative, so failures can be told by
// sign as well as by comparison with a particular code.
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)STATUS_NOT_SUPPORTED)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)

// A spin lock as NDIS keeps it: the kernel lock and the level it was taken from.
typedef struct _NDIS_SPIN_LOCK {
    // 0 means free; otherwise the word is the address of the owner's KTHREAD_HEAD. A thread record
    // never sits at address 0, so the two states cannot be confused, and a thread can tell its own
    // lock by comparing addresses.
    KSPIN_LOCK SpinLock;
    // Belongs to whoever holds the lock: it is written after the word is won and read before the
    // word is given up. Each lock keeps its own level, so nested locks unwind correctly when
    // released in reverse order.
    KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;
// A 4-byte lock word and a 1-byte level, padded to 8. Drivers embed this structure in their own
// data, so a change of size would shift the fields that follow it.
NT_ASSERT_LAYOUT(sizeof(NDIS_SPIN_LOCK) == 8);

typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;
// The wrapper adds nothing to the 16-byte KEVENT, so the event sits at offset 0.
NT_ASSERT_LAYOUT(sizeof(NDIS_EVENT) == 16);

NT_BEGIN_DECLS

NTKERNELAPI void NTAPI NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
// Keeps the same three records as the inline form: owner in the lock word, held count in the
// thread, previous level in OldIrql. The inline acquire may end up here and the matching inline
// release still take its fast path, so these must stay in step.
NTKERNELAPI void NTAPI NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
// The Dpr pair is for callers already at DISPATCH_LEVEL and leaves the level alone. Release such a
// lock with NdisDprReleaseSpinLock: the ordinary release would lower to whatever OldIrql happens
// to hold.
NTKERNELAPI void NTAPI NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

NTKERNELAPI void NTAPI NdisInitializeEvent(PNDIS_EVENT Event);
NTKERNELAPI void NTAPI NdisSetEvent(PNDIS_EVENT Event);
// The event stays set until this is called. Reset it before starting the operation that will set
// it; otherwise a set left from the previous round satisfies the next wait at once, and a reset
// made too late can wipe out the new signal.
NTKERNELAPI void NTAPI NdisResetEvent(PNDIS_EVENT Event);
// Waits up to MsToWait milliseconds (0: forever); TRUE when the event was set.
NTKERNELAPI BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);

// Takes microseconds, while NdisWaitEvent takes milliseconds: a 50 ms pause is 50000 here and 50
// there. It blocks the thread, so it must be called at PASSIVE_LEVEL.
NTKERNELAPI void NTAPI NdisMSleep(ULONG MicrosecondsToSleep);
// Spins on the processor instead of giving it up, which makes it usable where sleeping is not
// allowed but fit for very short delays only.
NTKERNELAPI void NTAPI NdisStallExecution(UINT MicrosecondsToStall);

// Nonpaged memory, accounted by pool tag.
NTKERNELAPI NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID *VirtualAddress, UINT Length,
                                                        ULONG Tag);
// Length must be the length given at allocation, and MemoryFlags is 0 for memory that came from
// NdisAllocateMemoryWithTag.
NTKERNELAPI void NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

NT_END_DECLS

// NdisAcquireSpinLock and NdisReleaseSpinLock without the call, for the
// uncontended case: the lock word holds its owner's thread record, as the
// exported routines keep it. Contention, misuse and a caller above
// DISPATCH_LEVEL go to the exported routines, which wait or report. The
// word is read before it is exchanged, so a waiter spins on a shared copy of
// the line instead of taking it from the holder at every try.
static inline __attribute__((always_inline)) void NdisAcquireSpinLockInline(PNDIS_SPIN_LOCK SpinLock)
{
    // This address serves both as the source of the level and count and as the owner value stored
    // in the lock word.
    KTHREAD_HEAD* thread = &KiCurrentThread;
    const KIRQL old = thread->Irql;
    // The exchange succeeds only if the word still equals this 0, which closes the gap between the
    // plain read and the exchange: if another thread takes the lock in between, the exchange fails
    // and the slow path is used.
    KSPIN_LOCK expected = 0;
    // The tests run left to right and stop at the first that holds, so a caller above
    // DISPATCH_LEVEL never touches the lock word. A thread that already owns the lock finds its
    // own address there, which is not 0, and also goes to the exported routine. The read can be
    // relaxed because it decides nothing alone; the acquire order on the successful exchange keeps
    // the protected accesses from moving ahead of it.
    if (__builtin_expect(old > DISPATCH_LEVEL || __atomic_load_n(&SpinLock->SpinLock, __ATOMIC_RELAXED) != 0 ||
                             !__atomic_compare_exchange_n(&SpinLock->SpinLock, &expected, (KSPIN_LOCK)thread, 0,
                                                          __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                         0)) {
        // The exported routine does the whole acquire, including level, count and OldIrql.
        // Returning here keeps the lines below from counting the lock twice and from saving
        // DISPATCH_LEVEL over the caller's real level.
        NdisAcquireSpinLock(SpinLock);
        return;
    }
    // From PASSIVE_LEVEL with no locks held, old is 0, Irql becomes 2, SpinLocksHeld becomes 1 and
    // OldIrql becomes 0. A second lock taken inside the first saves 2 and brings the count to 2,
    // so releasing it leaves the thread at DISPATCH_LEVEL.
    thread->Irql = DISPATCH_LEVEL;
    thread->SpinLocksHeld += 1;
    // Written only once the lock is owned. Storing it earlier would overwrite the level saved by
    // the current holder, who would then return to the wrong one.
    SpinLock->OldIrql = old;
}

static inline __attribute__((always_inline)) void NdisReleaseSpinLockInline(PNDIS_SPIN_LOCK SpinLock)
{
    // Ownership is per thread, so the release has to run on the thread that acquired the lock.
    KTHREAD_HEAD* thread = &KiCurrentThread;
    // A relaxed read is enough: no other thread stores this thread's address, so a match proves
    // that the caller is the owner. A free lock reads 0 and a lock held elsewhere reads another
    // address; both go to the exported routine with nothing changed yet.
    if (__builtin_expect(__atomic_load_n(&SpinLock->SpinLock, __ATOMIC_RELAXED) != (KSPIN_LOCK)thread, 0)) {
        NdisReleaseSpinLock(SpinLock);
        return;
    }
    // Read the saved level before the lock word is released: the next owner
    // overwrites it.
    const KIRQL old = SpinLock->OldIrql;
    // Must come before the level is lowered, because KfLowerIrqlInline refuses its fast path below
    // DISPATCH_LEVEL while the count is not 0. If the outer of two locks is released first, the
    // count is still 1 and the saved level 0, so the lowering goes to KfLowerIrql.
    thread->SpinLocksHeld -= 1;
    // Release order makes the writes done under the lock visible to the next owner, whose exchange
    // has acquire order. From this store on, SpinLock belongs to others and is not touched again.
    __atomic_store_n(&SpinLock->SpinLock, (KSPIN_LOCK)0, __ATOMIC_RELEASE);
    // Comes after the store so that the thread stays at DISPATCH_LEVEL for as long as it owns the
    // lock.
    KfLowerIrqlInline(old);
}

#define NdisZeroMemory(d, n) RtlZeroMemory((d), (n))
// Despite the name this is a plain copy: source and destination must not overlap.
#define NdisMoveMemory(d, s, n) RtlCopyMemory((d), (s), (n))
// Nonzero means equal, the opposite sense of memcmp.
#define NdisEqualMemory(a, b, n) RtlEqualMemory((a), (b), (n))

// ---- Registration ---------------------------------------------------------
// Drivers register with NDIS from DriverEntry: a miniport (for an
// intermediate driver, a layered one) through the wrapper, and a protocol.
// Every routine of this section runs at PASSIVE_LEVEL only.

#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0x00010003L)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002L)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006L)
#define NDIS_STATUS_OPEN_FAILED ((NDIS_STATUS)0xC0010007L)
#define NDIS_STATUS_DEVICE_FAILED ((NDIS_STATUS)0xC0010008L)

// The values are part of the binary interface and count up from 0, so NdisMedium802_3 is 0 and
// NdisMediumMax, 14, is the number of media before it. A new entry in the middle would renumber
// those after it.
typedef enum _NDIS_MEDIUM {
    NdisMedium802_3,
    NdisMedium802_5,
    NdisMediumFddi,
    NdisMediumWan,
    NdisMediumLocalTalk,
    NdisMediumDix,
    NdisMediumArcnetRaw,
    NdisMediumArcnet878_2,
    NdisMediumAtm,
    NdisMediumWirelessWan,
    NdisMediumIrda,
    NdisMediumBpc,
    NdisMediumCoWan,
    NdisMedium1394,
    NdisMediumMax
} NDIS_MEDIUM, *PNDIS_MEDIUM;

// Described by the packet and request layers; registration only passes
// pointers to them.
typedef struct _NDIS_PACKET NDIS_PACKET, *PNDIS_PACKET, **PPNDIS_PACKET;
typedef struct _NDIS_WAN_PACKET NDIS_WAN_PACKET, *PNDIS_WAN_PACKET;
typedef struct _NDIS_REQUEST NDIS_REQUEST, *PNDIS_REQUEST;
typedef struct _NET_PNP_EVENT NET_PNP_EVENT, *PNET_PNP_EVENT;

// Miniport handlers (all stdcall).
typedef BOOLEAN(NTAPI *W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void(NTAPI *W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void(NTAPI *W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void(NTAPI *W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void(NTAPI *W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// The driver picks a medium by storing an index into MediumArray, not the NDIS_MEDIUM value
// itself; the index must be below MediumArraySize. MiniportAdapterHandle is the library's handle
// for the adapter, distinct from the MiniportAdapterContext that other handlers receive.
typedef NDIS_STATUS(NTAPI *W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                                 PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                                 NDIS_HANDLE MiniportAdapterHandle,
                                                 NDIS_HANDLE WrapperConfigurationContext);
typedef void(NTAPI *W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                                   NDIS_HANDLE MiniportAdapterContext);
// BytesWritten and BytesNeeded are separate results: the first tells how much of the buffer was
// filled, the second how large it would have to be when InformationBufferLength is too small.
typedef NDIS_STATUS(NTAPI *W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                        PVOID InformationBuffer, ULONG InformationBufferLength,
                                                        PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS(NTAPI *W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus, NDIS_HANDLE MiniportAdapterContext,
                                                  NDIS_HANDLE WrapperConfigurationContext);
typedef NDIS_STATUS(NTAPI *W_RESET_HANDLER)(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS(NTAPI *W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
// Takes a link handle and a WAN packet where W_SEND_HANDLER takes a packet and flags. Both have
// three arguments, so a call through the wrong type would pass unnoticed at the call itself and
// misread its arguments.
typedef NDIS_STATUS(NTAPI *WM_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE NdisLinkHandle,
                                            PNDIS_WAN_PACKET Packet);
typedef NDIS_STATUS(NTAPI *W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                      PVOID InformationBuffer, ULONG InformationBufferLength,
                                                      PULONG BytesRead, PULONG BytesNeeded);
typedef NDIS_STATUS(NTAPI *W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                                    NDIS_HANDLE MiniportAdapterContext,
                                                    NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                                    UINT BytesToTransfer);
// Declared without arguments, while W_TRANSFER_DATA_HANDLER takes six. With stdcall the callee
// removes the arguments, so calling one through the other's type would unbalance the stack.
typedef NDIS_STATUS(NTAPI *WM_TRANSFER_DATA_HANDLER)(void);
typedef void(NTAPI *W_RETURN_PACKET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet);
typedef void(NTAPI *W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                                            UINT NumberOfPackets);
typedef void(NTAPI *W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                                 NDIS_PHYSICAL_ADDRESS *PhysicalAddress, ULONG Length,
                                                 PVOID Context);
typedef void(NTAPI *W_MINIPORT_UNLOAD)(PDRIVER_OBJECT DriverObject);

// Two version bytes, two bytes of padding and Reserved fill the first 8 bytes; thirteen 4-byte
// handler slots follow, giving 8 + 52 = 60. Each union is one slot, so the WAN and non-WAN forms
// of a handler share an offset.
typedef struct _NDIS30_MINIPORT_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    W_RECONFIGURE_HANDLER ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    // Nothing in the structure says which member was stored; the reader has to know from elsewhere
    // whether the miniport is a WAN one.
    union {
        W_SEND_HANDLER SendHandler;
        WM_SEND_HANDLER WanSendHandler;
    };
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    union {
        W_TRANSFER_DATA_HANDLER TransferDataHandler;
        WM_TRANSFER_DATA_HANDLER WanTransferDataHandler;
    };
} NDIS30_MINIPORT_CHARACTERISTICS;
// These checks stop the build if a field is added, dropped or reordered, before a driver's handler
// could be read from the wrong slot.
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, Reserved) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, HaltHandler) == 0x14);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, InitializeHandler) == 0x1c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, QueryInformationHandler) == 0x24);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, ResetHandler) == 0x2c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, SendHandler) == 0x30);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, SetInformationHandler) == 0x34);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_MINIPORT_CHARACTERISTICS, TransferDataHandler) == 0x38);
NT_ASSERT_LAYOUT(sizeof(NDIS30_MINIPORT_CHARACTERISTICS) == 60);

// Extends the 3.0 table at its end, so the first 60 bytes read the same for both versions and the
// version bytes can be examined before the size is known. The three added handlers lie beyond a
// 3.0 table and must not be read from one.
typedef struct _NDIS40_MINIPORT_CHARACTERISTICS {
    NDIS30_MINIPORT_CHARACTERISTICS Ndis30Chars;
    W_RETURN_PACKET_HANDLER ReturnPacketHandler;
    W_SEND_PACKETS_HANDLER SendPacketsHandler;
    W_ALLOCATE_COMPLETE_HANDLER AllocateCompleteHandler;
} NDIS40_MINIPORT_CHARACTERISTICS, *PNDIS40_MINIPORT_CHARACTERISTICS;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_MINIPORT_CHARACTERISTICS, ReturnPacketHandler) == 0x3c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_MINIPORT_CHARACTERISTICS, SendPacketsHandler) == 0x40);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_MINIPORT_CHARACTERISTICS, AllocateCompleteHandler) == 0x44);
NT_ASSERT_LAYOUT(sizeof(NDIS40_MINIPORT_CHARACTERISTICS) == 72);
// The unversioned name is the 72-byte 4.0 form. Version 4.0 with a length of 60 is therefore too
// short, while 60 is enough when the version bytes say 3.0.
typedef NDIS40_MINIPORT_CHARACTERISTICS NDIS_MINIPORT_CHARACTERISTICS, *PNDIS_MINIPORT_CHARACTERISTICS;

// Protocol handlers (all stdcall).
typedef void(NTAPI *OPEN_ADAPTER_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status,
                                                   NDIS_STATUS OpenErrorStatus);
typedef void(NTAPI *CLOSE_ADAPTER_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
typedef void(NTAPI *SEND_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet,
                                           NDIS_STATUS Status);
typedef void(NTAPI *WAN_SEND_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_WAN_PACKET Packet,
                                               NDIS_STATUS Status);
typedef void(NTAPI *TRANSFER_DATA_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet,
                                                    NDIS_STATUS Status, UINT BytesTransferred);
typedef void(NTAPI *WAN_TRANSFER_DATA_COMPLETE_HANDLER)(void);
typedef void(NTAPI *RESET_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
typedef void(NTAPI *REQUEST_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_REQUEST NdisRequest,
                                              NDIS_STATUS Status);
// LookAheadBuffer may hold just the start of the data: when LookaheadBufferSize is less than
// PacketSize, the rest has to be fetched by a transfer, for which MacReceiveContext identifies the
// packet.
typedef NDIS_STATUS(NTAPI *RECEIVE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE MacReceiveContext,
                                            PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookAheadBuffer,
                                            UINT LookaheadBufferSize, UINT PacketSize);
typedef NDIS_STATUS(NTAPI *WAN_RECEIVE_HANDLER)(NDIS_HANDLE NdisLinkHandle, PUCHAR Packet, ULONG PacketSize);
typedef void(NTAPI *RECEIVE_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext);
typedef void(NTAPI *STATUS_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS GeneralStatus,
                                    PVOID StatusBuffer, UINT StatusBufferSize);
typedef void(NTAPI *STATUS_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext);
// The INT is not a status but the number of references the protocol keeps on the packet. 0 means
// it is finished with the packet on return; otherwise the packet has to be handed back later.
typedef INT(NTAPI *RECEIVE_PACKET_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet);
// Binding and unbinding return nothing; the outcome, including NDIS_STATUS_PENDING, goes through
// the Status pointer.
typedef void(NTAPI *BIND_HANDLER)(PNDIS_STATUS Status, NDIS_HANDLE BindContext, PNDIS_STRING DeviceName,
                                  PVOID SystemSpecific1, PVOID SystemSpecific2);
typedef void(NTAPI *UNBIND_HANDLER)(PNDIS_STATUS Status, NDIS_HANDLE ProtocolBindingContext,
                                    NDIS_HANDLE UnbindContext);
typedef NDIS_STATUS(NTAPI *PNP_EVENT_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNET_PNP_EVENT NetPnPEvent);
typedef void(NTAPI *UNLOAD_PROTOCOL_HANDLER)(void);

// Ten 4-byte handler slots start at offset 8 and end at 0x30, where the 8-byte Name brings the
// size to 56. As in the miniport table, each union takes one slot and does not record which member
// is in use.
typedef struct _NDIS30_PROTOCOL_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    // Named padding that keeps the following union at offset 4.
    USHORT Filler;
    union {
        UINT Reserved;
        UINT Flags;
    };
    OPEN_ADAPTER_COMPLETE_HANDLER OpenAdapterCompleteHandler;
    CLOSE_ADAPTER_COMPLETE_HANDLER CloseAdapterCompleteHandler;
    union {
        SEND_COMPLETE_HANDLER SendCompleteHandler;
        WAN_SEND_COMPLETE_HANDLER WanSendCompleteHandler;
    };
    union {
        TRANSFER_DATA_COMPLETE_HANDLER TransferDataCompleteHandler;
        WAN_TRANSFER_DATA_COMPLETE_HANDLER WanTransferDataCompleteHandler;
    };
    RESET_COMPLETE_HANDLER ResetCompleteHandler;
    REQUEST_COMPLETE_HANDLER RequestCompleteHandler;
    union {
        RECEIVE_HANDLER ReceiveHandler;
        WAN_RECEIVE_HANDLER WanReceiveHandler;
    };
    RECEIVE_COMPLETE_HANDLER ReceiveCompleteHandler;
    STATUS_HANDLER StatusHandler;
    STATUS_COMPLETE_HANDLER StatusCompleteHandler;
    // The string descriptor is stored in place but its characters are not, so the buffer it points
    // to must remain valid at least through the registration call.
    NDIS_STRING Name;
} NDIS30_PROTOCOL_CHARACTERISTICS;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_PROTOCOL_CHARACTERISTICS, Reserved) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_PROTOCOL_CHARACTERISTICS, OpenAdapterCompleteHandler) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_PROTOCOL_CHARACTERISTICS, SendCompleteHandler) == 0x10);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_PROTOCOL_CHARACTERISTICS, RequestCompleteHandler) == 0x1c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_PROTOCOL_CHARACTERISTICS, ReceiveHandler) == 0x20);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_PROTOCOL_CHARACTERISTICS, StatusCompleteHandler) == 0x2c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS30_PROTOCOL_CHARACTERISTICS, Name) == 0x30);
NT_ASSERT_LAYOUT(sizeof(NDIS30_PROTOCOL_CHARACTERISTICS) == 56);

// Five handlers follow the 3.0 table from offset 0x38, giving 56 + 20 = 76 bytes. They exist only
// when the version bytes say 4.0; in a 3.0 table, offset 0x38 is already past the end.
typedef struct _NDIS40_PROTOCOL_CHARACTERISTICS {
    NDIS30_PROTOCOL_CHARACTERISTICS Ndis30Chars;
    RECEIVE_PACKET_HANDLER ReceivePacketHandler;
    BIND_HANDLER BindAdapterHandler;
    UNBIND_HANDLER UnbindAdapterHandler;
    PNP_EVENT_HANDLER PnPEventHandler;
    UNLOAD_PROTOCOL_HANDLER UnloadHandler;
} NDIS40_PROTOCOL_CHARACTERISTICS, *PNDIS40_PROTOCOL_CHARACTERISTICS;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_PROTOCOL_CHARACTERISTICS, ReceivePacketHandler) == 0x38);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_PROTOCOL_CHARACTERISTICS, BindAdapterHandler) == 0x3c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_PROTOCOL_CHARACTERISTICS, UnbindAdapterHandler) == 0x40);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_PROTOCOL_CHARACTERISTICS, PnPEventHandler) == 0x44);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS40_PROTOCOL_CHARACTERISTICS, UnloadHandler) == 0x48);
NT_ASSERT_LAYOUT(sizeof(NDIS40_PROTOCOL_CHARACTERISTICS) == 76);
typedef NDIS40_PROTOCOL_CHARACTERISTICS NDIS_PROTOCOL_CHARACTERISTICS, *PNDIS_PROTOCOL_CHARACTERISTICS;

NT_BEGIN_DECLS

// SystemSpecific1 is the driver object, SystemSpecific2 the registry path
// DriverEntry was given. The handle is null when the wrapper cannot be made.
NTKERNELAPI void NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                                             PVOID SystemSpecific2, PVOID SystemSpecific3);
// For a driver whose DriverEntry fails after NdisInitializeWrapper.
NTKERNELAPI void NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);
// Accepts NDIS 3.0 and 4.0 characteristics; a length below the version's
// size is NDIS_STATUS_BAD_CHARACTERISTICS, another version
// NDIS_STATUS_BAD_VERSION.
NTKERNELAPI NDIS_STATUS NTAPI NdisIMRegisterLayeredMiniport(NDIS_HANDLE NdisWrapperHandle,
                                                            PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                                            UINT CharacteristicsLength, PNDIS_HANDLE DriverHandle);
// Needs the handle from NdisInitializeWrapper, so it comes after that call and after checking that
// the handle is not null.
NTKERNELAPI void NTAPI NdisMRegisterUnloadHandler(NDIS_HANDLE NdisWrapperHandle, W_MINIPORT_UNLOAD UnloadHandler);
// Returns nothing: read Status first and use NdisProtocolHandle only on success.
// CharacteristicsLength is the size of the table passed, 56 for 3.0 or 76 for 4.0.
NTKERNELAPI void NTAPI NdisRegisterProtocol(PNDIS_STATUS Status, PNDIS_HANDLE NdisProtocolHandle,
                                            PNDIS_PROTOCOL_CHARACTERISTICS ProtocolCharacteristics,
                                            UINT CharacteristicsLength);
NTKERNELAPI void NTAPI NdisDeregisterProtocol(PNDIS_STATUS Status, NDIS_HANDLE NdisProtocolHandle);
// Links the two halves of an intermediate driver. DriverHandle comes from
// NdisIMRegisterLayeredMiniport and ProtocolHandle from NdisRegisterProtocol, so both
// registrations must have succeeded first.
NTKERNELAPI void NTAPI NdisIMAssociateMiniport(NDIS_HANDLE DriverHandle, NDIS_HANDLE ProtocolHandle);
// Creates a named device with a DOS name whose requests go to the given
// dispatch table (IRP_MJ_MAXIMUM_FUNCTION + 1 entries).
NTKERNELAPI NDIS_STATUS NTAPI NdisMRegisterDevice(NDIS_HANDLE NdisWrapperHandle, PNDIS_STRING DeviceName,
                                                  PNDIS_STRING SymbolicName, PDRIVER_DISPATCH MajorFunctions[],
                                                  PDEVICE_OBJECT *pDeviceObject, NDIS_HANDLE *NdisDeviceHandle);
// Takes the value stored through NdisDeviceHandle by NdisMRegisterDevice, not the device object
// returned beside it.
NTKERNELAPI NDIS_STATUS NTAPI NdisMDeregisterDevice(NDIS_HANDLE NdisDeviceHandle);

NT_END_DECLS

// ---- Packet and buffer pools ----------------------------------------------
// IRQL <= DISPATCH_LEVEL. A packet pool holds NumberOfDescriptors packet
// descriptors, each with ProtocolReservedLength bytes for the protocol; a
// pool that cannot be allocated in full fails with NDIS_STATUS_RESOURCES.

NT_BEGIN_DECLS

NTKERNELAPI void NTAPI NdisAllocatePacketPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle,
                                              UINT NumberOfDescriptors, UINT ProtocolReservedLength);
// Packet and buffer pool handles are both plain NDIS_HANDLE pointers, so the compiler does not
// notice if one is passed to the other's free routine.
NTKERNELAPI void NTAPI NdisFreePacketPool(NDIS_HANDLE PoolHandle);
// Has no reserved length, unlike the packet pool: buffer descriptors carry no protocol area.
NTKERNELAPI void NTAPI NdisAllocateBufferPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle,
                                              UINT NumberOfDescriptors);
NTKERNELAPI void NTAPI NdisFreeBufferPool(NDIS_HANDLE PoolHandle);

NT_END_DECLS

#include <nt/ndis_packet.h>

#include <nt/ndis_bind.h>

#include <nt/ndis_traffic.h>

#include <nt/ndis_wan.h>
