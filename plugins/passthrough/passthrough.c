/* passthrough: a plugin that lets every packet pass and counts what it sees,
 * per direction.
 *
 * Configuration, under its service key's Parameters:
 *   "Port" (REG_DWORD): see only TCP segments from or to this port; without
 *                       it, all traffic.
 * At unload it prints its counters ("passthrough: sent N, send-completed N,
 * received N, released N") and writes them beside its configuration as
 * "Sent", "SendCompleted", "Received" and "Released" (REG_DWORD). */
#include <nt/io.h>
#include <nt/zw.h>
#include <vok/connect.h>
#include <vok/filter.h>
#include <vok/parameters.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <vok/status.h>

static WCHAR nameText[] = {'p', 'a', 's', 's', 't', 'h', 'r', 'o', 'u', 'g', 'h', 0};
static UNICODE_STRING name = {sizeof nameText - sizeof(WCHAR), sizeof nameText, nameText};

static PluginCharacteristics characteristics;
static PluginRegistration me;
static PFILE_OBJECT vokFile;
static FilterContext* filter;   /* created by us, or AllTraffic (not created) */
static BOOLEAN filterCreated;
static WCHAR parametersPath[256];

/* Counted with interlocked additions: the paths call on many processors at
 * once, and a counter needs no lock of its own. */
static LONG volatile sent, sendCompleted, received, released;

static void Count(LONG volatile* counter) { InterlockedIncrement(counter); }

static StatusCode NTAPI OnSend(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                               PNDIS_BUFFER* header, PNDIS_PACKET* packet)
{
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)header, (void)packet;
    Count(&sent);
    return StatusPass;
}

static void NTAPI OnSendComplete(ULONG cookie, NDIS_HANDLE binding, FilterContext* f, ULONG scratch,
                                 PNDIS_PACKET packet)
{
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)packet;
    Count(&sendCompleted);
}

static StatusCode NTAPI OnReceive(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                                  PNDIS_BUFFER* header, PNDIS_BUFFER* data, PNDIS_PACKET* packet, PULONG length)
{
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)header, (void)data, (void)packet, (void)length;
    Count(&received);
    return StatusPass;
}

static void NTAPI OnRelease(ULONG cookie, NDIS_HANDLE binding, FilterContext* f, ULONG scratch, PNDIS_PACKET packet)
{
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)packet;
    Count(&released);
}

/* Asked to detach for an unload: agree; VOK terminates us if it must. */
static StatusCode NTAPI OnNotify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
{
    (void)binding, (void)code, (void)buffer, (void)length;
    return StatusSuccess;
}

static void NTAPI OnTerminate(StatusCode code, PCSTR message)
{
    DbgPrint("passthrough: terminated (0x%08lX): %s\n", (unsigned long)code, message);
    filter = NULL;  /* VOK took our attachments; the record is registered no more */
}

static const WCHAR sentName[] = {'S', 'e', 'n', 't', 0};
static const WCHAR sendCompletedName[] = {'S', 'e', 'n', 'd', 'C', 'o', 'm', 'p', 'l', 'e', 't', 'e', 'd', 0};
static const WCHAR receivedName[] = {'R', 'e', 'c', 'e', 'i', 'v', 'e', 'd', 0};
static const WCHAR releasedName[] = {'R', 'e', 'l', 'e', 'a', 's', 'e', 'd', 0};
static const WCHAR portName[] = {'P', 'o', 'r', 't', 0};

static void NTAPI Unload(PDRIVER_OBJECT driver)
{
    HANDLE key;
    (void)driver;
    if (me.wedge != NULL && filter != NULL) {
        const ServiceTable* vok = VokServices(&me);
        vok->detachFilter(&me, filter);
        if (filterCreated) vok->releaseFilter(&me, filter);
    }
    VokDisconnect(&me, &vokFile);
    DbgPrint("passthrough: sent %lu, send-completed %lu, received %lu, released %lu\n", (unsigned long)sent,
             (unsigned long)sendCompleted, (unsigned long)received, (unsigned long)released);
    key = VokOpenParameters(parametersPath);
    if (key != NULL) {
        VokWriteDword(key, sentName, (ULONG)sent);
        VokWriteDword(key, sendCompletedName, (ULONG)sendCompleted);
        VokWriteDword(key, receivedName, (ULONG)received);
        VokWriteDword(key, releasedName, (ULONG)released);
        ZwClose(key);
    }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    ULONG port = 0;
    FilterTerm term;
    FilterDescription description;
    const ServiceTable* vok;
    HANDLE key;
    StatusCode status;

    if (!NT_SUCCESS(VokParametersPath(registryPath, parametersPath, sizeof parametersPath / sizeof(WCHAR))))
        return STATUS_NAME_TOO_LONG;
    key = VokOpenParameters(parametersPath);
    if (key != NULL) {
        VokReadDword(key, portName, &port);
        ZwClose(key);
    }

    characteristics.version = PluginInterfaceVersion;
    characteristics.packetPoolSize = 16;
    characteristics.bufferPoolSize = 32;
    characteristics.callbacks[CallbackFilterSend] = (PVOID)OnSend;
    characteristics.callbacks[CallbackFilterSendComplete] = (PVOID)OnSendComplete;
    characteristics.callbacks[CallbackFilterReceive] = (PVOID)OnReceive;
    characteristics.callbacks[CallbackFilterRelease] = (PVOID)OnRelease;
    characteristics.callbacks[CallbackNotify] = (PVOID)OnNotify;
    characteristics.callbacks[CallbackTerminate] = (PVOID)OnTerminate;
    characteristics.flags = PluginFlagVisitOnce;
    me.tag = 0x47554C50UL; /* "PLUG" */
    me.name = &name;
    me.characteristics = &characteristics;
    me.objectReference = (PVOID*)&vokFile;

    if (!NT_SUCCESS(VokConnect(&me, &vokFile))) return STATUS_UNSUCCESSFUL;
    vok = VokServices(&me);

    if (port != 0 && port <= 0xFFFF) {
        /* TCP with this port at either end. */
        RtlZeroMemory(&term, sizeof term);
        RtlZeroMemory(&description, sizeof description);
        term.opcode = OpTerm;
        term.fieldFlags = TermProtocol | TermSourcePort | TermEitherDirection;
        term.eitherDirection = EitherPort;
        term.protocol = 6;
        term.sourcePort = (USHORT)(((port & 0xFF) << 8) | (port >> 8));
        description.kind = DescriptionExtended;
        description.firstTerm = &term;
        description.termCount = 1;
        description.name = (PCHAR) "passthrough port";
        status = vok->createFilter(&me, &description, &filter);
        filterCreated = StatusIsSuccess(status);
    } else {
        ULONG count = 1;
        status = vok->enumerateFilters(&me, &filter, &count); /* the first is AllTraffic */
        if (status == StatusMoreEntries) status = StatusSuccess;
    }
    if (StatusIsSuccess(status)) status = vok->attachFilter(&me, 0, filter);
    if (!StatusIsSuccess(status)) {
        DbgPrint("passthrough: cannot attach (0x%08lX)\n", (unsigned long)status);
        if (filterCreated) vok->releaseFilter(&me, filter);
        VokDisconnect(&me, &vokFile);
        return STATUS_UNSUCCESSFUL;
    }
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
