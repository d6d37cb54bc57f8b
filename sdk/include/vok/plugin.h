/* The plugin binary interface: the records a plugin hands VOK and the
 * callbacks VOK calls. Every byte position here is fixed: plugins are
 * separately built drivers. 32-bit x86, stdcall throughout (the called
 * function removes its arguments). */
#ifndef VOK_PLUGIN_H
#define VOK_PLUGIN_H

#include <nt/ndis.h>
#include <vok/status.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOK_STDCALL __attribute__((stdcall))

typedef struct PluginRegistration PluginRegistration;
/* A filter: opaque to plugins; the value the filter services hand out. */
typedef struct FilterContext FilterContext;

/* Callbacks (entries of PluginCharacteristics), with the arguments the
 * driver passes, in order.
 *
 * Send: the attachment's cookie; the address of the packet's binding; the
 * filter that matched; the address of the plugin's scratch word for this
 * packet and filter; the addresses of the header buffer and of the packet,
 * through which the plugin may replace either. Answers a verdict. */
typedef StatusCode(VOK_STDCALL *FilterSendHandlerFn)(ULONG cookie, NDIS_HANDLE* binding, FilterContext* filter,
                                                     PULONG scratch, PNDIS_BUFFER* header, PNDIS_PACKET* packet);
/* Completion of a send the plugin saw: cookie (0 for the packet's injector),
 * binding, filter, the scratch word's value, the packet as the plugin left it. */
typedef void(VOK_STDCALL *FilterSendCompleteHandlerFn)(ULONG cookie, NDIS_HANDLE binding, FilterContext* filter,
                                                       ULONG scratch, PNDIS_PACKET packet);
/* Receive: cookie; the address of the binding; filter; the address of the
 * scratch word; the addresses of the header buffer and of the first data
 * buffer (either may be substituted); the address of a packet variable, read
 * when the verdict is absorb; the address of the data length (bytes after
 * the MAC header). Answers a verdict. */
typedef StatusCode(VOK_STDCALL *FilterReceiveHandlerFn)(ULONG cookie, NDIS_HANDLE* binding, FilterContext* filter,
                                                        PULONG scratch, PNDIS_BUFFER* header, PNDIS_BUFFER* data,
                                                        PNDIS_PACKET* packet, PULONG dataLength);
/* Release of a received packet the plugin saw: as FilterSendCompleteHandlerFn;
 * the packet is the driver's when data was transferred into it, the plugin's
 * own when it absorbed, else null. */
typedef void(VOK_STDCALL *FilterReleaseHandlerFn)(ULONG cookie, NDIS_HANDLE binding, FilterContext* filter,
                                                  ULONG scratch, PNDIS_PACKET packet);
typedef void(VOK_STDCALL *RequestCompleteHandlerFn)(NDIS_HANDLE binding, PNDIS_REQUEST request, NDIS_STATUS status);
typedef StatusCode(VOK_STDCALL *NotifyHandlerFn)(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length);
typedef void(VOK_STDCALL *TerminateHandlerFn)(StatusCode code, PCSTR message);
typedef void(VOK_STDCALL *AttachHandlerFn)(PVOID pluginValue, PVOID filter, ULONG event);
typedef void(VOK_STDCALL *RequestHandlerFn)(NDIS_HANDLE binding, PNDIS_REQUEST request);
typedef void(VOK_STDCALL *RequestResultHandlerFn)(NDIS_HANDLE binding, PNDIS_REQUEST request, PNDIS_STATUS status);

/* Callback entry indices. */
enum {
    CallbackFilterSend = 0,
    CallbackFilterSendComplete = 1,
    CallbackFilterReceive = 2,
    CallbackFilterRelease = 3,
    CallbackReserved4 = 4,
    CallbackRequestComplete = 5,
    CallbackNotify = 6,
    CallbackTerminate = 7,
    CallbackAttach = 8,
    CallbackReserved9 = 9,
    CallbackRequest = 10,
    CallbackRequestResult = 11,
    CallbackCount = 12
};

/* Flags word of PluginCharacteristics. */
#define PluginFlagVisitOnce 0x01u          /* one visit per walk however many filters match */
#define PluginFlagNoWalkSendComplete 0x02u /* no send-complete for packets the walk itself ended */
#define PluginFlagNoRelease 0x04u          /* no release callbacks */
#define PluginFlagNoZeroMemory 0x08u       /* ApiAllocateMemory does not zero */
#define PluginFlagMessages 0x10u           /* receives NotifyPluginMessage */

/* Owned by the plugin; read whenever the driver is about to call it. */
typedef struct PluginCharacteristics {
    ULONG reserved;        /* 0x00: not read (the driver's own record holds 1) */
    ULONG version;         /* 0x04: 0x00010003 reads as 1.3; at most 0x00020005 */
    ULONG packetPoolSize;  /* 0x08 */
    ULONG bufferPoolSize;  /* 0x0C */
    PVOID callbacks[CallbackCount]; /* 0x10 + 4 * i */
    ULONG flags;           /* 0x40 */
} PluginCharacteristics;

/* Owned by the plugin; valid from registration to deregistration. */
struct PluginRegistration {
    ULONG tag;                    /* 0x00: "PLUG" */
    ULONG unused04;
    PluginRegistration* pluginNext; /* 0x08: driver: pluginList links */
    PluginRegistration* pluginPrev; /* 0x0C */
    UCHAR unused10[20];
    PUNICODE_STRING name;         /* 0x24 */
    PluginCharacteristics* characteristics; /* 0x28: never null */
    PVOID* objectReference;       /* 0x2C: variable holding a referenced kernel object, or null */
    PVOID wedge;                  /* 0x30: driver: set at registration */
    NDIS_HANDLE bufferPool;       /* 0x34: driver */
    NDIS_HANDLE packetPool;       /* 0x38: driver */
    LONG packetCount;             /* 0x3C: driver */
    UCHAR unused40[8];
    ULONG orderValue;             /* 0x48: driver */
};

#define PluginInterfaceVersion 0x00020005UL

#ifdef __cplusplus
}
#define VOK_PLUGIN_LAYOUT(cond) static_assert(cond, #cond)
#else
#define VOK_PLUGIN_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginCharacteristics, version) == 0x04);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginCharacteristics, callbacks) == 0x10);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginCharacteristics, flags) == 0x40);
VOK_PLUGIN_LAYOUT(sizeof(PluginCharacteristics) == 0x44);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, pluginNext) == 0x08);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, name) == 0x24);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, characteristics) == 0x28);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, objectReference) == 0x2C);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, wedge) == 0x30);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, bufferPool) == 0x34);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, packetPool) == 0x38);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, packetCount) == 0x3C);
VOK_PLUGIN_LAYOUT(__builtin_offsetof(PluginRegistration, orderValue) == 0x48);
VOK_PLUGIN_LAYOUT(sizeof(PluginRegistration) == 0x4C);

#endif /* VOK_PLUGIN_H */
