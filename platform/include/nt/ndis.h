// The NDIS library interface: status values, spin locks, events, memory and
// timing. Later layers of the interface (pools, packets, registration,
// binding) extend this header.
#pragma once
#include <nt/ke.h>

typedef int NDIS_STATUS, *PNDIS_STATUS;
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
typedef ULONG NDIS_OID, *PNDIS_OID;
typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;
typedef LARGE_INTEGER NDIS_PHYSICAL_ADDRESS;

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
#define NDIS_STATUS_PENDING ((NDIS_STATUS)STATUS_PENDING)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)STATUS_NOT_SUPPORTED)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)

// A spin lock as NDIS keeps it: the kernel lock and the level it was taken from.
typedef struct _NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;
NT_ASSERT_LAYOUT(sizeof(NDIS_SPIN_LOCK) == 8);

typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;
NT_ASSERT_LAYOUT(sizeof(NDIS_EVENT) == 16);

NT_BEGIN_DECLS

NTKERNELAPI void NTAPI NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
NTKERNELAPI void NTAPI NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

NTKERNELAPI void NTAPI NdisInitializeEvent(PNDIS_EVENT Event);
NTKERNELAPI void NTAPI NdisSetEvent(PNDIS_EVENT Event);
NTKERNELAPI void NTAPI NdisResetEvent(PNDIS_EVENT Event);
// Waits up to MsToWait milliseconds (0: forever); TRUE when the event was set.
NTKERNELAPI BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);

NTKERNELAPI void NTAPI NdisMSleep(ULONG MicrosecondsToSleep);
NTKERNELAPI void NTAPI NdisStallExecution(UINT MicrosecondsToStall);

// Nonpaged memory, accounted by pool tag.
NTKERNELAPI NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID *VirtualAddress, UINT Length,
                                                        ULONG Tag);
NTKERNELAPI void NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

NT_END_DECLS

#define NdisZeroMemory(d, n) RtlZeroMemory((d), (n))
#define NdisMoveMemory(d, s, n) RtlCopyMemory((d), (s), (n))
#define NdisEqualMemory(a, b, n) RtlEqualMemory((a), (b), (n))
