// The driver's one global record, DriverContext, reached through the single
// pointer DrvContext (null before DrvAllocateContext and after
// DrvFreeContext), and the SystemHandle: the driver's own pseudo-plugin that
// owns its packet and buffer pools and its plugin-style memory.
//
// Lifetime: DrvAllocateContext, DrvInitializeContext at start; DrvFreeContext
// at the end. All three run single-threaded at PASSIVE_LEVEL, before any
// handler can be called or after every handler has been deregistered.
#pragma once
#include <nt/ndis.h>
#include <vok/status.h>

#include "list.h"
#include "memory.h"
#include "winabs.h"

// The SystemHandle: a 108-byte tagged object (TagSystemHandle) laid out like
// a plugin's registration record, so the packet and memory code can treat it
// as one more owner.
typedef struct SystemHandle {
    TaggedObjectHeader header;    // 0x00: tag, list links
    PUNICODE_STRING name;         // 0x24: "VOK"
    const void* characteristics;  // 0x28: the driver's own characteristics
    PVOID objectReference;        // 0x2C: unused for the driver itself
    PVOID wedge;                  // 0x30: unused for the driver itself
    NDIS_HANDLE bufferPool;       // 0x34
    NDIS_HANDLE packetPool;       // 0x38
    ULONG packetCount;            // 0x3C
    ULONG reserved[2];            // 0x40
    ULONG orderValue;             // 0x48
    ULONG unused[8];              // 0x4C .. 0x6B
} SystemHandle;
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, name) == OWNER_NAME_OFFSET);
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, characteristics) == 0x28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, packetPool) == 0x38);
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, orderValue) == 0x48);
NT_ASSERT_LAYOUT(sizeof(SystemHandle) == TAGGED_OBJECT_SIZE);

typedef struct DriverContext {
    // 1 once DrvInitializeContext has succeeded, else 0.
    ULONG initialized;

    // Released tagged objects, newest first; points at freeObjectListRecord.
    // Its lock guards the list and liveObjectCount.
    List* freeObjectList;
    // Tagged objects handed out and not yet released (freeObjectList's lock).
    ULONG liveObjectCount;

    // The driver's own pseudo-plugin; set by initialisation.
    SystemHandle* systemHandle;

    List freeObjectListRecord;

    // The further groups of the record (the other guarded lists, the filter
    // indexes, the service table, pool bookkeeping, NDIS handles, filter-chain
    // bookkeeping, packet layout, parameters, chunk pool, statusLock, saved
    // dispatch routines, flags) are added here by the modules that own them.
} DriverContext;

// The one global record; null while there is none.
extern DriverContext* DrvContext;

// PASSIVE_LEVEL. StatusSuccess; StatusInvalidParameter when a context already
// exists (it is left untouched); StatusNoMemory when memory is short.
StatusCode DrvAllocateContext(void);
// PASSIVE_LEVEL. StatusSuccess; StatusInvalidParameter when already
// initialised; StatusNoMemory for a missing context and for every other
// failure, after undoing whatever it had made.
StatusCode DrvInitializeContext(void);
// PASSIVE_LEVEL, nothing else running. StatusSuccess, or
// StatusInvalidParameter when there is no context.
StatusCode DrvFreeContext(void);
