// Binding information services: what plugins learn about the adapters they
// filter, from the Binding records.
//
// Two styles. The query services answer a word of the binding or a pointer
// into it, with no lock and no check of the binding (a stale pointer
// answers StatusException); the pointers stay valid while the binding
// exists. The copy services check the binding (StatusUnknownBinding,
// StatusBindingClosing) and copy under bindingList's lock into the caller's
// area: *length on entry is the room there, on return the length the data
// needs; a short area gives StatusBufferTooSmall and nothing copied, so a
// caller may ask with length 0 first. Whatever a plugin passes, nothing is
// read past the Binding's own fields.
//
// Each runs inside an exception guard and may be called at any IRQL up to
// DISPATCH_LEVEL. The registration argument is not used.
#pragma once
#include <nt/ndis.h>
#include <vok/plugin.h>
#include <vok/status.h>

// Every binding in list order into bindings[0 .. *count); *count becomes the
// number of bindings, StatusMoreEntries when they did not all fit. Sets each
// binding's protocol name to "TCPIP".
StatusCode VOK_STDCALL ApiEnumerateBindings(PluginRegistration* registration, NDIS_HANDLE* bindings,
                                            PULONG count);
// The first binding with that ordinal, or null.
NDIS_HANDLE VOK_STDCALL ApiFindBinding(PluginRegistration* registration, ULONG ordinal);

StatusCode VOK_STDCALL ApiQueryMedium(PluginRegistration* registration, NDIS_HANDLE binding, PULONG medium);
StatusCode VOK_STDCALL ApiQueryCurrentLookahead(PluginRegistration* registration, NDIS_HANDLE binding,
                                                PULONG lookahead);
StatusCode VOK_STDCALL ApiQueryMaximumTotalSize(PluginRegistration* registration, NDIS_HANDLE binding,
                                                PULONG size);
StatusCode VOK_STDCALL ApiQueryCurrentAddress(PluginRegistration* registration, NDIS_HANDLE binding,
                                              PUCHAR* address, PULONG length);
StatusCode VOK_STDCALL ApiQueryAdapterName(PluginRegistration* registration, NDIS_HANDLE binding, PCHAR* name);
// An empty protocol name is first set to "TCPIP".
StatusCode VOK_STDCALL ApiQueryProtocolName(PluginRegistration* registration, NDIS_HANDLE binding, PCHAR* name);
// Checked: 1 after a reset, 2 connected, 3 disconnected, 0 before any news.
StatusCode VOK_STDCALL ApiQueryLinkState(PluginRegistration* registration, NDIS_HANDLE binding, PULONG state);

// The network-layer address and WAN link entries (24 bytes each).
StatusCode VOK_STDCALL ApiCopyAddressTable(PluginRegistration* registration, NDIS_HANDLE binding,
                                           PVOID destination, PULONG length);
StatusCode VOK_STDCALL ApiCopyCurrentAddress(PluginRegistration* registration, NDIS_HANDLE binding,
                                             PVOID destination, PULONG length);
// The lower adapter's name as 8-bit text with its terminating zero.
StatusCode VOK_STDCALL ApiCopyAdapterName(PluginRegistration* registration, NDIS_HANDLE binding,
                                          PVOID destination, PULONG length);
// The whole 256-byte protocol name area.
StatusCode VOK_STDCALL ApiCopyProtocolName(PluginRegistration* registration, NDIS_HANDLE binding,
                                           PVOID destination, PULONG length);
// The copy of the WAN line-up kept for the table entry whose address equals
// that of `entry` (a 24-byte entry as ApiCopyAddressTable hands out). For a
// WAN link entry the pointers inside the copied record point into the
// destination. No such entry: StatusSuccess, nothing copied, *length as it
// was; an entry without a copy: StatusBufferTooSmall and length 0.
StatusCode VOK_STDCALL ApiCopyAddressData(PluginRegistration* registration, NDIS_HANDLE binding, PVOID entry,
                                          PVOID destination, PULONG length);

// The 32-bit word at byte 12 of `object`.
StatusCode VOK_STDCALL ApiReadObjectWord(PluginRegistration* registration, PVOID object, PULONG word);
