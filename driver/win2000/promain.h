// The driver as an NDIS protocol towards the adapters below: registration,
// binding to each adapter NDIS offers, unbinding, and deregistration.
#pragma once
#include <nt/ndis.h>

typedef struct Binding Binding;

// The media offered when opening a lower adapter, in this order.
#define PRO_MEDIUM_COUNT 7
extern const NDIS_MEDIUM ProMediumList[PRO_MEDIUM_COUNT];

// The operating-system version read at registration.
extern ULONG ProOsMajorVersion;
extern ULONG ProOsMinorVersion;

// Whether the operating system is a newer one (major version 6 or above),
// on which standby keeps no virtual adapter and the notify object needs no
// repair. Any IRQL, after ProRegisterProtocol.
inline BOOLEAN ProNewerOs(void) { return ProOsMajorVersion >= 6; }

// Registers the protocol "VOK" (NDIS 4.0 characteristics) and reads the
// operating-system version. Answers NdisRegisterProtocol's status; the handle
// goes to DriverContext's protocolHandle. PASSIVE_LEVEL.
NDIS_STATUS ProRegisterProtocol(void);
// 0 when no protocol is registered; STATUS_UNSUCCESSFUL while any plugin is
// registered (the protocol stays); else NdisDeregisterProtocol's status.
// PASSIVE_LEVEL.
NDIS_STATUS ProDeregisterProtocol(void);
// Takes down the virtual adapters kept across a standby unbind (lower
// adapter closed, virtual adapter left for the next bind): with the protocol
// deregistered no bind will take them back. PASSIVE_LEVEL.
void ProHaltKeptAdapters(void);

// Opens the Binding's lower adapter, waiting for a pending open, and starts
// the first queries. PASSIVE_LEVEL.
void ProOpenLowerAdapter(PNDIS_STATUS status, Binding* binding);
// The driver's first queries of a newly opened lower adapter.
void ProQueryLowerAdapter(Binding* binding);
// Closes the lower adapter handle `lower` of the Binding, waiting for a
// pending close; answers the close's status. PASSIVE_LEVEL.
NDIS_STATUS ProCloseAndWait(Binding* binding, NDIS_HANDLE lower);
// Closes the lower adapter (waiting for a pending close), takes the Binding
// off bindingList when asked, and frees it unless a virtual adapter took it
// over. PASSIVE_LEVEL.
void ProCloseLowerAdapter(Binding* binding, BOOLEAN remove);
