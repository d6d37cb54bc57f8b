/* holdrelease: a plugin that holds every Nth packet sent and lets it go
 * later from a deferred procedure call, with pass: hold and resume under
 * traffic.
 *
 * Configuration, under its service key's Parameters:
 *   "Every" (REG_DWORD): the N of every Nth send held; default 4, at least 1.
 * At most HeldLimit packets wait at a time; beyond that, sends pass at once.
 * At unload it lets go of whatever it still holds, prints its counters
 * ("holdrelease: passed N, held N, resumed N") and writes them beside its
 * configuration as "Passed", "Held" and "Resumed" (REG_DWORD). */
#include <nt/io.h>
#include <nt/kedpc.h>
#include <nt/zw.h>
#include <vok/connect.h>
#include <vok/filter.h>
#include <vok/parameters.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <vok/status.h>

#define HeldLimit 64

static WCHAR nameText[] = {'h', 'o', 'l', 'd', 'r', 'e', 'l', 'e', 'a', 's', 'e', 0};
static UNICODE_STRING name = {sizeof nameText - sizeof(WCHAR), sizeof nameText, nameText};

static PluginCharacteristics characteristics;
static PluginRegistration me;
static PFILE_OBJECT vokFile;
static FilterContext* filter;
static WCHAR parametersPath[256];
static ULONG every = 4;

/* The held packets, oldest first, and the counters: under heldLock. */
static KSPIN_LOCK heldLock;
static PNDIS_PACKET held[HeldLimit];
static ULONG heldCount, seen, passed, heldTotal, resumed;
static BOOLEAN stopping;
static KDPC releaseDpc;

/* The oldest held packet, taken off the list, or null. */
static PNDIS_PACKET TakeHeld(void)
{
    KIRQL irql;
    PNDIS_PACKET packet = NULL;
    ULONG i;
    KeAcquireSpinLock(&heldLock, &irql);
    if (heldCount != 0) {
        packet = held[0];
        for (i = 1; i < heldCount; ++i) held[i - 1] = held[i];
        heldCount -= 1;
        resumed += 1;
    }
    KeReleaseSpinLock(&heldLock, irql);
    return packet;
}

static void ReleaseAll(void)
{
    const ServiceTable* vok = VokServices(&me);
    PNDIS_PACKET packet;
    while ((packet = TakeHeld()) != NULL) vok->resumePacket(&me, packet, StatusPass);
}

static void NTAPI Release(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    (void)dpc, (void)context, (void)argument1, (void)argument2;
    ReleaseAll();
}

static StatusCode NTAPI OnSend(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                               PNDIS_BUFFER* header, PNDIS_PACKET* packet)
{
    KIRQL irql;
    BOOLEAN hold;
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)header;
    KeAcquireSpinLock(&heldLock, &irql);
    seen += 1;
    hold = !stopping && seen % every == 0 && heldCount < HeldLimit;
    if (hold) {
        held[heldCount++] = *packet;
        heldTotal += 1;
    } else {
        passed += 1;
    }
    KeReleaseSpinLock(&heldLock, irql);
    if (!hold) return StatusPass;
    KeInsertQueueDpc(&releaseDpc, NULL, NULL);
    return StatusPending;
}

/* Asked to detach for an unload: agree; VOK terminates us if it must. */
static StatusCode NTAPI OnNotify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
{
    (void)binding, (void)code, (void)buffer, (void)length;
    return StatusSuccess;
}

static void NTAPI OnTerminate(StatusCode code, PCSTR message)
{
    DbgPrint("holdrelease: terminated (0x%08lX): %s\n", (unsigned long)code, message);
    filter = NULL;
}

static const WCHAR everyName[] = {'E', 'v', 'e', 'r', 'y', 0};
static const WCHAR passedName[] = {'P', 'a', 's', 's', 'e', 'd', 0};
static const WCHAR heldName[] = {'H', 'e', 'l', 'd', 0};
static const WCHAR resumedName[] = {'R', 'e', 's', 'u', 'm', 'e', 'd', 0};

static void NTAPI Unload(PDRIVER_OBJECT driver)
{
    KIRQL irql;
    HANDLE key;
    (void)driver;
    KeAcquireSpinLock(&heldLock, &irql);
    stopping = TRUE;
    KeReleaseSpinLock(&heldLock, irql);
    KeRemoveQueueDpc(&releaseDpc);
    KeFlushQueuedDpcs();
    if (me.wedge != NULL) {
        ReleaseAll();
        if (filter != NULL) VokServices(&me)->detachFilter(&me, filter);
    }
    VokDisconnect(&me, &vokFile);
    DbgPrint("holdrelease: passed %lu, held %lu, resumed %lu\n", (unsigned long)passed, (unsigned long)heldTotal,
             (unsigned long)resumed);
    key = VokOpenParameters(parametersPath);
    if (key != NULL) {
        VokWriteDword(key, passedName, passed);
        VokWriteDword(key, heldName, heldTotal);
        VokWriteDword(key, resumedName, resumed);
        ZwClose(key);
    }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    ULONG count = 1;
    const ServiceTable* vok;
    HANDLE key;
    StatusCode status;

    if (!NT_SUCCESS(VokParametersPath(registryPath, parametersPath, sizeof parametersPath / sizeof(WCHAR))))
        return STATUS_NAME_TOO_LONG;
    key = VokOpenParameters(parametersPath);
    if (key != NULL) {
        VokReadDword(key, everyName, &every);
        ZwClose(key);
    }
    if (every == 0) {
        DbgPrint("holdrelease: \"Every\" must be at least 1\n");
        return STATUS_INVALID_PARAMETER;
    }

    KeInitializeSpinLock(&heldLock);
    KeInitializeDpc(&releaseDpc, Release, NULL);
    characteristics.version = PluginInterfaceVersion;
    characteristics.packetPoolSize = 4;
    characteristics.bufferPoolSize = 4;
    characteristics.callbacks[CallbackFilterSend] = (PVOID)OnSend;
    characteristics.callbacks[CallbackNotify] = (PVOID)OnNotify;
    characteristics.callbacks[CallbackTerminate] = (PVOID)OnTerminate;
    characteristics.flags = PluginFlagVisitOnce;
    me.tag = 0x47554C50UL; /* "PLUG" */
    me.name = &name;
    me.characteristics = &characteristics;
    me.objectReference = (PVOID*)&vokFile;

    if (!NT_SUCCESS(VokConnect(&me, &vokFile))) return STATUS_UNSUCCESSFUL;
    vok = VokServices(&me);
    status = vok->enumerateFilters(&me, &filter, &count); /* the first is AllTraffic */
    if (status == StatusMoreEntries) status = StatusSuccess;
    if (StatusIsSuccess(status)) status = vok->attachFilter(&me, 0, filter);
    if (!StatusIsSuccess(status)) {
        DbgPrint("holdrelease: cannot attach (0x%08lX)\n", (unsigned long)status);
        VokDisconnect(&me, &vokFile);
        return STATUS_UNSUCCESSFUL;
    }
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
