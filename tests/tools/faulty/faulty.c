/* A plugin that does one thing wrong, for the tests of vokhost's findings.
 * Built once per fault, each under its own name (so its own pool tag):
 *
 *   FAULT_MEMORY  "memleak":    keeps a block of the plugin allocator and one
 *                               of NdisAllocateMemoryWithTag (tag "Leak")
 *   FAULT_PACKET  "packetleak": keeps a packet of its pool
 *   FAULT_LEVEL   "wronglevel": frees its memory at IRQL 5, when the first
 *                               Binding is ready
 *   FAULT_LOCK    "lockheld":   returns from the Binding-ready notification
 *                               holding its spin lock
 *   FAULT_RECEIVE "receivelock": attached to all traffic, takes its spin
 *                               lock for every received packet and returns
 *                               from the first still holding it
 *
 * Otherwise a plain plugin: registers, attaches to nothing (receivelock: to
 * AllTraffic), deregisters at unload. */
#include <nt/io.h>
#include <nt/ndis.h>
#include <vok/connect.h>
#include <vok/filter.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <vok/status.h>

static WCHAR nameText[] = u"" FAULT_NAME;
static UNICODE_STRING name = {sizeof nameText - sizeof(WCHAR), sizeof nameText, nameText};

static PluginCharacteristics characteristics;
static PluginRegistration me;
static PFILE_OBJECT vokFile;
static KSPIN_LOCK lock;
#if defined(FAULT_LEVEL)
static PVOID block;
#endif
static BOOLEAN done;

static StatusCode NTAPI OnNotify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
{
    (void)binding, (void)buffer, (void)length;
    if (code != NotifyBindingReady || done) return StatusSuccess;
    done = TRUE;
#if defined(FAULT_LEVEL)
    {
        KIRQL old;
        KeRaiseIrql(5, &old);
        NdisFreeMemory(block, 0, 0);
        KeLowerIrql(old);
        block = NULL;
    }
#elif defined(FAULT_LOCK)
    {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        (void)old;
    }
#endif
    return StatusSuccess;
}

#if defined(FAULT_RECEIVE)
static FilterContext* allTraffic;
static BOOLEAN received;

static StatusCode NTAPI OnReceive(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                                  PNDIS_BUFFER* header, PNDIS_BUFFER* data, PNDIS_PACKET* packet, PULONG length)
{
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)header, (void)data, (void)packet, (void)length;
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    if (!received) {
        received = TRUE;
        return StatusPass;
    }
    KeReleaseSpinLock(&lock, old);
    return StatusPass;
}
#endif

static void NTAPI Unload(PDRIVER_OBJECT driver)
{
    (void)driver;
#if defined(FAULT_RECEIVE)
    if (me.wedge != NULL && allTraffic != NULL) VokServices(&me)->detachFilter(&me, allTraffic);
#endif
    VokDisconnect(&me, &vokFile);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    (void)registryPath;
    KeInitializeSpinLock(&lock);
    characteristics.version = PluginInterfaceVersion;
    characteristics.packetPoolSize = 4;
    characteristics.bufferPoolSize = 4;
    characteristics.callbacks[CallbackNotify] = (PVOID)OnNotify;
#if defined(FAULT_RECEIVE)
    characteristics.callbacks[CallbackFilterReceive] = (PVOID)OnReceive;
#endif
    me.tag = 0x47554C50UL; /* "PLUG" */
    me.name = &name;
    me.characteristics = &characteristics;
    me.objectReference = (PVOID*)&vokFile;
    if (!NT_SUCCESS(VokConnect(&me, &vokFile))) return STATUS_UNSUCCESSFUL;
#if defined(FAULT_MEMORY)
    {
        PVOID kept;
        VokServices(&me)->allocateMemory(&me, 64, &kept);
        NdisAllocateMemoryWithTag(&kept, 32, 0x6B61654CUL); /* "Leak" */
    }
#elif defined(FAULT_PACKET)
    {
        PNDIS_PACKET kept;
        VokServices(&me)->allocatePacket(&me, 60, &kept);
    }
#elif defined(FAULT_LEVEL)
    NdisAllocateMemoryWithTag(&block, 32, 0x6C766C57UL); /* "Wlvl" */
#elif defined(FAULT_RECEIVE)
    {
        ULONG count = 1;
        StatusCode status = VokServices(&me)->enumerateFilters(&me, &allTraffic, &count); /* the first is AllTraffic */
        if (status == StatusMoreEntries) status = StatusSuccess;
        if (StatusIsSuccess(status)) status = VokServices(&me)->attachFilter(&me, 0, allTraffic);
        if (!StatusIsSuccess(status)) {
            VokDisconnect(&me, &vokFile);
            return STATUS_UNSUCCESSFUL;
        }
    }
#endif
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
