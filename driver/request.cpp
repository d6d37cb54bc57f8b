// Information requests.
#include "request.h"

#include <nt/seh.h>

#include "context.h"
#include "drvtext.h"
#include "handlers.h"
#include "notify.h"
#include "winabs.h"
#include "wanppp.h"

namespace {

const ULONG kAddressEntryIpv4 = 2;
const ULONG kAddressEntryIpv6 = 23;

bool IsQuery(const NDIS_REQUEST* request) { return request->RequestType == NdisRequestQueryInformation; }

ULONG ReadWord(const void* at)
{
    ULONG value;
    RtlCopyMemory(&value, at, sizeof value);
    return value;
}

void WriteWord(void* at, ULONG value) { RtlCopyMemory(at, &value, sizeof value); }

// Copies at most `capacity` bytes of a request's buffer into a Binding field.
void RecordInto(void* field, ULONG capacity, const NDIS_REQUEST* request)
{
    ULONG length = request->DATA.SET_INFORMATION.InformationBufferLength;
    if (length > capacity) length = capacity;
    if (length != 0) RtlCopyMemory(field, request->DATA.SET_INFORMATION.InformationBuffer, length);
}

// A successful set from a protocol or a plugin: what the Binding remembers.
void RecordSetResult(Binding* binding, const NDIS_REQUEST* request)
{
    if (IsQuery(request)) return;
    switch (request->DATA.SET_INFORMATION.Oid) {
    case OID_GEN_CURRENT_LOOKAHEAD:
        RecordInto(&binding->lookahead, sizeof binding->lookahead, request);
        break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        RecordInto(&binding->maxTotalSize, sizeof binding->maxTotalSize, request);
        break;
    case OID_GEN_VLAN_ID:
        RecordInto(&binding->vlanId, sizeof binding->vlanId, request);
        break;
    case OID_802_3_CURRENT_ADDRESS:
    case OID_802_5_CURRENT_ADDRESS:
    case OID_FDDI_LONG_CURRENT_ADDR:
    case OID_WAN_CURRENT_ADDRESS:
        RecordInto(binding->currentAddress, sizeof binding->currentAddress, request);
        break;
    case OID_WAN_GET_INFO:
        RecordInto(binding->wanInfo, sizeof binding->wanInfo, request);
        break;
    default:
        break;
    }
}

// A driver's own query answered. Every answer counts, whatever its status,
// so the binding becomes ready once the lookahead, maximum size and address
// have all been answered; what an answer tells is kept only when it
// succeeded (a refused address query leaves no address).
void RecordOwnAnswer(Binding* binding, NDIS_OID oid, NDIS_STATUS status)
{
    const bool answered = status == NDIS_STATUS_SUCCESS;
    bool ready = false;
    WinLockAcquire(&binding->lock);
    switch (oid) {
    case OID_GEN_CURRENT_LOOKAHEAD:
        binding->lookaheadKnown = 1;
        break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        binding->maxTotalSizeKnown = 1;
        break;
    case OID_802_3_CURRENT_ADDRESS:
    case OID_802_5_CURRENT_ADDRESS:
    case OID_FDDI_LONG_CURRENT_ADDR:
    case OID_WAN_CURRENT_ADDRESS:
    case OID_ARCNET_CURRENT_ADDRESS:
        if (!answered) binding->currentAddressLength = 0;
        binding->addressKnown = 1;
        break;
    case OID_WAN_GET_INFO:
        if (answered) {
            const ULONG maxFrame = ReadWord(binding->wanInfo);
            binding->maxTotalSize = maxFrame;
            binding->lookahead = maxFrame;
        }
        binding->maxTotalSizeKnown = 1;
        binding->lookaheadKnown = 1;
        break;
    default:
        break;
    }
    if (binding->queriesStarted && ProBindingAnswered(binding)) {
        binding->queriesStarted = 0;
        ready = true;
    }
    WinLockRelease(&binding->lock);
    if (ready) DrvNotifyPlugins(binding, NotifyBindingReady, NULL, 0, FALSE);
}

void RecordOwnResult(Binding* binding, const NDIS_REQUEST* request, NDIS_STATUS status)
{
    if (IsQuery(request)) RecordOwnAnswer(binding, request->DATA.QUERY_INFORMATION.Oid, status);
}

// Kind 0 completion adjustments on success: frame sizes reduced by
// MtuAdjustment (never below 0), WAN paddings recorded.
void AdjustProtocolAnswer(Binding* binding, NDIS_REQUEST* request)
{
    if (!IsQuery(request)) return;
    PUCHAR buffer = (PUCHAR)request->DATA.QUERY_INFORMATION.InformationBuffer;
    const ULONG length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
    switch (request->DATA.QUERY_INFORMATION.Oid) {
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE: {
        const ULONG adjustment = DrvContext->mtuAdjustment;
        if (adjustment == 0 || length < sizeof(ULONG) || buffer == NULL) break;
        const ULONG value = ReadWord(buffer);
        WriteWord(buffer, value > adjustment ? value - adjustment : 0);
        break;
    }
    case OID_WAN_GET_INFO:
        if (length < 16 || buffer == NULL) break;
        binding->wanHeaderPadding = (USHORT)ReadWord(buffer + 8);
        binding->wanTailPadding = (USHORT)ReadWord(buffer + 12);
        break;
    default:
        break;
    }
}

// The three minimum wake-up states of a power-capabilities answer become
// "unspecified", and the virtual adapter is at D0.
void RewriteCapabilities(Binding* binding, NDIS_REQUEST* request)
{
    PUCHAR answer = (PUCHAR)request->DATA.QUERY_INFORMATION.InformationBuffer;
    if (answer == NULL || request->DATA.QUERY_INFORMATION.InformationBufferLength < 16) return;
    WriteWord(answer + 4, 0);
    WriteWord(answer + 8, 0);
    WriteWord(answer + 12, 0);
    request->DATA.QUERY_INFORMATION.BytesWritten = 16;
    request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
    WinLockAcquire(&binding->lock);
    binding->virtualPowerState = NdisDeviceStateD0;
    WinLockRelease(&binding->lock);
}

// The protocol's counters from the request; a query that wrote more than the
// protocol's buffer holds is reported as the buffer's length.
void CopyCounters(Binding* binding, const NDIS_REQUEST* request, NDIS_STATUS status)
{
    ULONG done = request->DATA.QUERY_INFORMATION.BytesWritten;  // BytesRead for a set: same place
    ULONG needed = request->DATA.QUERY_INFORMATION.BytesNeeded;
    const ULONG length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
    if (IsQuery(request) && status == NDIS_STATUS_SUCCESS && done > length) {
        done = length;
        needed = 0;
    }
    if (binding->savedBytesDone != NULL) *binding->savedBytesDone = done;
    if (binding->savedBytesNeeded != NULL) *binding->savedBytesNeeded = needed;
}

// RequestHandler of every plugin, in list order, each guarded, in one round
// (notify.h): no driver lock is held across a call, so a handler may attach,
// detach or create a filter. With memory for the round short, nobody sees it.
void ShowRequestToPlugins(Binding* binding, PNDIS_REQUEST request)
{
    PluginRound round;
    if (!DrvBeginPluginRound(&round, CallbackRequest, FALSE, NULL, NULL)) return;
    for (ULONG i = 0; i < round.count; ++i) {
        auto handler = (RequestHandlerFn)DrvRoundCallback(&round, i, CallbackRequest);
        if (handler == NULL) continue;
        WinEnterCallOut();
        SEH_TRY {
            handler(binding, request);
        } SEH_EXCEPT {
            DrvTrace("request", __LINE__);
        } SEH_END;
        WinLeaveCallOut();
    }
    DrvEndPluginRound(&round);
}

// RequestResultHandler of every plugin, in reverse list order, each guarded,
// in one round as above; each may change the status. With memory for the
// round short, the status stays as it came.
NDIS_STATUS ShowResultToPlugins(Binding* binding, PNDIS_REQUEST request, NDIS_STATUS status)
{
    volatile NDIS_STATUS result = status;
    PluginRound round;
    if (!DrvBeginPluginRound(&round, CallbackRequestResult, TRUE, NULL, NULL)) return result;
    for (ULONG i = 0; i < round.count; ++i) {
        auto handler = (RequestResultHandlerFn)DrvRoundCallback(&round, i, CallbackRequestResult);
        if (handler == NULL) continue;
        WinEnterCallOut();
        SEH_TRY {
            NDIS_STATUS changed = result;
            handler(binding, request, &changed);
            result = changed;
        } SEH_EXCEPT {
            DrvTrace("request", __LINE__);
        } SEH_END;
        WinLeaveCallOut();
    }
    DrvEndPluginRound(&round);
    return result;
}

void TellPluginItsRequestCompleted(PluginRegistration* plugin, Binding* binding, PNDIS_REQUEST request,
                                   NDIS_STATUS status)
{
    if (plugin == NULL || !StatusIsSuccess(PluginOffersCallback(plugin, CallbackRequestComplete))) return;
    auto handler = (RequestCompleteHandlerFn)PluginCallback(plugin, CallbackRequestComplete);
    SEH_TRY {
        handler(binding, request, status);
    } SEH_EXCEPT {
        DrvTrace("request", __LINE__);
    } SEH_END;
}

// Completes the virtual adapter's request to the protocol above.
void CompleteToProtocol(Binding* binding, PNDIS_REQUEST request, NDIS_STATUS status, bool addressesRule)
{
    WinLockAcquire(&binding->lock);
    binding->requestInProgress = 0;
    NDIS_HANDLE miniport = binding->miniportHandle;
    WinLockRelease(&binding->lock);
    if (miniport == NULL) return;
    if (IsQuery(request)) {
        if (request->DATA.QUERY_INFORMATION.Oid == OID_PNP_CAPABILITIES && status == NDIS_STATUS_SUCCESS)
            RewriteCapabilities(binding, request);
        CopyCounters(binding, request, status);
        NdisMQueryInformationComplete(miniport, status);
    } else {
        if (addressesRule && request->DATA.SET_INFORMATION.Oid == OID_GEN_NETWORK_LAYER_ADDRESSES) {
            // The protocol always sees its address list taken.
            status = NDIS_STATUS_SUCCESS;
            if (binding->savedBytesDone != NULL)
                *binding->savedBytesDone = request->DATA.SET_INFORMATION.InformationBufferLength;
            if (binding->savedBytesNeeded != NULL) *binding->savedBytesNeeded = 0;
        } else {
            CopyCounters(binding, request, status);
        }
        NdisMSetInformationComplete(miniport, status);
    }
}

RequestRecord* TakeRecord(PNDIS_REQUEST request)
{
    List* requests = DrvContext->requestList;
    RequestRecord* found = NULL;
    WinLockAcquire(&requests->lock);
    PVOID element = NULL;
    ListFirst(&element, requests);
    while (element != NULL) {
        if (((RequestRecord*)element)->request == request) {
            found = (RequestRecord*)element;
            ListRemove(requests, element);
            break;
        }
        ListNext(&element, requests, element, ListForward);
    }
    WinLockRelease(&requests->lock);
    return found;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS ReqIssue(Binding* binding, PNDIS_REQUEST request, ULONG kind, PVOID owner)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    volatile NDIS_STATUS status = NDIS_STATUS_FAILURE;
    SEH_TRY {
        RequestRecord* record = (RequestRecord*)DrvAllocateObject(TagRequestRecord);
        if (record == NULL) {
            status = NDIS_STATUS_RESOURCES;
        } else {
            record->request = request;
            record->binding = binding;
            record->requestKind = kind;
            record->requestOwner = owner;
            List* requests = DrvContext->requestList;
            WinLockAcquire(&requests->lock);
            ListInsertTail(requests, record);
            WinLockRelease(&requests->lock);
            if (kind == RequestFromProtocol) ShowRequestToPlugins(binding, request);
            if (binding->bindingHandle == NULL) {
                status = NDIS_STATUS_ADAPTER_NOT_OPEN;
            } else {
                NDIS_STATUS answer = NDIS_STATUS_FAILURE;
                NdisRequest(&answer, binding->bindingHandle, request);
                status = answer;
            }
        }
    } SEH_EXCEPT {
        DrvTrace("request", __LINE__);
        status = NDIS_STATUS_FAILURE;
    } SEH_END;
    if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;

    // An immediate answer.
    if (kind == RequestFromPlugin) {
        ReqComplete(binding, request, status);
    } else {
        ReqComplete(NULL, request, status);
        // A protocol's set answered at once is remembered as one answered
        // later is; the frame-size and WAN adjustments stay asynchronous only.
        if (kind == RequestFromProtocol && status == NDIS_STATUS_SUCCESS) RecordSetResult(binding, request);
        if (kind == RequestOwn) {
            RecordOwnResult(binding, request, status);
            DrvFreeMemory(request);
        }
    }
    return status;
}

// IRQL <= DISPATCH_LEVEL.
void ReqComplete(Binding* binding, PNDIS_REQUEST request, NDIS_STATUS status)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RequestRecord* record = TakeRecord(request);
    if (binding == NULL || record == NULL) {
        if (record != NULL) DrvFreeObject(record);
        return;
    }
    switch (record->requestKind) {
    case RequestFromPlugin:
        if (status == NDIS_STATUS_SUCCESS) RecordSetResult(binding, request);
        TellPluginItsRequestCompleted((PluginRegistration*)record->requestOwner, binding, request, status);
        break;
    case RequestOwn:
        RecordOwnResult(binding, request, status);
        DrvFreeMemory(request);
        break;
    default:
        if (status == NDIS_STATUS_SUCCESS) RecordSetResult(binding, request);
        status = ShowResultToPlugins(binding, request, status);
        if (status == NDIS_STATUS_SUCCESS) AdjustProtocolAnswer(binding, request);
        CompleteToProtocol(binding, request, status, true);
        break;
    }
    DrvFreeObject(record);
}

// IRQL <= DISPATCH_LEVEL.
void ReqQueryOwn(Binding* binding, NDIS_OID oid, PVOID buffer, ULONG length)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PNDIS_REQUEST request = (PNDIS_REQUEST)DrvAllocateMemory(OWN_REQUEST_BYTES);
    if (request == NULL) {
        // Counted as refused, so the binding still becomes ready.
        RecordOwnAnswer(binding, oid, NDIS_STATUS_RESOURCES);
        return;
    }
    request->RequestType = NdisRequestQueryInformation;
    request->DATA.QUERY_INFORMATION.Oid = oid;
    request->DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    request->DATA.QUERY_INFORMATION.InformationBufferLength = length;
    ReqIssue(binding, request, RequestOwn, binding);
}

// IRQL <= DISPATCH_LEVEL.
void ProCompleteSavedRequest(Binding* binding, PNDIS_REQUEST request, NDIS_STATUS status)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    status = ShowResultToPlugins(binding, request, status);
    if (status == NDIS_STATUS_SUCCESS) AdjustProtocolAnswer(binding, request);
    CompleteToProtocol(binding, request, status, false);
}

// The protocol's request-complete handler. IRQL <= DISPATCH_LEVEL.
void NTAPI ProRequestComplete(NDIS_HANDLE protocolBindingContext, PNDIS_REQUEST request, NDIS_STATUS status)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)protocolBindingContext;
    if (!ProIsBinding(binding)) return;
    ReqComplete(binding, request, status);
}

// ---- The virtual adapter's handlers ----------------------------------------

namespace {

// Sends the virtual adapter's savedRequest, or defers or refuses it by the
// power state. Called with the request filled.
NDIS_STATUS SendSavedRequest(Binding* binding)
{
    WinLockAcquire(&binding->lock);
    if (binding->unbindStarted) {
        WinLockRelease(&binding->lock);
        return NDIS_STATUS_FAILURE;
    }
    // While the lower adapter sleeps under an awake virtual adapter the
    // request waits for the wake (lowerAsleep, which the sleep itself sets,
    // refuses it only once the virtual adapter sleeps too or the lower
    // adapter is closed).
    if (binding->lowerPowerState >= NdisDeviceStateD1 && binding->virtualPowerState == NdisDeviceStateD0 &&
        binding->bindingHandle != NULL) {
        // Sent when the lower adapter is back at D0.
        binding->requestDeferred = 1;
        binding->requestInProgress = 1;
        WinLockRelease(&binding->lock);
        return NDIS_STATUS_PENDING;
    }
    if (binding->lowerAsleep) {
        WinLockRelease(&binding->lock);
        return NDIS_STATUS_FAILURE;
    }
    binding->requestInProgress = 1;
    WinLockRelease(&binding->lock);
    return ReqIssue(binding, &binding->savedRequest, RequestFromProtocol, binding);
}

void FillSavedRequest(Binding* binding, NDIS_REQUEST_TYPE type, NDIS_OID oid, PVOID buffer, ULONG length,
                      PULONG bytesDone, PULONG bytesNeeded)
{
    RtlZeroMemory(&binding->savedRequest, sizeof binding->savedRequest);
    binding->savedRequest.RequestType = type;
    binding->savedRequest.DATA.QUERY_INFORMATION.Oid = oid;
    binding->savedRequest.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    binding->savedRequest.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    binding->savedBytesDone = bytesDone;
    binding->savedBytesNeeded = bytesNeeded;
}

NDIS_STATUS SetPower(Binding* binding, PVOID buffer, ULONG length, PULONG bytesRead, PULONG bytesNeeded)
{
    if (length < sizeof(ULONG) || buffer == NULL || !MmIsAddressValid(buffer)) {
        *bytesRead = 0;
        *bytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG state = ReadWord(buffer);
    WinLockAcquire(&binding->lock);
    if (binding->virtualPowerState >= NdisDeviceStateD1 && state != NdisDeviceStateD0) {
        WinLockRelease(&binding->lock);
        return NDIS_STATUS_FAILURE;
    }
    if (binding->virtualPowerState == NdisDeviceStateD0 && state >= NdisDeviceStateD1) binding->lowerAsleep = 1;
    if (binding->virtualPowerState >= NdisDeviceStateD1 && state == NdisDeviceStateD0) binding->lowerAsleep = 0;
    binding->virtualPowerState = state;
    WinLockRelease(&binding->lock);
    *bytesRead = sizeof(ULONG);
    *bytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

// Captures the protocol's network-layer addresses into the Binding's table:
// IPv4 and IPv6 entries, at most 32. Reads nothing past `length`: the walk
// stops at the first record that runs past the buffer's end, keeping the
// records before it, and answers whether the whole list was well formed.
bool CaptureAddresses(Binding* binding, const UCHAR* list, ULONG length)
{
    const ULONG headerSize = FIELD_OFFSET(NETWORK_ADDRESS_LIST, Address);
    const LONG count = (LONG)ReadWord(list);
    BindingAddress entries[BINDING_ADDRESS_ENTRIES];
    ULONG kept = 0;
    ULONG at = headerSize;
    bool wellFormed = true;
    for (LONG n = 0; n < count && at != length; ++n) {
        USHORT addressLength = 0, type = 0;
        if (at + 4 <= length) {
            RtlCopyMemory(&addressLength, list + at, 2);
            RtlCopyMemory(&type, list + at + 2, 2);
        }
        const ULONG recordEnd = at + 4 + addressLength;
        if (at + 4 > length || recordEnd > length) {
            wellFormed = false;
            break;
        }
        if (kept < BINDING_ADDRESS_ENTRIES) {
            BindingAddress entry;
            RtlZeroMemory(&entry, sizeof entry);
            if (type == kAddressEntryIpv4 && at + 8 + 4 <= recordEnd) {
                entry.length = 4;
                entry.type = type;
                RtlCopyMemory(entry.address, list + at + 8, 4);
                entries[kept++] = entry;
            } else if (type == kAddressEntryIpv6 && at + 12 + 16 <= recordEnd) {
                entry.length = 16;
                entry.type = type;
                RtlCopyMemory(entry.address, list + at + 12, 16);
                entries[kept++] = entry;
            }
        }
        at = recordEnd;
    }
    WanSetNetworkAddresses(binding, entries, kept);
    return wellFormed;
}

// With task offload disabled: the lower adapter is told to offload nothing,
// keeping the protocol's encapsulation format. A header too short to hold
// that format is not read and nothing is sent: the protocol has asked for
// nothing to switch off. Either way the protocol hears "not supported".
NDIS_STATUS DisableOffload(Binding* binding, PVOID buffer, ULONG length, PULONG bytesRead, PULONG bytesNeeded)
{
    const ULONG headerSize = sizeof(NDIS_TASK_OFFLOAD_HEADER);
    *bytesRead = 0;
    *bytesNeeded = 0;
    if (length < headerSize || buffer == NULL || !MmIsAddressValid(buffer)) return NDIS_STATUS_NOT_SUPPORTED;
    auto* request = (PNDIS_REQUEST)DrvAllocateMemory(OWN_REQUEST_BYTES + headerSize);
    if (request != NULL) {
        auto* header = (PNDIS_TASK_OFFLOAD_HEADER)(request + 1);
        header->Version = NDIS_TASK_OFFLOAD_VERSION;
        header->Size = headerSize;
        header->Reserved = 0;
        header->OffsetFirstTask = 0;
        RtlCopyMemory(&header->EncapsulationFormat, (PUCHAR)buffer + FIELD_OFFSET(NDIS_TASK_OFFLOAD_HEADER, EncapsulationFormat),
                      sizeof header->EncapsulationFormat);
        request->RequestType = NdisRequestSetInformation;
        request->DATA.SET_INFORMATION.Oid = OID_TCP_TASK_OFFLOAD;
        request->DATA.SET_INFORMATION.InformationBuffer = header;
        request->DATA.SET_INFORMATION.InformationBufferLength = headerSize;
        ReqIssue(binding, request, RequestOwn, binding);
    }
    return NDIS_STATUS_NOT_SUPPORTED;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NTAPI MacQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                      PULONG bytesWritten, PULONG bytesNeeded)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)context;
    if (oid == OID_PNP_QUERY_POWER) return NDIS_STATUS_SUCCESS;
    WinLockAcquire(&binding->lock);
    const bool refused = binding->unbindStarted || binding->virtualPowerState >= NdisDeviceStateD1;
    WinLockRelease(&binding->lock);
    if (refused) return NDIS_STATUS_FAILURE;
    if (oid == OID_PNP_CAPABILITIES && (length < sizeof(NDIS_PNP_CAPABILITIES) || buffer == NULL)) {
        *bytesNeeded = sizeof(NDIS_PNP_CAPABILITIES);
        *bytesWritten = 0;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (length != 0 && !MmIsAddressValid(buffer)) return NDIS_STATUS_INVALID_PARAMETER;

    FillSavedRequest(binding, NdisRequestQueryInformation, oid, buffer, length, bytesWritten, bytesNeeded);
    NDIS_STATUS status = SendSavedRequest(binding);
    if (status == NDIS_STATUS_PENDING) return status;

    WinLockAcquire(&binding->lock);
    binding->requestInProgress = 0;
    WinLockRelease(&binding->lock);
    if (oid == OID_PNP_CAPABILITIES && status == NDIS_STATUS_SUCCESS) {
        // The protocol's counters stay as the lower adapter gave them.
        CopyCounters(binding, &binding->savedRequest, status);
        RewriteCapabilities(binding, &binding->savedRequest);
    } else {
        CopyCounters(binding, &binding->savedRequest, status);
    }
    return status;
}

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NTAPI MacSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                    PULONG bytesRead, PULONG bytesNeeded)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)context;
    if (oid == OID_PNP_SET_POWER) return SetPower(binding, buffer, length, bytesRead, bytesNeeded);

    WinLockAcquire(&binding->lock);
    const bool unbinding = binding->unbindStarted != 0;
    WinLockRelease(&binding->lock);
    if (unbinding) return NDIS_STATUS_FAILURE;

    const bool validBuffer = length == 0 || MmIsAddressValid(buffer);
    if (oid == OID_GEN_NETWORK_LAYER_ADDRESSES && validBuffer &&
        length >= FIELD_OFFSET(NETWORK_ADDRESS_LIST, Address)) {
        const bool wellFormed = CaptureAddresses(binding, (const UCHAR*)buffer, length);
        DrvNotifyPlugins(binding, NotifyAddressesChanged, binding->addressTable, binding->addressTableLength, FALSE);
        if (!wellFormed) {
            // Taken as far as it goes; a list that runs past its buffer is
            // not passed to the lower adapter, and the protocol, as always
            // for this OID, hears success.
            *bytesRead = length;
            *bytesNeeded = 0;
            return NDIS_STATUS_SUCCESS;
        }
    }
    if (oid == OID_TCP_TASK_OFFLOAD && DrvContext->disableTaskOffload != 0)
        return DisableOffload(binding, buffer, length, bytesRead, bytesNeeded);

    WinLockAcquire(&binding->lock);
    const bool lowPower = binding->virtualPowerState != NdisDeviceStateD0;
    WinLockRelease(&binding->lock);
    if (lowPower || !validBuffer) return NDIS_STATUS_FAILURE;

    FillSavedRequest(binding, NdisRequestSetInformation, oid, buffer, length, bytesRead, bytesNeeded);
    NDIS_STATUS status = SendSavedRequest(binding);
    if (status == NDIS_STATUS_PENDING) return status;

    if (oid == OID_GEN_NETWORK_LAYER_ADDRESSES) {
        status = NDIS_STATUS_SUCCESS;
        *bytesRead = length;
        *bytesNeeded = 0;
    } else {
        CopyCounters(binding, &binding->savedRequest, status);
    }
    WinLockAcquire(&binding->lock);
    binding->requestInProgress = 0;
    WinLockRelease(&binding->lock);
    return status;
}
