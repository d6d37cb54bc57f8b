// The request and status services: a plugin's own information request to a
// binding's lower adapter, and the status a plugin raises (toward the
// protocols above a virtual adapter after the other plugins saw it, as a
// connection notification, or as a message to other plugins).
#pragma once
#include <nt/ndis.h>
#include <vok/plugin.h>
#include <vok/status.h>

// Sends `request` to the lower adapter of `binding` (validated first when
// VerifyBindings is set: its failure is returned). StatusSuccess for an
// immediate success, StatusPending when the answer comes later,
// StatusRequestFailed for any other answer; the plugin's
// RequestCompleteHandler gets the final status. The request stays the
// plugin's and must live until then. StatusException for a fault.
// IRQL <= DISPATCH_LEVEL.
StatusCode VOK_STDCALL ApiRequest(PluginRegistration* registration, NDIS_HANDLE binding, PNDIS_REQUEST request);

// By `code`: the connection notifications (a ConnectionRecord of at least
// 44 bytes; the connection routines' result); NotifyPluginMessage (a
// PluginMessage of at least 44 bytes: the first recipient's answer for a
// name, the last success for "*", StatusNoRecipient when nobody took it);
// the driver's own codes, StatusBadArgument; any other code a status of
// `binding`, offered to the plugins (mode 1: those after the caller on
// pluginList; mode 8: all but the caller) and indicated to the protocols
// unless one answers StatusDrop. StatusInvalidParameter for a fault, with no
// lock left held. IRQL <= DISPATCH_LEVEL.
StatusCode VOK_STDCALL ApiIndicateStatus(PluginRegistration* registration, NDIS_HANDLE binding, ULONG code,
                                         PVOID buffer, ULONG length, ULONG mode);

// The status modes.
#define StatusModeAfterCaller 1u
#define StatusModeAll 8u

// ---- Injection and resume (api_inject.cpp) ----------------------------------

// Mode bit of the injections: always queue, never walk on the caller's stack.
#define InjectAlwaysQueue 0x80000000u
// Modes (bit 31 cleared): who of the attachments the packet visits,
// relative to the caller's own attachment on the filter given.
#define InjectBeyondOwn 1u     // those beyond it in the direction of travel
#define InjectFromOwn 2u       // it and those beyond it
#define InjectEveryone 8u      // all, as for a packet from outside

// Puts the plugin's own packet (payload only; the MAC header given apart)
// on the send path of `binding`: walked at once while the thread's call-out
// depth is at most SchedulePacketReEnter, else queued. When the walk is over
// the plugin's FilterSendCompleteHandler is called with cookie 0; the packet
// stays the plugin's. StatusSuccess (or the queue's result);
// StatusBindingInvalid; StatusNotOwner; StatusBadArgument for a null packet
// or a filter that is not one. IRQL <= DISPATCH_LEVEL.
StatusCode VOK_STDCALL ApiSendPacket(PluginRegistration* registration, NDIS_HANDLE binding, FilterContext* filter,
                                     ULONG cookie, PNDIS_BUFFER header, PNDIS_PACKET packet, ULONG mode);
// The same on the receive path, `dataLength` bytes after the header; the
// plugin is told through its FilterReleaseHandler. StatusBindingInvalid;
// StatusNotRemovable (data length above the packet's); StatusBadArgument
// (no packet, or a filter given that the plugin is not attached to).
StatusCode VOK_STDCALL ApiIndicatePacket(PluginRegistration* registration, NDIS_HANDLE binding, FilterContext* filter,
                                         ULONG cookie, PNDIS_BUFFER header, PNDIS_PACKET packet, ULONG dataLength,
                                         ULONG mode);
// Lets a held send packet go with `verdict` (pass, drop or absorb): the walk
// goes on after the filter that held it. StatusBadArgument for a packet that
// is not held or another verdict; the binding validation's code when the
// packet's binding is closing (the packet is then ended as dropped) or gone.
StatusCode VOK_STDCALL ApiResumePacket(PluginRegistration* registration, PNDIS_PACKET packet, StatusCode verdict);
