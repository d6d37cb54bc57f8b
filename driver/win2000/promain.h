// The driver as an NDIS protocol towards the adapters below: registration,
// deregistration, and the operating-system version it was registered under.
#pragma once
#include <nt/ndis.h>

// Registers the protocol "VOK" (NDIS 4.0 characteristics) and reads the
// operating-system version. Answers NdisRegisterProtocol's status; the handle
// goes to DriverContext's protocolHandle. PASSIVE_LEVEL.
NDIS_STATUS ProRegisterProtocol(void);
// 0 when no protocol is registered; STATUS_UNSUCCESSFUL while any plugin is
// registered (the protocol stays); else NdisDeregisterProtocol's status.
// PASSIVE_LEVEL.
NDIS_STATUS ProDeregisterProtocol(void);

// The operating-system version read at registration.
extern ULONG ProOsMajorVersion;
extern ULONG ProOsMinorVersion;
