// The tiny intermediate driver: kernel-style code against the platform's
// NDIS only.
#include "tiny_im.h"

#include <cstring>

namespace tim {

namespace {

constexpr ULONG kTag = 0x6d695454;  // "TTim"

struct Binding {
    NDIS_HANDLE lower;
    NDIS_HANDLE miniport;
    NDIS_MEDIUM lowerMedium;
    UINT selected;
    NDIS_EVENT event;
    NDIS_STATUS completion;
    NDIS_HANDLE unbindContext;
    WCHAR upperText[128];
    NDIS_STRING upper;
    NDIS_REQUEST request;
    PULONG done;
    PULONG needed;
};

NDIS_HANDLE wrapper, driverHandle, protocolHandle;
NDIS_MEDIUM media[] = {NdisMediumWirelessWan, NdisMedium802_5,       NdisMediumFddi, NdisMedium802_3,
                       NdisMediumArcnet878_2, NdisMediumWan, NdisMediumDix};
WCHAR nameText[] = u"TIM";
WCHAR upperKeyword[] = u"UpperBindings";

std::string narrow(PCUNICODE_STRING s)
{
    std::string out;
    for (USHORT i = 0; i < s->Length / 2; ++i) out.push_back(static_cast<char>(s->Buffer[i]));
    return out;
}

void closeLower(Binding* b)
{
    NDIS_STATUS status;
    NdisResetEvent(&b->event);
    NdisCloseAdapter(&status, b->lower);
    if (status == NDIS_STATUS_PENDING) {
        NdisWaitEvent(&b->event, 0);
        status = b->completion;
    }
    b->lower = nullptr;
    b->completion = status;
}

// ---- Protocol edge ----

void NTAPI openComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS)
{
    auto* b = static_cast<Binding*>(context);
    b->completion = status;
    NdisSetEvent(&b->event);
}

void NTAPI closeComplete(NDIS_HANDLE context, NDIS_STATUS status)
{
    auto* b = static_cast<Binding*>(context);
    b->completion = status;
    NdisSetEvent(&b->event);
}

void NTAPI requestComplete(NDIS_HANDLE context, PNDIS_REQUEST request, NDIS_STATUS status)
{
    auto* b = static_cast<Binding*>(context);
    *b->done = request->DATA.QUERY_INFORMATION.BytesWritten;
    *b->needed = request->DATA.QUERY_INFORMATION.BytesNeeded;
    if (request->RequestType == NdisRequestSetInformation) {
        NdisMSetInformationComplete(b->miniport, status);
    } else {
        NdisMQueryInformationComplete(b->miniport, status);
    }
}

void NTAPI status(NDIS_HANDLE context, NDIS_STATUS code, PVOID buffer, UINT size)
{
    auto* b = static_cast<Binding*>(context);
    if (b->miniport != nullptr) NdisMIndicateStatus(b->miniport, code, buffer, size);
}

void NTAPI statusComplete(NDIS_HANDLE context)
{
    auto* b = static_cast<Binding*>(context);
    if (b->miniport != nullptr) NdisMIndicateStatusComplete(b->miniport);
}

void NTAPI sendComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS) {}
void NTAPI transferComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}
void NTAPI resetComplete(NDIS_HANDLE, NDIS_STATUS) {}
NDIS_STATUS NTAPI receive(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT) { return NDIS_STATUS_NOT_ACCEPTED; }
void NTAPI receiveComplete(NDIS_HANDLE) {}

void NTAPI bind(PNDIS_STATUS result, NDIS_HANDLE, PNDIS_STRING device, PVOID section, PVOID)
{
    seen().bindDevices.push_back(narrow(device));
    seen().bindSections.push_back(narrow(static_cast<PNDIS_STRING>(section)));
    NDIS_HANDLE config;
    NdisOpenProtocolConfiguration(result, &config, static_cast<PNDIS_STRING>(section));
    if (*result != NDIS_STATUS_SUCCESS) return;
    NDIS_STRING keyword;
    RtlInitUnicodeString(&keyword, upperKeyword);
    PNDIS_CONFIGURATION_PARAMETER value;
    NdisReadConfiguration(result, &value, config, &keyword, NdisParameterString);
    if (*result != NDIS_STATUS_SUCCESS) {
        NdisCloseConfiguration(config);
        return;
    }
    Binding* b;
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&b), sizeof *b, kTag) != NDIS_STATUS_SUCCESS) {
        NdisCloseConfiguration(config);
        *result = NDIS_STATUS_RESOURCES;
        return;
    }
    NdisZeroMemory(b, sizeof *b);
    const USHORT length = value->ParameterData.StringData.Length < sizeof b->upperText - 2
                              ? value->ParameterData.StringData.Length
                              : static_cast<USHORT>(sizeof b->upperText - 2);
    NdisMoveMemory(b->upperText, value->ParameterData.StringData.Buffer, length);
    b->upper.Length = length;
    b->upper.MaximumLength = sizeof b->upperText;
    b->upper.Buffer = b->upperText;
    NdisCloseConfiguration(config);
    seen().upperBindings.push_back(narrow(&b->upper));
    NdisInitializeEvent(&b->event);

    NDIS_STATUS openError;
    NdisOpenAdapter(result, &openError, &b->lower, &b->selected, media, sizeof media / sizeof media[0],
                    protocolHandle, b, device, 0, nullptr);
    if (*result == NDIS_STATUS_PENDING) {
        NdisWaitEvent(&b->event, 0);
        *result = b->completion;
    }
    if (*result != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(b, sizeof *b, 0);
        return;
    }
    b->lowerMedium = media[b->selected];
    *result = NdisIMInitializeDeviceInstanceEx(driverHandle, &b->upper, b);
    if (*result != NDIS_STATUS_SUCCESS) {
        closeLower(b);
        NdisFreeMemory(b, sizeof *b, 0);
    }
}

void NTAPI unbind(PNDIS_STATUS result, NDIS_HANDLE context, NDIS_HANDLE unbindContext)
{
    auto* b = static_cast<Binding*>(context);
    if (b->miniport != nullptr) {
        b->unbindContext = unbindContext;
        *result = NdisIMDeInitializeDeviceInstance(b->miniport);
        if (*result == NDIS_STATUS_SUCCESS) *result = NDIS_STATUS_PENDING;  // the halt completes it
        return;
    }
    closeLower(b);
    *result = b->completion;
    NdisFreeMemory(b, sizeof *b, 0);
}

// ---- Miniport edge ----

NDIS_STATUS NTAPI initialize(PNDIS_STATUS openError, PUINT selected, PNDIS_MEDIUM offered, UINT count,
                             NDIS_HANDLE handle, NDIS_HANDLE)
{
    ++seen().initializes;
    seen().offered.assign(offered, offered + count);
    auto* b = static_cast<Binding*>(NdisIMGetDeviceContext(handle));
    for (UINT i = 0; i < count; ++i) {
        if (offered[i] == b->lowerMedium) {
            *selected = i;
            b->miniport = handle;
            NdisMSetAttributesEx(handle, b, 0, 0x73, NdisInterfaceInternal);
            return NDIS_STATUS_SUCCESS;
        }
    }
    *openError = NDIS_STATUS_UNSUPPORTED_MEDIA;
    return NDIS_STATUS_FAILURE;
}

void NTAPI halt(NDIS_HANDLE context)
{
    ++seen().halts;
    auto* b = static_cast<Binding*>(context);
    closeLower(b);
    if (b->unbindContext != nullptr) NdisCompleteUnbindAdapter(b->unbindContext, b->completion);
    NdisFreeMemory(b, sizeof *b, 0);
}

NDIS_STATUS forward(NDIS_HANDLE context, NDIS_REQUEST_TYPE type, NDIS_OID oid, PVOID buffer, ULONG length,
                    PULONG done, PULONG needed)
{
    auto* b = static_cast<Binding*>(context);
    NdisZeroMemory(&b->request, sizeof b->request);
    b->request.RequestType = type;
    b->request.DATA.QUERY_INFORMATION.Oid = oid;
    b->request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    b->request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    b->done = done;
    b->needed = needed;
    NDIS_STATUS result;
    NdisRequest(&result, b->lower, &b->request);
    if (result != NDIS_STATUS_PENDING) {
        *done = b->request.DATA.QUERY_INFORMATION.BytesWritten;
        *needed = b->request.DATA.QUERY_INFORMATION.BytesNeeded;
    }
    return result;
}

NDIS_STATUS NTAPI query(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done, PULONG needed)
{
    return forward(context, NdisRequestQueryInformation, oid, buffer, length, done, needed);
}

NDIS_STATUS NTAPI set(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done, PULONG needed)
{
    return forward(context, NdisRequestSetInformation, oid, buffer, length, done, needed);
}

NDIS_STATUS NTAPI reset(PBOOLEAN addressing, NDIS_HANDLE)
{
    *addressing = FALSE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI send(NDIS_HANDLE, PNDIS_PACKET, UINT) { return NDIS_STATUS_SUCCESS; }

void NTAPI unload(PDRIVER_OBJECT)
{
    NDIS_STATUS result;
    NdisDeregisterProtocol(&result, protocolHandle);
}

}  // namespace

Seen& seen()
{
    static Seen s;
    return s;
}

void resetSeen() { seen() = Seen{}; }

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NdisInitializeWrapper(&wrapper, driver, registryPath, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS mc;
    NdisZeroMemory(&mc, sizeof mc);
    mc.Ndis30Chars.MajorNdisVersion = 4;
    mc.Ndis30Chars.InitializeHandler = initialize;
    mc.Ndis30Chars.HaltHandler = halt;
    mc.Ndis30Chars.QueryInformationHandler = query;
    mc.Ndis30Chars.SetInformationHandler = set;
    mc.Ndis30Chars.ResetHandler = reset;
    mc.Ndis30Chars.SendHandler = send;
    NDIS_STATUS result = NdisIMRegisterLayeredMiniport(wrapper, &mc, sizeof mc, &driverHandle);
    if (result != NDIS_STATUS_SUCCESS) {
        NdisTerminateWrapper(wrapper, nullptr);
        return result;
    }
    NDIS_PROTOCOL_CHARACTERISTICS pc;
    NdisZeroMemory(&pc, sizeof pc);
    pc.Ndis30Chars.MajorNdisVersion = 4;
    pc.Ndis30Chars.OpenAdapterCompleteHandler = openComplete;
    pc.Ndis30Chars.CloseAdapterCompleteHandler = closeComplete;
    pc.Ndis30Chars.SendCompleteHandler = sendComplete;
    pc.Ndis30Chars.TransferDataCompleteHandler = transferComplete;
    pc.Ndis30Chars.ResetCompleteHandler = resetComplete;
    pc.Ndis30Chars.RequestCompleteHandler = requestComplete;
    pc.Ndis30Chars.ReceiveHandler = receive;
    pc.Ndis30Chars.ReceiveCompleteHandler = receiveComplete;
    pc.Ndis30Chars.StatusHandler = status;
    pc.Ndis30Chars.StatusCompleteHandler = statusComplete;
    RtlInitUnicodeString(&pc.Ndis30Chars.Name, nameText);
    pc.BindAdapterHandler = bind;
    pc.UnbindAdapterHandler = unbind;
    NdisRegisterProtocol(&result, &protocolHandle, &pc, sizeof pc);
    if (result != NDIS_STATUS_SUCCESS) {
        NdisTerminateWrapper(wrapper, nullptr);
        return result;
    }
    NdisIMAssociateMiniport(driverHandle, protocolHandle);
    NdisMRegisterUnloadHandler(wrapper, unload);
    return STATUS_SUCCESS;
}

}  // namespace tim
