/* echo: answers ICMP echo requests for one IPv4 address, from either side.
 * A request that arrives from the wire is absorbed and its reply sent back
 * down the same binding; a request the protocol sends is absorbed and its
 * reply indicated up to the protocol as if received. Both replies are
 * injected from the plugin's own attachment: only the plugins after it in
 * the walk see them (above it on send, below it on receive).
 *
 * Configuration, under its service key's Parameters:
 *   "Address" (REG_DWORD): the IPv4 address answered for, as a number
 *                          (192.168.0.1 is 0xC0A80001); required, not 0.
 * Requests that are fragmented, carry IP options we cannot keep, or fail
 * their checksums are left alone. At unload it prints its counters
 * ("echo: answered N from the wire, N from the protocol, completed N,
 * failed N") and writes them beside its configuration as "FromWire",
 * "FromProtocol", "Completed" and "Failed" (REG_DWORD). */
#include <nt/io.h>
#include <nt/zw.h>
#include <vok/connect.h>
#include <vok/filter.h>
#include <vok/parameters.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <vok/status.h>

#define MacHeaderBytes 14u
#define IpMinimumHeader 20u
#define IcmpHeaderBytes 8u
#define IcmpProtocol 1u
#define IcmpEchoRequest 8u
#define IcmpEchoReply 0u
#define ReplyTtl 64u
/* The attachment's value: callbacks with cookie 0 are our own replies. */
#define OwnCookie 1u

static WCHAR nameText[] = {'e', 'c', 'h', 'o', 0};
static UNICODE_STRING name = {sizeof nameText - sizeof(WCHAR), sizeof nameText, nameText};

static PluginCharacteristics characteristics;
static PluginRegistration me;
static PFILE_OBJECT vokFile;
static FilterContext* filter;
static WCHAR parametersPath[256];
static ULONG address; /* wire byte order */

static KSPIN_LOCK countLock;
static ULONG fromWire, fromProtocol, completed, failed;

static void Count(ULONG* counter)
{
    KIRQL irql;
    KeAcquireSpinLock(&countLock, &irql);
    *counter += 1;
    KeReleaseSpinLock(&countLock, irql);
}

static ULONG Get16(const UCHAR* p) { return ((ULONG)p[0] << 8) | p[1]; }
static void Put16(UCHAR* p, ULONG v)
{
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}

/* The ones' complement sum of `length` bytes, folded, not yet inverted. */
static ULONG Sum(const UCHAR* p, ULONG length)
{
    ULONG sum = 0, i;
    for (i = 0; i + 1 < length; i += 2) sum += Get16(p + i);
    if (length & 1) sum += (ULONG)p[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

static void Swap(UCHAR* a, UCHAR* b, ULONG length)
{
    ULONG i;
    for (i = 0; i < length; ++i) {
        UCHAR t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

/* The IPv4 datagram of an echo request for our address, or 0: its length,
 * from the IP header (Ethernet padding left out), at most `available`. */
static ULONG RequestLength(const UCHAR* mac, ULONG macLength, const UCHAR* ip, ULONG available)
{
    ULONG headerLength, total;
    if (macLength < MacHeaderBytes || Get16(mac + 12) != 0x0800) return 0;
    if (available < IpMinimumHeader || (ip[0] >> 4) != 4) return 0;
    headerLength = (ULONG)(ip[0] & 0x0F) * 4;
    total = Get16(ip + 2);
    if (headerLength < IpMinimumHeader || total < headerLength + IcmpHeaderBytes || total > available) return 0;
    if (ip[9] != IcmpProtocol || (Get16(ip + 6) & 0x3FFF) != 0) return 0; /* not ICMP, or a fragment */
    if (ip[16] != ((const UCHAR*)&address)[0] || ip[17] != ((const UCHAR*)&address)[1] ||
        ip[18] != ((const UCHAR*)&address)[2] || ip[19] != ((const UCHAR*)&address)[3])
        return 0;
    if (Sum(ip, headerLength) != 0xFFFF) return 0;
    if (ip[headerLength] != IcmpEchoRequest || ip[headerLength + 1] != 0) return 0;
    if (Sum(ip + headerLength, total - headerLength) != 0xFFFF) return 0;
    return total;
}

/* Turns the request in place into its reply: addresses swapped, a fresh TTL,
 * type 0, both checksums computed again. Identifier, sequence and data stay. */
static void MakeReply(UCHAR* mac, UCHAR* ip, ULONG length)
{
    const ULONG headerLength = (ULONG)(ip[0] & 0x0F) * 4;
    UCHAR* icmp = ip + headerLength;
    Swap(mac, mac + 6, 6);
    Swap(ip + 12, ip + 16, 4);
    ip[8] = ReplyTtl;
    Put16(ip + 10, 0);
    Put16(ip + 10, ~Sum(ip, headerLength) & 0xFFFF);
    icmp[0] = IcmpEchoReply;
    Put16(icmp + 2, 0);
    Put16(icmp + 2, ~Sum(icmp, length - headerLength) & 0xFFFF);
}

static void FreeReply(PNDIS_BUFFER header, PNDIS_PACKET packet)
{
    const ServiceTable* vok = VokServices(&me);
    if (header != NULL) vok->freeBuffer(&me, header, VokBufferCopy);
    if (packet != NULL) vok->freePacket(&me, packet, VokBufferCopy);
}

/* The reply to the request in (macBuffer, request), if it is one for us, as
 * a header buffer and a packet of our own with the datagram. */
static BOOLEAN BuildReply(PNDIS_BUFFER macBuffer, PNDIS_PACKET request, PNDIS_BUFFER* header,
                          PNDIS_PACKET* reply, PULONG length)
{
    const ServiceTable* vok = VokServices(&me);
    PUCHAR mac = NULL, data = NULL, in;
    ULONG macLength = 0, available = 0, room = 0, ipLength, i;
    PNDIS_BUFFER buffer = NULL;
    UCHAR macCopy[MacHeaderBytes];
    StatusCode read;

    *header = NULL;
    *reply = NULL;
    if (!StatusIsSuccess(vok->queryBuffer(&me, macBuffer, (PVOID*)&mac, &macLength)) || mac == NULL ||
        macLength < MacHeaderBytes || Get16(mac + 12) != 0x0800)
        return FALSE;
    if (!StatusIsSuccess(vok->queryPacket(&me, request, &available, NULL, NULL, NULL)) ||
        available < IpMinimumHeader + IcmpHeaderBytes)
        return FALSE;

    /* The datagram copied into a packet of our own, checked there and
     * turned into the reply in place. */
    if (!StatusIsSuccess(vok->allocatePacket(&me, available, reply))) goto fail;
    if (!StatusIsSuccess(vok->queryPacket(&me, *reply, NULL, NULL, &buffer, NULL)) || buffer == NULL ||
        !StatusIsSuccess(vok->queryBuffer(&me, buffer, (PVOID*)&data, &room)) || room < available)
        goto fail;
    in = data;
    read = vok->readPacketData(&me, request, 0, available, (PVOID*)&in);
    if (read == StatusDataInPlace) {
        for (i = 0; i < available; ++i) data[i] = in[i];
    } else if (read != StatusDataCopied) {
        goto fail;
    }
    ipLength = RequestLength(mac, macLength, data, available);
    if (ipLength == 0) {
        FreeReply(NULL, *reply); /* not a request of ours: nothing failed */
        *reply = NULL;
        return FALSE;
    }
    if (ipLength < available && !StatusIsSuccess(vok->setBufferLength(&me, buffer, ipLength, *reply))) goto fail;
    for (i = 0; i < MacHeaderBytes; ++i) macCopy[i] = mac[i];
    MakeReply(macCopy, data, ipLength);
    if (!StatusIsSuccess(vok->allocateBuffer(&me, MacHeaderBytes, macCopy, header, VokBufferCopy))) goto fail;
    *length = ipLength;
    return TRUE;

fail:
    Count(&failed);
    FreeReply(*header, *reply);
    *header = NULL;
    *reply = NULL;
    return FALSE;
}

/* A request the protocol sends: its reply goes up as received. */
static StatusCode NTAPI OnSend(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                               PNDIS_BUFFER* header, PNDIS_PACKET* packet)
{
    PNDIS_BUFFER replyHeader;
    PNDIS_PACKET reply;
    ULONG length;
    (void)f, (void)scratch;
    if (cookie == 0 || !BuildReply(*header, *packet, &replyHeader, &reply, &length)) return StatusPass;
    /* The header buffer rides along as the cookie: it comes back with the release. */
    if (!StatusIsSuccess(VokServices(&me)->indicatePacket(&me, *binding, filter, (ULONG)replyHeader, replyHeader,
                                                          reply, length, VokInjectBeyondOwn))) {
        Count(&failed);
        FreeReply(replyHeader, reply);
        return StatusPass;
    }
    Count(&fromProtocol);
    return StatusAbsorb;
}

/* A request from the wire: its reply goes back down. */
static StatusCode NTAPI OnReceive(ULONG cookie, NDIS_HANDLE* binding, FilterContext* f, PULONG scratch,
                                  PNDIS_BUFFER* header, PNDIS_BUFFER* data, PNDIS_PACKET* packet, PULONG length)
{
    PNDIS_BUFFER replyHeader;
    PNDIS_PACKET reply;
    ULONG replyLength;
    (void)f, (void)scratch, (void)data, (void)length;
    if (cookie == 0 || !BuildReply(*header, *packet, &replyHeader, &reply, &replyLength)) return StatusPass;
    if (!StatusIsSuccess(VokServices(&me)->sendPacket(&me, *binding, filter, (ULONG)replyHeader, replyHeader, reply,
                                                      VokInjectBeyondOwn))) {
        Count(&failed);
        FreeReply(replyHeader, reply);
        return StatusPass;
    }
    Count(&fromWire);
    return StatusAbsorb;
}

/* The end of a reply's walk (cookie 0, our cookie back as scratch); the
 * requests we absorbed come back here too, with our attachment's value. */
static void NTAPI OnSendComplete(ULONG cookie, NDIS_HANDLE binding, FilterContext* f, ULONG scratch,
                                 PNDIS_PACKET packet)
{
    (void)binding, (void)f;
    if (cookie != 0) return;
    FreeReply((PNDIS_BUFFER)scratch, packet);
    Count(&completed);
}

static void NTAPI OnRelease(ULONG cookie, NDIS_HANDLE binding, FilterContext* f, ULONG scratch, PNDIS_PACKET packet)
{
    (void)binding, (void)f;
    if (cookie != 0) return;
    FreeReply((PNDIS_BUFFER)scratch, packet);
    Count(&completed);
}

/* Asked to detach for an unload: agree; VOK terminates us if it must. */
static StatusCode NTAPI OnNotify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
{
    (void)binding, (void)code, (void)buffer, (void)length;
    return StatusSuccess;
}

static void NTAPI OnTerminate(StatusCode code, PCSTR message)
{
    DbgPrint("echo: terminated (0x%08lX): %s\n", (unsigned long)code, message);
    filter = NULL;
}

static const WCHAR addressName[] = {'A', 'd', 'd', 'r', 'e', 's', 's', 0};
static const WCHAR fromWireName[] = {'F', 'r', 'o', 'm', 'W', 'i', 'r', 'e', 0};
static const WCHAR fromProtocolName[] = {'F', 'r', 'o', 'm', 'P', 'r', 'o', 't', 'o', 'c', 'o', 'l', 0};
static const WCHAR completedName[] = {'C', 'o', 'm', 'p', 'l', 'e', 't', 'e', 'd', 0};
static const WCHAR failedName[] = {'F', 'a', 'i', 'l', 'e', 'd', 0};

static void NTAPI Unload(PDRIVER_OBJECT driver)
{
    HANDLE key;
    (void)driver;
    if (me.wedge != NULL && filter != NULL) {
        const ServiceTable* vok = VokServices(&me);
        vok->detachFilter(&me, filter);
        vok->releaseFilter(&me, filter);
    }
    VokDisconnect(&me, &vokFile);
    DbgPrint("echo: answered %lu from the wire, %lu from the protocol, completed %lu, failed %lu\n",
             (unsigned long)fromWire, (unsigned long)fromProtocol, (unsigned long)completed, (unsigned long)failed);
    key = VokOpenParameters(parametersPath);
    if (key != NULL) {
        VokWriteDword(key, fromWireName, fromWire);
        VokWriteDword(key, fromProtocolName, fromProtocol);
        VokWriteDword(key, completedName, completed);
        VokWriteDword(key, failedName, failed);
        ZwClose(key);
    }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    ULONG configured = 0;
    FilterTerm term;
    FilterDescription description;
    const ServiceTable* vok;
    HANDLE key;
    StatusCode status;

    if (!NT_SUCCESS(VokParametersPath(registryPath, parametersPath, sizeof parametersPath / sizeof(WCHAR))))
        return STATUS_NAME_TOO_LONG;
    key = VokOpenParameters(parametersPath);
    if (key != NULL) {
        VokReadDword(key, addressName, &configured);
        ZwClose(key);
    }
    if (configured == 0) {
        DbgPrint("echo: \"Address\" must name an IPv4 address\n");
        return STATUS_INVALID_PARAMETER;
    }
    ((UCHAR*)&address)[0] = (UCHAR)(configured >> 24);
    ((UCHAR*)&address)[1] = (UCHAR)(configured >> 16);
    ((UCHAR*)&address)[2] = (UCHAR)(configured >> 8);
    ((UCHAR*)&address)[3] = (UCHAR)configured;

    KeInitializeSpinLock(&countLock);
    characteristics.version = PluginInterfaceVersion;
    characteristics.packetPoolSize = 32;
    characteristics.bufferPoolSize = 64;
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

    /* ICMP to the address, either direction. */
    RtlZeroMemory(&term, sizeof term);
    RtlZeroMemory(&description, sizeof description);
    term.opcode = OpTerm;
    term.fieldFlags = TermFrameType | TermProtocol | TermDestinationAddress;
    term.frameType = 0x0008; /* 0x0800 in wire byte order */
    term.protocol = IcmpProtocol;
    term.destinationAddress = address;
    description.kind = DescriptionExtended;
    description.firstTerm = &term;
    description.termCount = 1;
    description.name = (PCHAR) "echo requests";
    status = vok->createFilter(&me, &description, &filter);
    if (StatusIsSuccess(status)) {
        status = vok->attachFilter(&me, OwnCookie, filter);
        if (!StatusIsSuccess(status)) vok->releaseFilter(&me, filter);
    }
    if (!StatusIsSuccess(status)) {
        DbgPrint("echo: cannot attach (0x%08lX)\n", (unsigned long)status);
        filter = NULL;
        VokDisconnect(&me, &vokFile);
        return STATUS_UNSUCCESSFUL;
    }
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
