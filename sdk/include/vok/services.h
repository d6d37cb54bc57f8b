/* The services VOK offers a registered plugin: the Wedge it gets at
 * registration, the ServiceTable the Wedge points at (65 stdcall slots, each
 * taking the calling plugin's registration first), and the indices of the
 * packetLayout words.
 *
 *     PluginRegistration* me = ...;                 registered through 0x100
 *     const Wedge* wedge = (const Wedge*)me->wedge; null: refused
 *     const ServiceTable* vok = wedge->serviceTable;
 *     FilterContext* filter;
 *     vok->createFilter(me, &description, &filter);
 *     vok->attachFilter(me, myCookie, filter);
 *
 * Every service runs inside an exception guard: a fault on a pointer the
 * plugin passed ends the call with StatusException. Slots 3 and 4 are null;
 * a slot whose service this driver build does not provide is null as well,
 * so a careful plugin tests a slot before its first use. */
#ifndef VOK_SERVICES_H
#define VOK_SERVICES_H

#include <nt/ndis.h>
#include <vok/filter.h>
#include <vok/plugin.h>
#include <vok/status.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOK_SERVICE(name, ...) StatusCode(VOK_STDCALL* name)(PluginRegistration * registration, __VA_ARGS__)
#define VOK_SERVICE0(name) StatusCode(VOK_STDCALL* name)(PluginRegistration * registration)

/* Buffer modes of allocateBuffer, copyBuffer, replaceBuffer, freeBuffer. */
#define VokBufferDescribe 1u    /* describe the caller's memory as it is */
#define VokBufferCopy 2u        /* a private copy in new plugin memory; on free: free the memory too */
#define VokBufferFreeMemory 0x10u
/* writePacketData flags: the written bytes end the packet. */
#define VokWriteEndsPacket 1u
/* Modes of sendPacket and indicatePacket: whom the packet visits, relative to
 * the caller's own attachment on the filter given; with VokInjectAlwaysQueue
 * it is walked later, never on the caller's stack. */
#define VokInjectBeyondOwn 1u    /* the attachments after the caller's in the direction of travel */
#define VokInjectFromOwn 2u      /* the caller's own attachment and those after it */
#define VokInjectEveryone 8u     /* every attachment, as for a packet from outside */
#define VokInjectAlwaysQueue 0x80000000u

typedef struct ServiceTable {
    VOK_SERVICE0(deregisterPlugin);                                            /* 0 */
    VOK_SERVICE0(registerPlugin);                                              /* 1 */
    VOK_SERVICE0(detachAll);                                                   /* 2 */
    PVOID reserved3;                                                           /* 3: null */
    PVOID reserved4;                                                           /* 4: null */
    VOK_SERVICE(insertBufferAfter, PNDIS_BUFFER buffer, PNDIS_BUFFER position, PNDIS_PACKET packet); /* 5 */
    VOK_SERVICE(insertBufferBefore, PNDIS_BUFFER buffer, PNDIS_BUFFER position, PNDIS_PACKET packet); /* 6 */
    VOK_SERVICE(chainBufferAtFront, PNDIS_PACKET packet, PNDIS_BUFFER buffer);  /* 7 */
    VOK_SERVICE(chainBufferAtBack, PNDIS_PACKET packet, PNDIS_BUFFER buffer);   /* 8 */
    VOK_SERVICE(attachFilter, ULONG contextValue, FilterContext* filter);       /* 9 */
    VOK_SERVICE(resumePacket, PNDIS_PACKET packet, StatusCode verdict);         /* 10 */
    VOK_SERVICE(copyBuffer, PNDIS_BUFFER buffer, PNDIS_BUFFER* copy, ULONG mode); /* 11 */
    VOK_SERVICE(clonePacket, PNDIS_PACKET packet, PNDIS_PACKET* clone, ULONG mode); /* 12 */
    VOK_SERVICE(detachFilter, FilterContext* filter);                          /* 13 */
    VOK_SERVICE(queryFirstBuffer, PNDIS_PACKET packet, PNDIS_BUFFER* buffer);   /* 14 */
    VOK_SERVICE(freeMemory, PVOID memory);                                     /* 15 */
    VOK_SERVICE(queryFilterNames, FilterContext* filter, PCHAR* name, PCHAR* adapterName, PVOID ignored); /* 16 */
    VOK_SERVICE(queryBuffer, PNDIS_BUFFER buffer, PVOID* address, PULONG length); /* 17 */
    VOK_SERVICE(readPacketData, PNDIS_PACKET packet, ULONG offset, ULONG length, PVOID* data); /* 18 */
    VOK_SERVICE(queryPacket, PNDIS_PACKET packet, PULONG totalLength, PULONG bufferCount,
                PNDIS_BUFFER* firstBuffer, PNDIS_BUFFER* lastBuffer);          /* 19 */
    VOK_SERVICE(indicatePacket, NDIS_HANDLE binding, FilterContext* filter, ULONG cookie, PNDIS_BUFFER header,
                PNDIS_PACKET packet, ULONG dataLength, ULONG mode);            /* 20 */
    VOK_SERVICE(sendPacket, NDIS_HANDLE binding, FilterContext* filter, ULONG cookie, PNDIS_BUFFER header,
                PNDIS_PACKET packet, ULONG mode);                              /* 21 */
    VOK_SERVICE(request, NDIS_HANDLE binding, PNDIS_REQUEST request);          /* 22 */
    VOK_SERVICE(readObjectWord, PVOID object, PULONG word);                    /* 23 */
    VOK_SERVICE(enumeratePluginFilters, FilterContext** filters, PULONG count); /* 24 */
    VOK_SERVICE(enumerateFilters, FilterContext** filters, PULONG count);      /* 25 */
    VOK_SERVICE(allocateMemory, ULONG size, PVOID* memory);                    /* 26 */
    VOK_SERVICE(allocateBuffer, ULONG length, PVOID data, PNDIS_BUFFER* buffer, ULONG mode); /* 27 */
    VOK_SERVICE(allocatePacket, ULONG dataLength, PNDIS_PACKET* packet);       /* 28 */
    VOK_SERVICE(nextBuffer, PNDIS_BUFFER* buffer);                             /* 29 */
    VOK_SERVICE(freeBuffer, PNDIS_BUFFER buffer, ULONG mode);                  /* 30 */
    VOK_SERVICE(freePacket, PNDIS_PACKET packet, ULONG mode);                  /* 31 */
    VOK_SERVICE(unchainBuffer, PNDIS_BUFFER buffer, PNDIS_PACKET packet);      /* 32 */
    VOK_SERVICE(replaceBuffer, PNDIS_BUFFER* buffer, PVOID data, ULONG length, ULONG mode,
                PNDIS_PACKET packet);                                          /* 33 */
    VOK_SERVICE(setBufferLength, PNDIS_BUFFER buffer, ULONG length, PNDIS_PACKET packet); /* 34 */
    VOK_SERVICE(writePacketData, PNDIS_PACKET packet, ULONG offset, ULONG length, PVOID data, ULONG flags); /* 35 */
    VOK_SERVICE(notSupported36, PVOID ignored1, PVOID ignored2);               /* 36 */
    VOK_SERVICE(notSupported37, PVOID ignored);                                /* 37 */
    VOK_SERVICE(notSupported38, PVOID ignored);                                /* 38 */
    VOK_SERVICE(enumerateBindings, NDIS_HANDLE* bindings, PULONG count);       /* 39 */
    VOK_SERVICE(queryCurrentLookahead, NDIS_HANDLE binding, PULONG value);     /* 40 */
    VOK_SERVICE(queryCurrentAddress, NDIS_HANDLE binding, PUCHAR* address, PULONG length); /* 41 */
    VOK_SERVICE(queryMaximumTotalSize, NDIS_HANDLE binding, PULONG value);     /* 42 */
    VOK_SERVICE(queryFilterCount, PULONG count);                               /* 43 */
    VOK_SERVICE(queryProtocolName, NDIS_HANDLE binding, PCHAR* text);          /* 44 */
    VOK_SERVICE(queryMedium, NDIS_HANDLE binding, PULONG medium);              /* 45 */
    VOK_SERVICE(queryAdapterName, NDIS_HANDLE binding, PCHAR* text);           /* 46 */
    VOK_SERVICE(createFilter, FilterDescription* description, FilterContext** filter); /* 47 */
    VOK_SERVICE(releaseFilter, FilterContext* filter);                         /* 48 */
    VOK_SERVICE(queryFilterDescription, FilterContext* filter, PCHAR* name, PCHAR* adapterName, PVOID ignored,
                FilterDescription** description);                              /* 49 */
    VOK_SERVICE(detachFilterByContext, ULONG contextValue, FilterContext* filter); /* 50 */
    VOK_SERVICE(copyPacketAttribute, ULONG type, PNDIS_PACKET source, PNDIS_PACKET destination); /* 51 */
    VOK_SERVICE(removePacketAttribute, ULONG type, PNDIS_PACKET packet);       /* 52 */
    VOK_SERVICE(getPacketAttribute, ULONG type, PNDIS_PACKET packet, PVOID value, PULONG size); /* 53 */
    VOK_SERVICE(setPacketAttribute, ULONG type, PNDIS_PACKET packet, PVOID value, ULONG size); /* 54 */
    VOK_SERVICE(queryPacketAttributes, PNDIS_PACKET packet, PULONG flags);     /* 55 */
    VOK_SERVICE(indicateStatus, NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length, ULONG mode); /* 56 */
    VOK_SERVICE(copyAddressTable, NDIS_HANDLE binding, PVOID destination, PULONG length); /* 57 */
    VOK_SERVICE(copyCurrentAddress, NDIS_HANDLE binding, PVOID destination, PULONG length); /* 58 */
    VOK_SERVICE(copyAdapterName, NDIS_HANDLE binding, PVOID destination, PULONG length); /* 59 */
    VOK_SERVICE(copyProtocolName, NDIS_HANDLE binding, PVOID destination, PULONG length); /* 60 */
    VOK_SERVICE(allocateMemoryNoZero, ULONG size, PVOID* memory);              /* 61 */
    VOK_SERVICE(queryLinkState, NDIS_HANDLE binding, PULONG state);            /* 62 */
    NDIS_HANDLE(VOK_STDCALL* findBinding)(PluginRegistration* registration, ULONG ordinal); /* 63 */
    VOK_SERVICE(copyAddressData, NDIS_HANDLE binding, PVOID entry, PVOID destination, PULONG length); /* 64 */
} ServiceTable;

#undef VOK_SERVICE
#undef VOK_SERVICE0

#define VOK_SERVICE_SLOTS 65

/* The driver's record of a registered plugin (108 bytes); plugins read two
 * of its words. */
typedef struct Wedge {
    ULONG tag;                          /* 0x00: "WDGE" */
    ULONG driverWords[8];               /* 0x04: the driver's */
    const ServiceTable* serviceTable;   /* 0x24 */
    const ULONG* layoutTable;           /* 0x28: the 15 packetLayout words */
    ULONG driverWords2[16];             /* 0x2C: the driver's */
} Wedge;

/* Indices into layoutTable: byte positions inside an NDIS packet of the
 * words a plugin may read there. */
enum {
    PacketLayoutPublishedE0 = 0,   /* 0xE0: the plugins' word, never touched by the driver */
    PacketLayoutHeaderLength = 1,  /* 0xE4: bytes of the MAC header */
    PacketLayoutPublishedE8 = 2,
    PacketLayoutPublishedEC = 3,
    PacketLayoutAttributeWord = 4,
    PacketLayoutTotalLength = 5,   /* 0x04: Private.TotalLength, the packet's data bytes */
    PacketLayoutCurrentFilter = 6, /* 0xC0: the filter whose plugin sees the packet now */
    PacketLayoutTail = 7,          /* 0x0C: Private.Tail */
    PacketLayoutCount = 8,         /* 0x14: Private.Count */
    PacketLayoutHeaderCopy = 12,   /* 0x120 */
    PacketLayoutPool = 14,         /* 0x10: Private.Pool */
    PacketLayoutWords = 15
};
#ifdef __cplusplus
}
#define VOK_SERVICES_LAYOUT(cond) static_assert(cond, #cond)
#else
#define VOK_SERVICES_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

VOK_SERVICES_LAYOUT(sizeof(ServiceTable) == 4 * VOK_SERVICE_SLOTS);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, detachAll) == 4 * 2);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, insertBufferAfter) == 4 * 5);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, attachFilter) == 4 * 9);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, freeMemory) == 4 * 15);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, indicatePacket) == 4 * 20);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, allocateMemory) == 4 * 26);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, freePacket) == 4 * 31);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, notSupported36) == 4 * 36);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, enumerateBindings) == 4 * 39);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, queryFilterCount) == 4 * 43);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, createFilter) == 4 * 47);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, copyPacketAttribute) == 4 * 51);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, indicateStatus) == 4 * 56);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, allocateMemoryNoZero) == 4 * 61);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, findBinding) == 4 * 63);
VOK_SERVICES_LAYOUT(__builtin_offsetof(ServiceTable, copyAddressData) == 4 * 64);
VOK_SERVICES_LAYOUT(__builtin_offsetof(Wedge, serviceTable) == 0x24);
VOK_SERVICES_LAYOUT(__builtin_offsetof(Wedge, layoutTable) == 0x28);
VOK_SERVICES_LAYOUT(sizeof(Wedge) == 108);

#endif /* VOK_SERVICES_H */
