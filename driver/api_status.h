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
