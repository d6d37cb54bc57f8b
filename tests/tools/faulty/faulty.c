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
 *
 * Otherwise a plain plugin: registers, attaches to nothing, deregisters at
 * unload. */
#include <nt/io.h>
#include <nt/ndis.h>
#include <vok/connect.h>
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

static void NTAPI Unload(PDRIVER_OBJECT driver)
{
    (void)driver;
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
#endif
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
