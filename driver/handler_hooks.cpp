// Interim handler for power events, whose module has not arrived yet. The
// driver registers it so that its NDIS registrations are complete; it
// accepts every event until its module replaces it (and its definition
// leaves this file).
#include "handlers.h"

NDIS_STATUS NTAPI ProPnPEvent(NDIS_HANDLE, PNET_PNP_EVENT) { return NDIS_STATUS_SUCCESS; }
