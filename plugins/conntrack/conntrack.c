/* conntrack: follows TCP connections and counts, per connection, the
 * packets and bytes each way.
 *
 * It watches TCP segments through a filter of its own. A SYN without ACK
 * opens a connection in its table, which it reports to VOK as a connection
 * start; VOK then asks the plugins whose adapter-bound filters match (this
 * one among them, through its "*" filter for TCP) whether they follow it, and this
 * plugin asks for a connection filter: from then on the connection's
 * segments reach it through that filter, which says which connection they
 * belong to. The first FIN is reported as an update; a RST, or the segment
 * after both FINs, as the end, after which VOK detaches it and deletes the
 * filter. Connections still open at unload are ended then.
 *
 * No configuration. At unload it prints its table, one line per connection
 * ("conntrack: A:P > B:Q on ADAPTER: sent N packets N bytes, received N
 * packets N bytes, open|ended"), then "conntrack: N connections, N not
 * followed" (table full, or VOK could not make the connection filter). */
#include <nt/io.h>
#include <vok/connect.h>
#include <vok/connection.h>
#include <vok/filter.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <vok/status.h>

#define MaximumConnections 64
#define AdapterNameBytes 64
#define TcpProtocol 6u
#define TcpFin 0x01u
#define TcpSyn 0x02u
#define TcpRst 0x04u
#define TcpAck 0x10u
/* The attachments' value; callbacks with cookie 0 would be our own packets. */
#define OwnCookie 1u

enum { Sent = 0, Received = 1 };
enum { Free = 0, Starting, Following, Ending, Ended };

typedef struct Connection {
    ConnectionRecord record; /* what VOK is told; identity: this entry */
    CHAR adapter[AdapterNameBytes];
    FilterContext* filter;   /* its connection filter while attached */
    UCHAR state;
    UCHAR finSeen;           /* 1 << Sent, 1 << Received */
    BOOLEAN lastSegment;     /* both FINs seen: the next segment ends it */
    ULONG packets[2], bytes[2];
} Connection;

static WCHAR nameText[] = {'c', 'o', 'n', 'n', 't', 'r', 'a', 'c', 'k', 0};
static UNICODE_STRING name = {sizeof nameText - sizeof(WCHAR), sizeof nameText, nameText};

static PluginCharacteristics characteristics;
static PluginRegistration me;
static PFILE_OBJECT vokFile;
static FilterContext* tcpFilter;     /* every TCP segment */
static FilterContext* adapterFilter; /* "*": asked about every connection */

/* The table and the counters, under tableLock. A connection's record is
 * written only by whoever moved it out of Free (its start) or to Ending. */
static KSPIN_LOCK tableLock;
static Connection table[MaximumConnections];
static ULONG notFollowed;
/* The connection whose start is being reported, between our answer asking
 * for a filter and the attach notification that brings the filter. Starts
 * run one at a time under VOK's chain lock, like that notification. */
static Connection* starting;

static const ServiceTable* Vok(void) { return VokServices(&me); }

static ULONG Get16(const UCHAR* p) { return ((ULONG)p[0] << 8) | p[1]; }

/* Bytes as they are, into a word of the record (wire byte order kept). */
static void Take(PVOID to, const UCHAR* from, ULONG length)
{
    ULONG i;
    for (i = 0; i < length; ++i) ((UCHAR*)to)[i] = from[i];
}

/* The entry a record of ours belongs to, or null for anyone else's. */
static Connection* Own(PVOID record, ULONG length)
{
    const UCHAR* p = (const UCHAR*)record;
    if (length < ConnectionRecordLength || p < (const UCHAR*)table || p >= (const UCHAR*)(table + MaximumConnections))
        return NULL;
    if ((ULONG)(p - (const UCHAR*)table) % sizeof(Connection) != 0) return NULL;
    return (Connection*)record;
}

/* A TCP segment's addresses, ports (wire byte order) and flags. */
typedef struct Segment {
    ULONG source, destination;
    USHORT sourcePort, destinationPort;
    UCHAR flags;
} Segment;

static BOOLEAN ReadSegment(PNDIS_PACKET packet, Segment* s)
{
    UCHAR area[60 + 14];
    PUCHAR ip = area;
    ULONG total = 0, headerLength;
    StatusCode read;
    if (!StatusIsSuccess(Vok()->queryPacket(&me, packet, &total, NULL, NULL, NULL)) || total < 40) return FALSE;
    read = Vok()->readPacketData(&me, packet, 0, 20, (PVOID*)&ip);
    if ((read != StatusDataInPlace && read != StatusDataCopied) || (ip[0] >> 4) != 4 || ip[9] != TcpProtocol) return FALSE;
    headerLength = (ULONG)(ip[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength + 14 > total || (Get16(ip + 6) & 0x1FFF) != 0) return FALSE;
    Take(&s->source, ip + 12, 4);
    Take(&s->destination, ip + 16, 4);
    ip = area;
    read = Vok()->readPacketData(&me, packet, headerLength, 14, (PVOID*)&ip);
    if (read != StatusDataInPlace && read != StatusDataCopied) return FALSE;
    Take(&s->sourcePort, ip, 2);
    Take(&s->destinationPort, ip + 2, 2);
    s->flags = ip[13];
    return TRUE;
}

/* The open connection of the segment seen in `direction`. tableLock held. */
static Connection* Find(const Segment* s, ULONG direction)
{
    ULONG i;
    for (i = 0; i < MaximumConnections; ++i) {
        const ConnectionRecord* r = &table[i].record;
        if (table[i].state == Free || table[i].state == Ended) continue;
        if (direction == Sent && r->localAddress == s->source && r->remoteAddress == s->destination &&
            r->localPort == s->sourcePort && r->remotePort == s->destinationPort)
            return &table[i];
        if (direction == Received && r->localAddress == s->destination && r->remoteAddress == s->source &&
            r->localPort == s->destinationPort && r->remotePort == s->sourcePort)
            return &table[i];
    }
    return NULL;
}

static void Report(Connection* c, ULONG code)
{
    Vok()->indicateStatus(&me, NULL, code, &c->record, ConnectionRecordLength, 0);
}

/* A SYN without ACK: a new connection, counted here with its first segment
 * (its connection filter does not exist yet when the SYN is classified). */
static void Open(NDIS_HANDLE binding, const Segment* s, ULONG direction, ULONG frameBytes)
{
    KIRQL irql;
    Connection* c = NULL;
    PCHAR adapterName = NULL;
    ULONG i;
    KeAcquireSpinLock(&tableLock, &irql);
    if (Find(s, direction) == NULL) {
        for (i = 0; i < MaximumConnections && c == NULL; ++i)
            if (table[i].state == Free) c = &table[i];
        if (c == NULL) {
            notFollowed += 1;
        } else {
            RtlZeroMemory(c, sizeof *c);
            c->state = Starting;
            c->record.identity = c;
            c->record.protocol = TcpProtocol;
            c->record.localAddress = direction == Sent ? s->source : s->destination;
            c->record.remoteAddress = direction == Sent ? s->destination : s->source;
            c->record.localPort = direction == Sent ? s->sourcePort : s->destinationPort;
            c->record.remotePort = direction == Sent ? s->destinationPort : s->sourcePort;
            c->packets[direction] = 1;
            c->bytes[direction] = frameBytes;
        }
    }
    KeReleaseSpinLock(&tableLock, irql);
    if (c == NULL) return;
    if (StatusIsSuccess(Vok()->queryAdapterName(&me, binding, &adapterName)) && adapterName != NULL) {
        for (i = 0; i + 1 < AdapterNameBytes && adapterName[i] != 0; ++i) c->adapter[i] = adapterName[i];
    }
    c->record.adapterName = c->adapter;
    Report(c, NotifyConnectionStart);
    KeAcquireSpinLock(&tableLock, &irql);
    c->state = Following;
    if (c->filter == NULL) notFollowed += 1;
    KeReleaseSpinLock(&tableLock, irql);
}

/* A segment of a followed connection, through its filter. */
static void Count(FilterContext* f, const Segment* s, ULONG direction, ULONG frameBytes)
{
    KIRQL irql;
    Connection* c = NULL;
    ULONG i, code = 0;
    KeAcquireSpinLock(&tableLock, &irql);
    for (i = 0; i < MaximumConnections && c == NULL; ++i)
        if (table[i].filter == f && table[i].state == Following) c = &table[i];
    if (c != NULL) {
        c->packets[direction] += 1;
        c->bytes[direction] += frameBytes;
        if (s->flags & TcpRst || c->lastSegment) {
            c->state = Ending;
            code = NotifyConnectionEnd;
        } else if (s->flags & TcpFin) {
            if (c->finSeen == 0) code = NotifyConnectionUpdate;
            c->finSeen |= (UCHAR)(1u << direction);
            if (c->finSeen == 3) c->lastSegment = TRUE;
        }
    }
    KeReleaseSpinLock(&tableLock, irql);
    if (code == 0) return;
    Report(c, code);
    if (code == NotifyConnectionEnd) {
        KeAcquireSpinLock(&tableLock, &irql);
        c->state = Ended;
        KeReleaseSpinLock(&tableLock, irql);
    }
}

static void Seen(NDIS_HANDLE binding, FilterContext* f, PNDIS_PACKET packet, ULONG direction, ULONG frameBytes)
{
    Segment s;
    if (!ReadSegment(packet, &s)) return;
    if (f != tcpFilter) {
        Count(f, &s, direction, frameBytes);
    } else if ((s.flags & (TcpSyn | TcpAck | TcpRst)) == TcpSyn) {
        Open(binding, &s, direction, frameBytes);
    }
}

static ULONG HeaderBytes(PNDIS_BUFFER header)
{
    PVOID address = NULL;
    ULONG length = 0;
    if (header == NULL || !StatusIsSuccess(Vok()->queryBuffer(&me, header, &address, &length))) return 0;
    return length;
}

static StatusCode NTAPI OnSend(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                               PNDIS_BUFFER* header, PNDIS_PACKET* packet)
{
    ULONG total = 0;
    (void)scratch;
    if (cookie == 0) return StatusPass;
    Vok()->queryPacket(&me, *packet, &total, NULL, NULL, NULL);
    Seen(*binding, f, *packet, Sent, HeaderBytes(*header) + total);
    return StatusPass;
}

static StatusCode NTAPI OnReceive(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                                  PNDIS_BUFFER* header, PNDIS_BUFFER* data, PNDIS_PACKET* packet, PULONG length)
{
    (void)scratch, (void)data;
    if (cookie == 0) return StatusPass;
    Seen(*binding, f, *packet, Received, HeaderBytes(*header) + *length);
    return StatusPass;
}

/* Connection filters arrive and leave through the attach notifications: the
 * one made for the start being reported, and any we are detached from. */
static void NTAPI OnAttach(PVOID value, PVOID f, ULONG event)
{
    KIRQL irql;
    ULONG i;
    (void)value;
    if (f == (PVOID)tcpFilter || f == (PVOID)adapterFilter) return;
    KeAcquireSpinLock(&tableLock, &irql);
    if (event == AttachNotifyAttached && starting != NULL) {
        starting->filter = (FilterContext*)f;
        starting = NULL;
    } else if (event == AttachNotifyDetached) {
        for (i = 0; i < MaximumConnections; ++i)
            if (table[i].filter == (FilterContext*)f) table[i].filter = NULL;
    }
    KeReleaseSpinLock(&tableLock, irql);
}

static StatusCode NTAPI OnNotify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
{
    Connection* c;
    (void)binding;
    switch (code) {
    case NotifyConnectionStart:
        /* Ours only: others' connections we could not name in the table. */
        c = Own(buffer, length);
        if (c == NULL) return StatusNotInterested;
        starting = c;
        return StatusWantConnectionFilter;
    case NotifyConnectionFailed:
        starting = NULL;
        return StatusSuccess;
    default:
        /* Updates: we go on following; ends; statuses; the unload request: agreed. */
        return StatusSuccess;
    }
}

static void NTAPI OnTerminate(StatusCode code, PCSTR message)
{
    DbgPrint("conntrack: terminated (0x%08lX): %s\n", (unsigned long)code, message);
    tcpFilter = adapterFilter = NULL;
}

static void PrintTable(void)
{
    ULONG i, count = 0;
    for (i = 0; i < MaximumConnections; ++i) {
        const Connection* c = &table[i];
        const UCHAR* l = (const UCHAR*)&c->record.localAddress;
        const UCHAR* r = (const UCHAR*)&c->record.remoteAddress;
        if (c->state == Free) continue;
        count += 1;
        DbgPrint("conntrack: %u.%u.%u.%u:%u > %u.%u.%u.%u:%u on %s: sent %lu packets %lu bytes, received %lu packets "
                 "%lu bytes, %s\n",
                 l[0], l[1], l[2], l[3], (unsigned)Get16((const UCHAR*)&c->record.localPort), r[0], r[1], r[2], r[3],
                 (unsigned)Get16((const UCHAR*)&c->record.remotePort), c->adapter, (unsigned long)c->packets[Sent],
                 (unsigned long)c->bytes[Sent], (unsigned long)c->packets[Received], (unsigned long)c->bytes[Received],
                 c->state == Ended ? "ended" : "open");
    }
    DbgPrint("conntrack: %lu connections, %lu not followed\n", (unsigned long)count, (unsigned long)notFollowed);
}

static void Leave(void)
{
    const ServiceTable* vok = Vok();
    if (tcpFilter != NULL) {
        vok->detachFilter(&me, tcpFilter);
        vok->releaseFilter(&me, tcpFilter);
    }
    if (adapterFilter != NULL) {
        vok->detachFilter(&me, adapterFilter);
        vok->releaseFilter(&me, adapterFilter);
    }
    tcpFilter = adapterFilter = NULL;
    VokDisconnect(&me, &vokFile);
}

static void NTAPI Unload(PDRIVER_OBJECT driver)
{
    ULONG i;
    (void)driver;
    if (me.wedge != NULL) {
        for (i = 0; i < MaximumConnections; ++i) {
            if (table[i].state != Following) continue;
            Report(&table[i], NotifyConnectionEnd);
        }
        Leave();
    }
    PrintTable();
}

static StatusCode CreateAndAttach(FilterTerm* term, PCHAR adapterName, PCHAR filterName, FilterContext** f)
{
    FilterDescription description;
    StatusCode status;
    RtlZeroMemory(&description, sizeof description);
    description.kind = DescriptionExtended;
    description.firstTerm = term;
    description.termCount = 1;
    description.name = filterName;
    description.adapterName = adapterName;
    status = Vok()->createFilter(&me, &description, f);
    if (!StatusIsSuccess(status)) {
        *f = NULL;
        return status;
    }
    status = Vok()->attachFilter(&me, OwnCookie, *f);
    if (!StatusIsSuccess(status)) {
        Vok()->releaseFilter(&me, *f);
        *f = NULL;
    }
    return status;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    FilterTerm term;
    StatusCode status;
    (void)registryPath;

    KeInitializeSpinLock(&tableLock);
    characteristics.version = PluginInterfaceVersion;
    characteristics.callbacks[CallbackFilterSend] = (PVOID)OnSend;
    characteristics.callbacks[CallbackFilterReceive] = (PVOID)OnReceive;
    characteristics.callbacks[CallbackNotify] = (PVOID)OnNotify;
    characteristics.callbacks[CallbackTerminate] = (PVOID)OnTerminate;
    characteristics.callbacks[CallbackAttach] = (PVOID)OnAttach;
    /* Visited through each matching filter: the connection filter's visit
     * is the one counted. */
    characteristics.flags = 0;
    me.tag = 0x47554C50UL; /* "PLUG" */
    me.name = &name;
    me.characteristics = &characteristics;
    me.objectReference = (PVOID*)&vokFile;

    if (!NT_SUCCESS(VokConnect(&me, &vokFile))) return STATUS_UNSUCCESSFUL;

    RtlZeroMemory(&term, sizeof term);
    term.opcode = OpTerm;
    term.fieldFlags = TermFrameType | TermProtocol;
    term.frameType = 0x0008; /* 0x0800 in wire byte order */
    term.protocol = TcpProtocol;
    status = CreateAndAttach(&term, NULL, (PCHAR) "conntrack tcp", &tcpFilter);
    /* The same test bound to every adapter: asked about every TCP connection. */
    if (StatusIsSuccess(status))
        status = CreateAndAttach(&term, (PCHAR) "*", (PCHAR) "conntrack connections", &adapterFilter);
    if (!StatusIsSuccess(status)) {
        DbgPrint("conntrack: cannot attach (0x%08lX)\n", (unsigned long)status);
        Leave();
        return STATUS_UNSUCCESSFUL;
    }
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
