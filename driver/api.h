// The plugin interface: registration, deregistration and termination of
// plugins, the service table, and the filter attachment services.
//
// Plugin lifecycle rules (pluginList's lock guards the list and the
// departed wedges; the chain lock guards attachments):
//   - A registration is registered while it is on pluginList. Registration
//     puts it at the head; deregistration and termination take it off first,
//     alone under pluginList's lock, and only then, with that lock released,
//     detach its attachments (chain lock) and mark its packets' visits gone
//     (packet-list lock, the chain lock inside it). pluginList's lock is
//     therefore never held while the chain lock is taken here, and the only
//     order between the two stays the chain lock before pluginList's.
//   - A plugin's pools live in its PluginWedge. When the plugin goes with
//     packets still out (a terminated plugin, or one that did not free them
//     within ApiDeregisterWaitLimit), the wedge is kept on the departed list
//     with its pools, and reclaimed once those packets are freed, at the next
//     registration or deregistration, or at teardown.
//   - Rounds of plugin calls (notify.h: NotifyHandler, RequestHandler,
//     RequestResultHandler) run without pluginList's lock
//     and count themselves on the wedge of each plugin they are about to
//     call: a deregistration waits up to ApiDeregisterWaitLimit for those
//     calls (not when it is made from inside a plugin call), and a wedge
//     with calls still in progress goes to the departed list.
#pragma once
#include <nt/ndis.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <vok/status.h>

#include "memory.h"

// The driver's view of a plugin's Wedge (tagged object TagWedge): the two
// words plugins read, then the driver's own.
typedef struct PluginWedge {
    TaggedObjectHeader header;          // 0x00: TagWedge
    const ServiceTable* serviceTable;   // 0x24
    const ULONG* layoutTable;           // 0x28
    PluginRegistration* plugin;         // 0x2C: the registration it belongs to
    NDIS_HANDLE packetPool;             // 0x30: the plugin's pools, kept here so that
    NDIS_HANDLE bufferPool;             // 0x34:   a departed plugin's can be freed later
    struct PluginWedge* departedNext;   // 0x38: departed list (pluginList's lock)
    ULONG roundCalls;                   // 0x3C: calls of its rounds in progress (pluginList's lock)
    ULONG reserved[11];                 // 0x40 .. 0x6B
} PluginWedge;
NT_ASSERT_LAYOUT(FIELD_OFFSET(PluginWedge, serviceTable) == FIELD_OFFSET(Wedge, serviceTable));
NT_ASSERT_LAYOUT(FIELD_OFFSET(PluginWedge, layoutTable) == FIELD_OFFSET(Wedge, layoutTable));
NT_ASSERT_LAYOUT(sizeof(PluginWedge) == sizeof(Wedge));
NT_ASSERT_LAYOUT(sizeof(PluginWedge) == TAGGED_OBJECT_SIZE);

// The services, filled by field name; constant from build to unload.
extern const ServiceTable ApiServices;

// Milliseconds ApiDeregisterPlugin waits for a plugin's packets before it
// lets the plugin go without them (reported with the plugin's name).
extern ULONG ApiDeregisterWaitLimit;

// The termination messages.
extern const char ApiViolationMessage[];
extern const char ApiUnloadMessage[];

// ---- Registration -----------------------------------------------------------

// StatusSuccess; StatusNotReady (no context, or unloading); StatusInvalidParameter
// (a record that is not readable, lacks the "PLUG" tag, has an unreadable name,
// or is registered already); StatusNoCharacteristics; StatusBadVersion;
// StatusNoMemory, StatusNoPacket, StatusNoBuffer (nothing kept).
// IRQL <= DISPATCH_LEVEL.
StatusCode VOK_STDCALL ApiRegisterPlugin(PluginRegistration* registration);
// Takes the plugin off pluginList, detaches all its attachments, waits up to
// ApiDeregisterWaitLimit for its packets, frees its Wedge and pools.
// StatusSuccess (also for a record that is not registered);
// StatusInvalidParameter for null; StatusNotReady without a context.
// PASSIVE_LEVEL (at a raised level it does not wait).
StatusCode VOK_STDCALL ApiDeregisterPlugin(PluginRegistration* registration);

// Sends NotifyUnloadRequest to every registered plugin in one round of
// calls (notify.h: no driver lock held, so a plugin may detach from inside
// its answer), each guarded; answers 1 when every one agreed to detach (an
// empty list agrees; a plugin without a NotifyHandler cannot). PASSIVE_LEVEL,
// no lock held.
UCHAR ApiNotifyUnloadRequest(void);
// Terminates every plugin still registered with StatusUnloadTermination and
// ApiUnloadMessage; answers 1 when a plugin's hold on the driver could not
// be released. PASSIVE_LEVEL, no lock held.
UCHAR ApiTerminateForUnload(void);
// Frees every departed plugin's leftover packets, pools and wedge.
// PASSIVE_LEVEL, nothing else running (teardown).
void ApiReclaimDeparted(void);

// Cuts a plugin off: releases its object reference (flag, when given: 1 if
// that was not possible), takes it off pluginList, detaches it and marks its
// packets gone without waiting for them, then calls its TerminateHandler
// (code, message) guarded. Nothing for the SystemHandle or a record that is
// not registered. IRQL <= DISPATCH_LEVEL.
void ApiTerminatePlugin(PluginRegistration* registration, StatusCode code, PCSTR message, PUCHAR flag);

// The deregistration shared by ApiDeregisterPlugin and termination, for a
// record already taken off pluginList: detach, mark, wait (when `wait`) and
// free or keep as departed. IRQL <= DISPATCH_LEVEL (PASSIVE_LEVEL to wait).
void ApiReleasePlugin(PluginRegistration* registration, BOOLEAN wait);

// Ends every send a plugin still holds on `binding`, which is being unbound,
// once, as dropped: the protocol's packet (or the injector's) is completed
// with a failure status and a later ApiResumePacket of it is refused.
// IRQL <= DISPATCH_LEVEL; no lock held.
void ApiCompleteHeldSendsOn(NDIS_HANDLE binding);

// ---- Filter attachment services ---------------------------------------------

// Detaches every attachment of `plugin` (each detach telling the plugin).
// IRQL <= DISPATCH_LEVEL; takes the chain lock.
void ApiDetachPlugin(PluginRegistration* plugin);
// Whether `plugin` is on pluginList. IRQL <= DISPATCH_LEVEL; takes
// pluginList's lock.
BOOLEAN ApiIsRegistered(PluginRegistration* plugin);

StatusCode VOK_STDCALL ApiCreateFilter(PluginRegistration* registration, FilterDescription* description,
                                       FilterContext** filter);
StatusCode VOK_STDCALL ApiReleaseFilter(PluginRegistration* registration, FilterContext* filter);
StatusCode VOK_STDCALL ApiAttachFilter(PluginRegistration* registration, ULONG contextValue, FilterContext* filter);
StatusCode VOK_STDCALL ApiDetachFilter(PluginRegistration* registration, FilterContext* filter);
StatusCode VOK_STDCALL ApiDetachFilterByContext(PluginRegistration* registration, ULONG contextValue,
                                                FilterContext* filter);
StatusCode VOK_STDCALL ApiDetachAll(PluginRegistration* registration);
StatusCode VOK_STDCALL ApiEnumerateFilters(PluginRegistration* registration, FilterContext** filters, PULONG count);
StatusCode VOK_STDCALL ApiEnumeratePluginFilters(PluginRegistration* registration, FilterContext** filters,
                                                 PULONG count);
StatusCode VOK_STDCALL ApiQueryFilterCount(PluginRegistration* registration, PULONG count);
StatusCode VOK_STDCALL ApiQueryFilterNames(PluginRegistration* registration, FilterContext* filter, PCHAR* name,
                                           PCHAR* adapterName, PVOID ignored);
StatusCode VOK_STDCALL ApiQueryFilterDescription(PluginRegistration* registration, FilterContext* filter,
                                                 PCHAR* name, PCHAR* adapterName, PVOID ignored,
                                                 FilterDescription** description);

// The reserved slots 36 to 38: StatusNotSupported, nothing else.
StatusCode VOK_STDCALL ApiNotSupported3(PluginRegistration* registration, PVOID ignored1, PVOID ignored2);
StatusCode VOK_STDCALL ApiNotSupported2(PluginRegistration* registration, PVOID ignored);
