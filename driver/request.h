// Information requests: the virtual adapter's query and set handlers, the
// driver's own requests to the lower adapters, and the one completion path
// of every request in flight. Each request in flight has a RequestRecord on
// DriverContext's requestList (whose lock guards it).
#pragma once
#include <nt/ndis.h>
#include <vok/status.h>

#include "binding.h"
#include "memory.h"

// Where a request came from.
enum RequestOrigin : ULONG {
    RequestFromProtocol = 0,  // a protocol above the virtual adapter
    RequestFromPlugin = 1,    // a plugin's request service
    RequestOwn = 2,           // the driver's own queries and sets
};

// A tagged object (TagRequestRecord) on requestList, links at 8 and 12.
typedef struct RequestRecord {
    TaggedObjectHeader header;
    PNDIS_REQUEST request;  // the key by which the completion finds the record
    Binding* binding;       // whose lower adapter gets the request
    ULONG requestKind;      // a RequestOrigin
    PVOID requestOwner;     // the Binding (protocol, own), the PluginRegistration (plugin)
} RequestRecord;
NT_ASSERT_LAYOUT(sizeof(RequestRecord) <= TAGGED_OBJECT_SIZE);

// The driver's own request and the buffer of a set it makes, as one block.
#define OWN_REQUEST_BYTES sizeof(NDIS_REQUEST)

// Sends `request` to the binding's lower adapter, tracking it until it
// completes; immediate answers complete here. NDIS_STATUS_PENDING when the
// answer comes later. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS ReqIssue(Binding* binding, PNDIS_REQUEST request, ULONG kind, PVOID owner);
// The completion of every request: `binding` null retires the record of an
// immediate answer; otherwise it is the lower adapter's asynchronous answer.
// IRQL <= DISPATCH_LEVEL.
void ReqComplete(Binding* binding, PNDIS_REQUEST request, NDIS_STATUS status);
// Queries `oid` of the lower adapter on the driver's behalf, the answer going
// straight into `buffer` (a field of the Binding). Every answer, refusals
// included, counts towards the binding's readiness; a request that cannot be
// allocated is not issued and counts as refused. IRQL <= DISPATCH_LEVEL.
void ReqQueryOwn(Binding* binding, NDIS_OID oid, PVOID buffer, ULONG length);
// Completes the virtual adapter's savedRequest to the protocol when it was
// deferred and then sent, or failed, outside the handlers.
void ProCompleteSavedRequest(Binding* binding, PNDIS_REQUEST request, NDIS_STATUS status);
