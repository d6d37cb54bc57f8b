// Packet attribute services: the information a packet carries besides its
// bytes (packet flags, the out-of-band block, the media-specific chain, the
// per-packet information entries) queried, read, set, removed and copied as
// typed attributes (vok/attribute.h).
//
// Each packet caches the attributes present in its context's attributeFlags
// (0 until a service first reads the packet). Before a service reads or
// changes a packet's media-specific chain it gives the packet a private copy
// of it in mediaInfoCopy, so a chain shared with another packet (the packet
// a clone was made from) is never changed behind that packet's back.
//
// Every service takes the owner first, runs inside an exception guard
// (StatusException), takes no lock (the caller owns or walks the packet,
// one thread at a time) and may be called at any IRQL up to DISPATCH_LEVEL.
#pragma once
#include <nt/ndis.h>
#include <vok/attribute.h>
#include <vok/plugin.h>
#include <vok/status.h>

// The attributes present. StatusNoOobData (flags 1) for a packet without an
// out-of-band block, the first time it is asked; StatusBufferTooSmall for a
// media-specific chain above 128 bytes.
StatusCode VOK_STDCALL ApiQueryPacketAttributes(PluginRegistration* registration, PNDIS_PACKET packet,
                                                PULONG flags);
// On entry *size is the room at `value`; on success the value's size.
StatusCode VOK_STDCALL ApiGetPacketAttribute(PluginRegistration* registration, ULONG type, PNDIS_PACKET packet,
                                             PVOID value, PULONG size);
// `size` must be the type's value size.
StatusCode VOK_STDCALL ApiSetPacketAttribute(PluginRegistration* registration, ULONG type, PNDIS_PACKET packet,
                                             PVOID value, ULONG size);
StatusCode VOK_STDCALL ApiRemovePacketAttribute(PluginRegistration* registration, ULONG type, PNDIS_PACKET packet);
StatusCode VOK_STDCALL ApiCopyPacketAttribute(PluginRegistration* registration, ULONG type, PNDIS_PACKET source,
                                              PNDIS_PACKET destination);
