/* portfilter: a plugin that drops TCP and UDP traffic to the ports its
 * administrator lists, in both directions.
 *
 * Configuration, under its service key's Parameters:
 *   "Ports" (REG_SZ): destination ports, separated by commas or spaces,
 *                     for example "23, 445, 3389"; at most 64.
 * Each port gets two filters (TCP and UDP destination port) to which the
 * plugin attaches; every packet they bring is dropped. At unload it prints
 * and writes its counters ("DroppedSent", "DroppedReceived", REG_DWORD). A
 * value it cannot read fails its start with a message naming it. */
#include <nt/io.h>
#include <nt/zw.h>
#include <vok/connect.h>
#include <vok/filter.h>
#include <vok/parameters.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <vok/status.h>

/* Reads a list of ports from the registry, turns each into a TCP and a UDP filter on the
   destination port, and drops whatever those filters match. DriverEntry parses the list before it
   connects, then creates and attaches the filters one by one. The callbacks look at no packet
   contents, since the filters have already made the choice; they count and return StatusDrop. The
   filters array and filterCount record what must be undone, and Leave undoes it both at unload and
   after a start that fails halfway. */
#define MaximumPorts 64

static WCHAR nameText[] = {'p', 'o', 'r', 't', 'f', 'i', 'l', 't', 'e', 'r', 0};
/* Length leaves out the terminating null and MaximumLength includes it: 20 and 22 bytes for these
   ten letters. */
static UNICODE_STRING name = {sizeof nameText - sizeof(WCHAR), sizeof nameText, nameText};

static PluginCharacteristics characteristics;
static PluginRegistration me;
static PFILE_OBJECT vokFile;
/* Two slots per port, so 64 ports fill all 128. Entries below filterCount are filters created here
   and not yet released. */
static FilterContext* filters[2 * MaximumPorts];
static ULONG filterCount;
/* Filled once in DriverEntry and kept, because Unload opens the same key again to write the
   counters. */
static WCHAR parametersPath[256];

/* Counted with interlocked additions: the paths call on many processors at
 * once. */
static LONG volatile droppedSent, droppedReceived;

/* The counter is a signed LONG that wraps; the casts to ULONG when it is printed or stored keep
   counts above 2147483647 from showing as negative. */
static void Count(LONG volatile* counter) { InterlockedIncrement(counter); }

static StatusCode NTAPI OnSend(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                               PNDIS_BUFFER* header, PNDIS_PACKET* packet)
{
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)header, (void)packet;
    Count(&droppedSent);
    return StatusDrop;
}

static StatusCode NTAPI OnReceive(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                                  PNDIS_BUFFER* header, PNDIS_BUFFER* data, PNDIS_PACKET* packet, PULONG length)
{
    (void)cookie, (void)binding, (void)f, (void)scratch, (void)header, (void)data, (void)packet, (void)length;
    Count(&droppedReceived);
    return StatusDrop;
}

static StatusCode NTAPI OnNotify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
{
    (void)binding, (void)code, (void)buffer, (void)length;
    return StatusSuccess;
}

/* Zeroing filterCount makes a later Leave skip its loop, so it neither detaches nor releases
   filters after a termination. */
static void NTAPI OnTerminate(StatusCode code, PCSTR message)
{
    DbgPrint("portfilter: terminated (0x%08lX): %s\n", (unsigned long)code, message);
    filterCount = 0;
}

/* Parses "23, 445" into ports; FALSE (with *bad the offending position)
 * for anything else than decimal ports 1..65535 and separators. */
static BOOLEAN ParsePorts(const WCHAR* text, ULONG units, USHORT* ports, ULONG* count, ULONG* bad)
{
    ULONG i = 0;
    *count = 0;
    while (i < units && text[i] != 0) {
        ULONG value = 0, digits = 0;
        /* Separators are skipped singly, so leading, trailing and repeated ones are harmless, and
           a text of separators alone gives zero ports. */
        if (text[i] == ',' || text[i] == ' ') {
            ++i;
            continue;
        }
        /* Stopping at six digits keeps value at 999999 or less, so it can't overflow, yet still
           lets a number such as 70000 be read and refused by the range check. */
        while (i < units && text[i] >= '0' && text[i] <= '9' && digits < 6) {
            value = value * 10 + (ULONG)(text[i] - '0');
            ++i, ++digits;
        }
        /* The count is tested before the store below, so a 65th port fails instead of running past
           the array. The last test refuses a number that runs into something else, as in "80x" or
           one with a seventh digit. i stands past the digits read: "23, x5" gives 4, which
           ReadPorts prints as character 5. */
        if (digits == 0 || value == 0 || value > 0xFFFF || *count == MaximumPorts ||
            (i < units && text[i] != 0 && text[i] != ',' && text[i] != ' ')) {
            *bad = i;
            return FALSE;
        }
        /* Duplicates are kept: "23, 23" takes two places and leads to four filters. */
        ports[(*count)++] = (USHORT)value;
    }
    return TRUE;
}

static const WCHAR portsName[] = {'P', 'o', 'r', 't', 's', 0};
static const WCHAR droppedSentName[] = {'D', 'r', 'o', 'p', 'p', 'e', 'd', 'S', 'e', 'n', 't', 0};
static const WCHAR droppedReceivedName[] = {'D', 'r', 'o', 'p', 'p', 'e', 'd',
                                            'R', 'e', 'c', 'e', 'i', 'v', 'e', 'd', 0};

/* The configured ports; FALSE when "Ports" is present but unusable. */
static BOOLEAN ReadPorts(USHORT* ports, ULONG* count)
{
    UNICODE_STRING n;
    /* The extra 512 bytes hold 255 characters and a null. A longer value makes the query return a
       status that NT_SUCCESS rejects, so a truncated list is never parsed. */
    UCHAR space[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512];
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)space;
    ULONG length = 0, bad = 0;
    NTSTATUS status;
    HANDLE key = VokOpenParameters(parametersPath);
    *count = 0;
    /* A missing key, like a missing value below, counts as an empty list: the plugin starts and
       attaches no filter. */
    if (key == NULL) return TRUE;
    RtlInitUnicodeString(&n, portsName);
    status = ZwQueryValueKey(key, &n, KeyValuePartialInformation, info, sizeof space, &length);
    ZwClose(key);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return TRUE;
    if (!NT_SUCCESS(status) || info->Type != REG_SZ) {
        DbgPrint("portfilter: \"Ports\" must be a REG_SZ of at most 255 characters (status 0x%08lX)\n",
                 (unsigned long)status);
        return FALSE;
    }
    /* DataLength is in bytes, hence the division. Passing the length bounds the parse even if the
       stored string has no terminating null. */
    if (!ParsePorts((const WCHAR*)info->Data, info->DataLength / sizeof(WCHAR), ports, count, &bad)) {
        DbgPrint("portfilter: \"Ports\" is not a list of at most %d ports 1-65535 (at character %lu)\n",
                 MaximumPorts, (unsigned long)bad + 1);
        return FALSE;
    }
    return TRUE;
}

/* Undoes the connection and all recorded filters. Each filter is detached before it is released,
   and both happen before VokDisconnect, since the calls go through the connection. */
static void Leave(void)
{
    ULONG i;
    if (me.wedge != NULL) {
        const ServiceTable* vok = VokServices(&me);
        for (i = 0; i < filterCount; ++i) {
            vok->detachFilter(&me, filters[i]);
            vok->releaseFilter(&me, filters[i]);
        }
    }
    filterCount = 0;
    VokDisconnect(&me, &vokFile);
}

static void NTAPI Unload(PDRIVER_OBJECT driver)
{
    HANDLE key;
    (void)driver;
    /* Leaving first means the counters are read after the filters are detached, so drops counted
       up to then are included. */
    Leave();
    DbgPrint("portfilter: dropped %lu sent, %lu received\n", (unsigned long)droppedSent,
             (unsigned long)droppedReceived);
    key = VokOpenParameters(parametersPath);
    if (key != NULL) {
        VokWriteDword(key, droppedSentName, (ULONG)droppedSent);
        VokWriteDword(key, droppedReceivedName, (ULONG)droppedReceived);
        ZwClose(key);
    }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    /* The IP protocol numbers of TCP and UDP. */
    static const USHORT protocols[2] = {6, 17};
    USHORT ports[MaximumPorts];
    ULONG i, p, count = 0;
    const ServiceTable* vok;

    if (!NT_SUCCESS(VokParametersPath(registryPath, parametersPath, sizeof parametersPath / sizeof(WCHAR))))
        return STATUS_NAME_TOO_LONG;
    if (!ReadPorts(ports, &count)) return STATUS_INVALID_PARAMETER;

    characteristics.version = PluginInterfaceVersion;
    characteristics.packetPoolSize = 8;
    characteristics.bufferPoolSize = 8;
    characteristics.callbacks[CallbackFilterSend] = (PVOID)OnSend;
    characteristics.callbacks[CallbackFilterReceive] = (PVOID)OnReceive;
    characteristics.callbacks[CallbackNotify] = (PVOID)OnNotify;
    characteristics.callbacks[CallbackTerminate] = (PVOID)OnTerminate;
    characteristics.flags = PluginFlagVisitOnce | PluginFlagNoRelease;
    me.tag = 0x47554C50UL; /* "PLUG" */
    me.name = &name;
    me.characteristics = &characteristics;
    me.objectReference = (PVOID*)&vokFile;

    /* Until this succeeds there is nothing to undo, so earlier failures simply return; later ones
       must call Leave. */
    if (!NT_SUCCESS(VokConnect(&me, &vokFile))) return STATUS_UNSUCCESSFUL;
    vok = VokServices(&me);
    for (i = 0; i < count; ++i) {
        for (p = 0; p < 2; ++p) {
            FilterTerm term;
            FilterDescription description;
            FilterContext* filter = NULL;
            StatusCode status;
            RtlZeroMemory(&term, sizeof term);
            RtlZeroMemory(&description, sizeof description);
            term.opcode = OpTerm;
            term.fieldFlags = TermProtocol | TermDestinationPort;
            term.protocol = protocols[p];
            /* Swaps the two bytes into network order. Port 445 is 0x01BD; the shifts give 0x1BD01,
               and the cast cuts that to 0xBD01. */
            term.destinationPort = (USHORT)((ports[i] << 8) | (ports[i] >> 8));
            description.kind = DescriptionSimple;
            description.firstTerm = &term;
            description.termCount = 1;
            description.name = (PCHAR) "portfilter";
            status = vok->createFilter(&me, &description, &filter);
            if (StatusIsSuccess(status)) {
                /* Recorded before attaching, so that Leave also releases this filter if
                   attachFilter fails. */
                filters[filterCount++] = filter;
                status = vok->attachFilter(&me, ports[i], filter);
            }
            if (!StatusIsSuccess(status)) {
                DbgPrint("portfilter: cannot filter port %u (0x%08lX)\n", ports[i], (unsigned long)status);
                /* Windows doesn't call DriverUnload after a failed DriverEntry, so the filters
                   made for earlier ports have to be removed here. */
                Leave();
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
