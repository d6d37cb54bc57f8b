// Processors and deferred procedure calls. Each emulated processor runs the
// DPCs queued to it, one at a time and in queue order, at DISPATCH_LEVEL.
#pragma once
#include <nt/ntdef.h>

typedef ULONG_PTR KAFFINITY, *PKAFFINITY;
#define MAXIMUM_PROCESSORS 32

typedef struct _KDPC *PKDPC, *PRKDPC;
typedef void(NTAPI *PKDEFERRED_ROUTINE)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                        PVOID SystemArgument2);

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

#define DpcObject 0x13

// Number is 0 for a DPC that runs on the processor that queues it, and
// MAXIMUM_PROCESSORS + n for one bound to processor n. DpcData is non-null
// exactly while the DPC is queued.
typedef struct _KDPC {
    CSHORT Type;
    UCHAR Number;
    UCHAR Importance;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;
} KDPC;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, Type) == 0x00);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, Number) == 0x02);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, Importance) == 0x03);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, DpcListEntry) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, DeferredRoutine) == 0x0C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, DeferredContext) == 0x10);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, SystemArgument1) == 0x14);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, SystemArgument2) == 0x18);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KDPC, DpcData) == 0x1C);
NT_ASSERT_LAYOUT(sizeof(KDPC) == 32);

NT_BEGIN_DECLS

// Bit n set: processor n is active. Any IRQL.
NTKERNELAPI KAFFINITY NTAPI KeQueryActiveProcessors(void);
// The processor the caller runs on: a DPC's own processor inside a DPC,
// otherwise the host processor the thread is on when that one is active,
// else the lowest active one. Any IRQL.
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(void);

// Any IRQL. The DPC is not queued afterwards and runs where it is queued.
NTKERNELAPI void NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Binds the DPC to processor Number (below MAXIMUM_PROCESSORS). Any IRQL.
NTKERNELAPI void NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// High importance queues at the head of the processor's queue. Any IRQL.
NTKERNELAPI void NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// Queues the DPC with the two arguments and answers TRUE; a DPC already
// queued stays queued once, keeps its arguments, and the answer is FALSE.
// Any IRQL.
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// Takes a queued DPC off its queue (TRUE); FALSE when it was not queued. A
// DPC already running is not waited for. Any IRQL.
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
// Returns once every DPC queued before the call has run. PASSIVE_LEVEL.
NTKERNELAPI void NTAPI KeFlushQueuedDpcs(void);

NT_END_DECLS
