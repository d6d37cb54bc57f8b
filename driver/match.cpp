// Filter matching: key extraction, the two evaluation families and the
// content test.
//
// How it works. A packet is read once into a PacketKey: medium, MAC
// addresses, frame type, network addresses, protocol, ports and the TCP
// flags byte, in that order, each step only when every step before it
// succeeded. Ethernet frames carrying IPv4 whose headers lie in the MAC
// header and the first data buffer take a fast path that reads them
// straight from the two buffers; every other frame takes the general steps,
// which give the same key for those frames too. A description is a postfix expression; evaluation pushes one
// boolean per term (negated when the term's opcode carries any bit besides
// OpTerm) and lets the operators combine the top of the stack. A base filter
// puts its own result on the stack first. The two families differ only in
// how one term is compared with the key:
//   - simple: a term of header fields (with, at most, masks, byte value,
//     either-direction or direction bits, which this family passes over)
//     whose every field is in the key matches when each named field equals
//     the key's; any other term (one with content, or naming a field the
//     packet lacks) is decided by its content test alone;
//   - extended: direction, then exact fields (source port and source address
//     optionally in either direction), then masked fields, then content.
// A field absent from the key never matches, exactly or under a mask.
//
// Example: an extended description
//     [ {protocol 6, source port 80 either-direction}, {dst address 10.0.0.1}, OpAnd ]
// on a TCP frame 10.0.0.1:1025 -> 10.0.0.1:80: the first term finds 80 as the
// destination port (either-direction), pushes TRUE; the second pushes TRUE;
// OpAnd leaves TRUE, the single value: the filter matches.
//
// Content positions count from the start of the frame (MAC header
// included), from a base: the end of the MAC header, the transport header or
// the transport payload. Bytes are read in place or gathered in slices of at
// most ContentSliceBytes, so a term may name any length: nothing is ever
// copied beyond the slice area, and a long term is compared in full. One
// guard covers a content test: data that faults matches nothing.
#include "match.h"

#include <nt/seh.h>

#include "api_packet.h"
#include "binding.h"
#include "drvtext.h"
#include "filter.h"
#include "memory.h"
#include "packet.h"

namespace {

// Bytes read into the caller's stack at a time.
#define ContentSliceBytes 200u

const UCHAR SnapPrefix[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

#define FrameTypeIpv4 0x0800u
#define FrameTypeArp 0x0806u
#define FrameTypeIpx 0xFFFFu
#define ProtocolIpInIp 4u
#define ProtocolTcp 6u
#define ProtocolUdp 17u

inline USHORT WireValue(USHORT number) { return (USHORT)((number >> 8) | (number << 8)); }

inline BOOLEAN BytesEqual(const UCHAR* a, const UCHAR* b, ULONG n)
{
    for (ULONG i = 0; i < n; ++i) {
        if (a[i] != b[i]) return FALSE;
    }
    return TRUE;
}

inline USHORT LoadShort(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
inline ULONG LoadLong(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24); }

// `length` bytes of the packet's data at `offset`: a pointer into the packet
// or into `area` (at least `length` bytes), or null when they are not there.
// Unguarded: inside the caller's one guard, which a fault ends. `guarded`:
// a read of its own that a fault turns into missing bytes. The service's
// guard covers finding the bytes, but bytes it answers in place would be
// read later, outside it: they are copied into `area` under a guard here.
const UCHAR* ReadData(PNDIS_PACKET packet, ULONG offset, ULONG length, UCHAR* area, BOOLEAN guarded)
{
    PVOID data = area;
    if (!guarded) {
        const UCHAR* here = PktDataInFirstBuffer(packet, offset, length);
        if (here != NULL) return here;
        StatusCode status = PktReadData(packet, offset, length, &data);
        if (status == StatusDataInPlace || status == StatusDataCopied) return (const UCHAR*)data;
        return NULL;
    }
    StatusCode status = ApiReadPacketData(ApiSystemOwner(), packet, offset, length, &data);
    if (status == StatusDataCopied) return (const UCHAR*)data;
    if (status != StatusDataInPlace) return NULL;
    volatile BOOLEAN faulted = FALSE;
    SEH_TRY {
        RtlCopyMemory(area, data, length);
    } SEH_EXCEPT {
        DrvTrace("match", __LINE__);
        faulted = TRUE;
    } SEH_END;
    return faulted ? NULL : area;
}

// The frame a content test reads: the MAC header descriptor, then the data.
struct Frame {
    const UCHAR* header;
    ULONG headerLength;
    PNDIS_PACKET packet;
    ULONG length;  // header and data
};

void FrameOf(Frame* frame, PNDIS_BUFFER header, PNDIS_PACKET packet)
{
    frame->header = header != NULL ? (const UCHAR*)MmGetSystemAddressForMdl(header) : NULL;
    frame->headerLength = header != NULL && frame->header != NULL ? header->ByteCount : 0;
    frame->packet = packet;
    frame->length = frame->headerLength + PktTotalLength(packet);
}

// `length` (at most ContentSliceBytes) bytes at frame position `position`,
// in place or gathered into `area`; null when they are not all there. The
// header stays apart from the data: bytes on both sides are gathered
// without joining the two.
const UCHAR* ReadFrame(const Frame* frame, ULONG position, ULONG length, UCHAR* area)
{
    if (position >= frame->headerLength) {
        return ReadData(frame->packet, position - frame->headerLength, length, area, FALSE);
    }
    const ULONG inHeader = frame->headerLength - position;
    if (length <= inHeader) return frame->header + position;
    RtlCopyMemory(area, frame->header + position, inHeader);
    const UCHAR* rest = ReadData(frame->packet, 0, length - inHeader, area + inHeader, FALSE);
    if (rest == NULL) return NULL;
    if (rest != area + inHeader) RtlCopyMemory(area + inHeader, rest, length - inHeader);
    return area;
}

// Whether the `length` content bytes occur at frame position `position`,
// compared slice by slice.
BOOLEAN ContentAt(const Frame* frame, ULONG position, const UCHAR* content, ULONG length)
{
    UCHAR area[ContentSliceBytes];
    for (ULONG done = 0; done < length;) {
        ULONG n = length - done;
        if (n > ContentSliceBytes) n = ContentSliceBytes;
        const UCHAR* bytes = ReadFrame(frame, position + done, n, area);
        if (bytes == NULL || !BytesEqual(bytes, content + done, n)) return FALSE;
        done += n;
    }
    return TRUE;
}

// The frame position from which the term's content positions count, or
// FALSE when the packet has no such place (not IPv4; a payload base for a
// protocol whose header length the driver does not know).
BOOLEAN ContentBase(const FilterTerm* term, const PacketKey* key, const Frame* frame, ULONG* base)
{
    const ULONG f = term->fieldFlags;
    if ((f & (TermBaseMacEnd | TermBaseTransport | TermBasePayload)) == 0) {
        *base = 0;
        return TRUE;
    }
    if (f & TermBaseMacEnd) {
        *base = frame->headerLength;
        return TRUE;
    }
    if ((key->fieldFlags & TermFrameType) == 0 || key->frameType != WireValue(FrameTypeIpv4)) return FALSE;
    if (KeyIsLaterFragment(key)) return FALSE;
    UCHAR area[4];
    const ULONG network = KeyNetworkOffset(key);
    const UCHAR* first = ReadData(frame->packet, network, 1, area, FALSE);
    if (first == NULL) return FALSE;
    const ULONG transport = network + 4u * (first[0] & 0x0F);
    if (f & TermBaseTransport) {
        *base = frame->headerLength + transport;
        return TRUE;
    }
    if ((key->fieldFlags & TermProtocol) == 0) return FALSE;
    ULONG payload;
    if (key->protocol == ProtocolIpInIp) {
        const UCHAR* inner = ReadData(frame->packet, transport, 1, area, FALSE);
        if (inner == NULL) return FALSE;
        payload = transport + 4u * (inner[0] & 0x0F);
    } else if (key->protocol == ProtocolTcp) {
        const UCHAR* offset = ReadData(frame->packet, transport + 12, 1, area, FALSE);
        if (offset == NULL) return FALSE;
        payload = transport + 4u * (offset[0] >> 4);
    } else {
        return FALSE;
    }
    *base = frame->headerLength + payload;
    return TRUE;
}

// Either-direction tests.
inline BOOLEAN EitherPorts(const FilterTerm* t)
{
    return (t->fieldFlags & TermEitherDirection) && (t->eitherDirection & EitherPort);
}
inline BOOLEAN EitherAddresses(const FilterTerm* t)
{
    return (t->fieldFlags & TermEitherDirection) && (t->eitherDirection & EitherAddress);
}

typedef BOOLEAN (*TermRule)(const FilterTerm*, const PacketKey*, PNDIS_PACKET, PNDIS_BUFFER);

// The postfix machine shared by both families.
StatusCode Evaluate(const FilterDescription* description, const PacketKey* key, PNDIS_PACKET packet,
                    PNDIS_BUFFER header, TermRule rule, ULONG depth, BOOLEAN* result)
{
    *result = FALSE;
    UCHAR stack[EvaluationStackDepth];
    ULONG top = 0;

    FilterContext* base = (FilterContext*)description->baseFilter;
    if (base != NULL) {
        if (depth >= EvaluationBaseDepth || base->tag != TagFilterContext) return StatusBadExpression;
        BOOLEAN value = TRUE;  // a special filter matches every packet
        if (base->type == FilterTypePlugin) {
            if (base->description == NULL) return StatusBadExpression;
            StatusCode status = Evaluate(base->description, key, packet, header, rule, depth + 1, &value);
            if (!StatusIsSuccess(status)) return status;
        }
        stack[top++] = value;
    }

    const FilterTerm* node = description->firstTerm;
    for (ULONG i = 0; i < description->termCount; ++i, node = node->next) {
        if (node == NULL) return StatusBadExpression;
        const ULONG opcode = node->opcode;
        if (opcode & OpTerm) {
            if (top == EvaluationStackDepth) return StatusBadExpression;
            BOOLEAN value = rule(node, key, packet, header);
            if (opcode != OpTerm) value = !value;
            stack[top++] = value;
        } else if (opcode & OpNot) {
            if (top < 1) return StatusBadExpression;
            stack[top - 1] = !stack[top - 1];
        } else {
            if (top < 2) return StatusBadExpression;
            const BOOLEAN right = stack[--top];
            stack[top - 1] = (opcode & OpAnd) ? (stack[top - 1] && right) : (stack[top - 1] || right);
        }
    }
    if (top != 1) return StatusBadExpression;
    *result = stack[0];
    return StatusSuccess;
}

}  // namespace

namespace {

// The frames nearly every packet is: DIX or 802.3 Ethernet whose MAC header
// (14 bytes or more) ends in the IPv4 type, with the fixed IPv4 header and,
// for a first fragment of TCP (UDP), the transport's first 14 (4) bytes all
// in the packet's first data buffer. The fields are read straight from the
// two buffers, inside the caller's one guard, and come out exactly as the
// general steps below would write them. FALSE, with nothing of the key
// final, for any other frame: the general steps start over.
BOOLEAN ExtractKeyFast(ULONG headerKind, PNDIS_BUFFER header, PNDIS_PACKET packet, PacketKey* key)
{
    if (headerKind > HeaderKindEthernet || header == NULL) return FALSE;
    const UCHAR* mac = (const UCHAR*)MmGetSystemAddressForMdl(header);
    const ULONG macLength = header->ByteCount;
    if (mac == NULL || macLength < 14) return FALSE;
    const USHORT type = LoadShort(mac + macLength - 2);
    if (type != WireValue(FrameTypeIpv4)) return FALSE;
    const PNDIS_BUFFER first = packet->Private.Head;
    if (first == NULL) return FALSE;
    const UCHAR* ip = (const UCHAR*)MmGetSystemAddressForMdl(first);
    ULONG length = first->ByteCount;
    const ULONG total = PktTotalLength(packet);
    if (total < length) length = total;
    if (ip == NULL || length < 20) return FALSE;

    const ULONG protocol = ip[9];
    const ULONG transport = 4u * (ip[0] & 0x0F);
    const BOOLEAN later = ((ip[6] & 0x1F) | ip[7]) != 0;
    ULONG ports = 0;  // transport bytes the key reads
    if (!later) ports = protocol == ProtocolTcp ? 14 : protocol == ProtocolUdp ? 4 : 0;
    if (transport + ports > length) return FALSE;

    key->medium = headerKind;
    RtlCopyMemory(key->destinationMac, mac, 6);
    RtlCopyMemory(key->sourceMac, mac + 6, 6);
    key->frameType = type;
    key->sourceAddress = LoadLong(ip + 12);
    key->destinationAddress = LoadLong(ip + 16);
    key->protocol = (USHORT)protocol;
    ULONG fields = TermMedium | TermSourceMac | TermDestinationMac | TermFrameType | TermSourceAddress |
                   TermDestinationAddress | TermProtocol;
    if (later) {
        key->reserved4A = KeyLaterFragment;
    } else if (ports != 0) {
        const UCHAR* tcp = ip + transport;
        key->sourcePort = LoadShort(tcp);
        key->destinationPort = LoadShort(tcp + 2);
        fields |= TermSourcePort | TermDestinationPort;
        if (protocol == ProtocolTcp) {
            key->byteValue = tcp[13];
            key->reserved4A = KeyByteValuePresent;
        }
    }
    key->fieldFlags = fields;
    return TRUE;
}

// The extraction's steps for every frame; `guarded` as for ReadData.
void ExtractKeySteps(ULONG headerKind, ULONG headerTypePosition, PNDIS_BUFFER header, PNDIS_PACKET packet,
                     PacketKey* key, BOOLEAN guarded)
{
    FiltStartKey(key);
    // 1. Medium.
    if (headerKind > HeaderKindFddi) return;
    key->medium = headerKind;
    key->fieldFlags = TermMedium;

    const UCHAR* mac = header != NULL ? (const UCHAR*)MmGetSystemAddressForMdl(header) : NULL;
    const ULONG macLength = mac != NULL ? header->ByteCount : 0;
    // 2, 3. MAC addresses: Ethernet from 0, token ring after access and
    // frame control, FDDI after frame control.
    ULONG destination = 0;
    if (headerKind == HeaderKindTokenRing) destination = 2;
    if (headerKind == HeaderKindFddi) destination = 1;
    const ULONG source = destination + 6;
    if (macLength < source + 6) return;
    RtlCopyMemory(key->sourceMac, mac + source, 6);
    key->fieldFlags |= TermSourceMac;
    RtlCopyMemory(key->destinationMac, mac + destination, 6);
    key->fieldFlags |= TermDestinationMac;

    // 4. Frame type and where the network header starts.
    UCHAR area[20];
    ULONG network = 0;
    BOOLEAN typed = FALSE;
    key->frameType = 0;  // neither a type field nor SNAP
    if (headerKind == HeaderKindTokenRing || headerKind == HeaderKindFddi) {
        if (macLength >= headerTypePosition + 2 && macLength >= 8 && BytesEqual(mac + macLength - 8, SnapPrefix, 6)) {
            key->frameType = LoadShort(mac + macLength - 2);
            typed = TRUE;
        }
    } else if (macLength >= 2) {
        const UCHAR* field = mac + macLength - 2;
        if (((ULONG)field[0] << 8 | field[1]) > EthernetMaxLength) {
            key->frameType = LoadShort(field);
            typed = TRUE;
        }
    }
    if (!typed) {
        const UCHAR* llc = ReadData(packet, 0, 8, area, guarded);
        if (llc != NULL && BytesEqual(llc, SnapPrefix, 6)) {
            key->frameType = LoadShort(llc + 6);
            network = 8;
        }
    }
    key->fieldFlags |= TermFrameType;
    key->reserved54 = network;

    // 5. Network addresses.
    const USHORT type = key->frameType;
    if (type == WireValue(FrameTypeIpv4)) {
        // The whole fixed header in one read when it is there.
        const UCHAR* ip = ReadData(packet, network, 20, area, guarded);
        if (ip == NULL) {
            const UCHAR* field = ReadData(packet, network + 12, 4, area, guarded);
            if (field == NULL) return;
            key->sourceAddress = LoadLong(field);
            key->fieldFlags |= TermSourceAddress;
            return;  // the destination address is not all there
        }
        key->sourceAddress = LoadLong(ip + 12);
        key->destinationAddress = LoadLong(ip + 16);
        key->fieldFlags |= TermSourceAddress | TermDestinationAddress;
        // 6. Protocol; 7. the transport header.
        key->protocol = ip[9];
        key->fieldFlags |= TermProtocol;
        const ULONG transport = network + 4u * (ip[0] & 0x0F);
        // A fragment other than the first carries payload where the
        // transport header would be: it has no ports, no TCP flags and no
        // transport-relative content positions.
        if (((ip[6] & 0x1F) | ip[7]) != 0) {
            key->reserved4A = KeyLaterFragment;
            return;
        }
        if (key->protocol != ProtocolTcp && key->protocol != ProtocolUdp) return;
        // 8. Ports, and for TCP its flags byte: for TCP both in one read
        // when the header is there.
        if (key->protocol == ProtocolTcp) {
            const UCHAR* tcp = ReadData(packet, transport, 14, area, guarded);
            if (tcp != NULL) {
                key->sourcePort = LoadShort(tcp);
                key->destinationPort = LoadShort(tcp + 2);
                key->fieldFlags |= TermSourcePort | TermDestinationPort;
                key->byteValue = tcp[13];
                key->reserved4A = KeyByteValuePresent;
                return;
            }
        }
        const UCHAR* ports = ReadData(packet, transport, 4, area, guarded);
        if (ports == NULL) {
            const UCHAR* sourcePort = ReadData(packet, transport, 2, area, guarded);
            if (sourcePort == NULL) return;
            key->sourcePort = LoadShort(sourcePort);
            key->fieldFlags |= TermSourcePort;
            return;
        }
        key->sourcePort = LoadShort(ports);
        key->destinationPort = LoadShort(ports + 2);
        key->fieldFlags |= TermSourcePort | TermDestinationPort;
        if (key->protocol == ProtocolTcp) {
            const UCHAR* flags = ReadData(packet, transport + 13, 1, area, guarded);
            if (flags != NULL) {
                key->byteValue = flags[0];
                key->reserved4A = KeyByteValuePresent;
            }
        }
        return;
    }
    ULONG sourceAt, destinationAt, width;
    if (type == WireValue(FrameTypeArp)) {
        sourceAt = 14;
        destinationAt = 24;
        width = 4;
    } else if (type == FrameTypeIpx) {
        // 12-byte IPX addresses; the key keeps their first four bytes, the
        // network number, which is also what the indexes file under.
        sourceAt = 18;
        destinationAt = 6;
        width = 12;
    } else {
        return;
    }
    const UCHAR* address = ReadData(packet, network + sourceAt, width, area, guarded);
    if (address == NULL) return;
    key->sourceAddress = LoadLong(address);
    key->fieldFlags |= TermSourceAddress;
    address = ReadData(packet, network + destinationAt, width, area, guarded);
    if (address == NULL) return;
    key->destinationAddress = LoadLong(address);
    key->fieldFlags |= TermDestinationAddress;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL. The packet's reads run under one guard; should one
// of them fault, the extraction runs again read by read, each read guarded,
// so that the key ends at exactly the field whose bytes could not be read.
void FiltExtractKeyOfKind(ULONG headerKind, ULONG headerTypePosition, PNDIS_BUFFER header, PNDIS_PACKET packet,
                          PacketKey* key)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    volatile BOOLEAN faulted = FALSE;
    FiltStartKey(key);
    SEH_TRY {
        if (!ExtractKeyFast(headerKind, header, packet, key))
            ExtractKeySteps(headerKind, headerTypePosition, header, packet, key, FALSE);
    } SEH_EXCEPT {
        DrvTrace("match", __LINE__);
        faulted = TRUE;
    } SEH_END;
    if (faulted) ExtractKeySteps(headerKind, headerTypePosition, header, packet, key, TRUE);
}

// IRQL <= DISPATCH_LEVEL.
void FiltExtractKeyGeneral(ULONG headerKind, ULONG headerTypePosition, PNDIS_BUFFER header, PNDIS_PACKET packet,
                           PacketKey* key)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ExtractKeySteps(headerKind, headerTypePosition, header, packet, key, TRUE);
}

// IRQL <= DISPATCH_LEVEL.
void FiltExtractKey(PNDIS_BUFFER header, PNDIS_PACKET packet, PVOID binding, PacketKey* key)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    const Binding* b = (const Binding*)binding;
    FiltExtractKeyOfKind(b->headerKind, b->headerTypePosition, header, packet, key);
}

namespace {

// FiltMatchContent's test, its reads inside the caller's guard.
BOOLEAN ContentMatches(const FilterTerm* term, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    const ULONG f = term->fieldFlags;
    const ULONG length = term->contentLength;
    if (length != 0 && term->content == NULL) return FALSE;
    Frame frame;
    FrameOf(&frame, header, packet);
    ULONG base;
    if (!ContentBase(term, key, &frame, &base)) return FALSE;

    // Sums in 64 bits: no position may wrap round.
    const ULONGLONG first = (ULONGLONG)base + term->contentOffset;
    if (f & TermContentFixed) {
        if (first + length > frame.length) return FALSE;
        return ContentAt(&frame, (ULONG)first, term->content, length);
    }
    // Window: the content may start at offset .. end - 1; the last start
    // must leave room for the whole content inside the frame.
    if (term->contentEnd <= term->contentOffset) return FALSE;
    const ULONG starts = term->contentEnd - term->contentOffset;
    const ULONGLONG last = (ULONGLONG)base + term->contentEnd - 1;
    if (last + length > frame.length) return FALSE;
    if (length == 0) return TRUE;

    // A window that fits one slice is read once and searched in place.
    const ULONG span = starts - 1 + length;
    if (span <= ContentSliceBytes) {
        UCHAR area[ContentSliceBytes];
        const UCHAR* bytes = ReadFrame(&frame, (ULONG)first, span, area);
        if (bytes == NULL) return FALSE;
        for (ULONG i = 0; i < starts; ++i) {
            if (bytes[i] == term->content[0] && BytesEqual(bytes + i, term->content, length)) return TRUE;
        }
        return FALSE;
    }
    for (ULONG i = 0; i < starts; ++i) {
        if (ContentAt(&frame, (ULONG)first + i, term->content, length)) return TRUE;
    }
    return FALSE;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL. The packet's bytes are read under one guard: data
// that faults does not match.
BOOLEAN FiltMatchContent(const FilterTerm* term, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (packet == NULL || (term->fieldFlags & TermContentBits) == 0) return FALSE;
    volatile BOOLEAN matched = FALSE;
    SEH_TRY {
        matched = ContentMatches(term, key, packet, header);
    } SEH_EXCEPT {
        DrvTrace("match", __LINE__);
        matched = FALSE;
    } SEH_END;
    return matched;
}

namespace {

// The two term rules, inline here for the index lookup's sake (one call per
// compared term) and behind FiltMatchSimpleTerm and FiltMatchExtendedTerm.
inline BOOLEAN SimpleTermRule(const FilterTerm* t, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    const ULONG f = t->fieldFlags;
    // A content term, or a header field the packet lacks: the content test
    // decides. The modifiers are passed over.
    if (!FiltIsSimpleHeaderTerm(t) || (f & TermHeaderFields & ~key->fieldFlags) != 0)
        return FiltMatchContent(t, key, packet, header);
    if ((f & TermSourcePort) && t->sourcePort != key->sourcePort) return FALSE;
    if ((f & TermDestinationAddress) && t->destinationAddress != key->destinationAddress) return FALSE;
    if ((f & TermDestinationPort) && t->destinationPort != key->destinationPort) return FALSE;
    if ((f & TermSourceAddress) && t->sourceAddress != key->sourceAddress) return FALSE;
    if ((f & TermProtocol) && t->protocol != key->protocol) return FALSE;
    if ((f & TermSourceMac) && !BytesEqual(t->sourceMac, key->sourceMac, 6)) return FALSE;
    if ((f & TermDestinationMac) && !BytesEqual(t->destinationMac, key->destinationMac, 6)) return FALSE;
    if ((f & TermFrameType) && t->frameType != key->frameType) return FALSE;
    if ((f & TermMedium) && t->medium != key->medium) return FALSE;
    return TRUE;
}

// The rarer kinds of test (masks, the MACs, frame type and medium) are
// each passed over as a group when the term has none of them.
inline BOOLEAN ExtendedTermRule(const FilterTerm* t, const PacketKey* key, PNDIS_PACKET packet,
                                PNDIS_BUFFER header)
{
    const ULONG f = t->fieldFlags;
    const ULONG have = key->fieldFlags;
    const ULONG maskedFields = TermSourceAddressMasked | TermDestinationAddressMasked | TermSourcePortMasked |
                               TermDestinationPortMasked | TermByteMasked;
    // Every field the term compares, exactly or under a mask, must be in
    // the key: an absent field is no value, not the value 0. The other
    // field of an either-direction test counts only when the key has it.
    ULONG need = f & TermHeaderFields;
    if (f & maskedFields) {
        if (f & TermSourceAddressMasked)
            need |= TermSourceAddress | (EitherAddresses(t) ? TermDestinationAddress : 0);
        if (f & TermDestinationAddressMasked) need |= TermDestinationAddress;
        if (f & TermSourcePortMasked) need |= TermSourcePort | (EitherPorts(t) ? TermDestinationPort : 0);
        if (f & TermDestinationPortMasked) need |= TermDestinationPort;
    }
    if (need & ~have) return FALSE;
    if ((f & (TermByteValue | TermByteMasked)) && !KeyHasByteValue(key)) return FALSE;

    // 1. Direction.
    if ((f & TermDirectionBound) && t->direction != key->direction) return FALSE;
    // 2. Source port, either direction when asked.
    if ((f & TermSourcePort) && t->sourcePort != key->sourcePort &&
        !(EitherPorts(t) && (have & TermDestinationPort) && t->sourcePort == key->destinationPort))
        return FALSE;
    // 3.
    if ((f & TermDestinationAddress) && t->destinationAddress != key->destinationAddress) return FALSE;
    if ((f & TermDestinationPort) && t->destinationPort != key->destinationPort) return FALSE;
    if ((f & TermByteValue) && t->byteValue != key->byteValue) return FALSE;
    // 4.
    if ((f & TermSourceAddress) && t->sourceAddress != key->sourceAddress &&
        !(EitherAddresses(t) && (have & TermDestinationAddress) && t->sourceAddress == key->destinationAddress))
        return FALSE;
    if ((f & TermProtocol) && t->protocol != key->protocol) return FALSE;
    if (f & (TermSourceMac | TermDestinationMac | TermFrameType | TermMedium)) {
        if ((f & TermSourceMac) && !BytesEqual(t->sourceMac, key->sourceMac, 6)) return FALSE;
        if ((f & TermDestinationMac) && !BytesEqual(t->destinationMac, key->destinationMac, 6)) return FALSE;
        if ((f & TermFrameType) && t->frameType != key->frameType) return FALSE;
        if ((f & TermMedium) && t->medium != key->medium) return FALSE;
    }
    // 5. Masked fields: the stored value is already masked.
    if (f & maskedFields) {
        if ((f & TermSourceAddressMasked) && t->sourceAddress != (key->sourceAddress & t->sourceAddressMask) &&
            !(EitherAddresses(t) && t->sourceAddress == (key->destinationAddress & t->sourceAddressMask)))
            return FALSE;
        if ((f & TermDestinationAddressMasked) &&
            t->destinationAddress != (key->destinationAddress & t->destinationAddressMask))
            return FALSE;
        if ((f & TermSourcePortMasked) && t->sourcePort != (USHORT)(key->sourcePort & t->sourcePortMask) &&
            !(EitherPorts(t) && t->sourcePort == (USHORT)(key->destinationPort & t->sourcePortMask)))
            return FALSE;
        if ((f & TermDestinationPortMasked) &&
            t->destinationPort != (USHORT)(key->destinationPort & t->destinationPortMask))
            return FALSE;
        if ((f & TermByteMasked) && t->byteValue != (UCHAR)(key->byteValue & t->byteMask)) return FALSE;
    }
    // 6. Content.
    if ((f & TermContentBits) && !FiltMatchContent(t, key, packet, header)) return FALSE;
    return TRUE;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
BOOLEAN FiltMatchSimpleTerm(const FilterTerm* t, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return SimpleTermRule(t, key, packet, header);
}

// IRQL <= DISPATCH_LEVEL.
BOOLEAN FiltMatchExtendedTerm(const FilterTerm* t, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return ExtendedTermRule(t, key, packet, header);
}

// IRQL <= DISPATCH_LEVEL.
BOOLEAN FiltMatchTermOfKind(ULONG kind, const FilterTerm* t, const PacketKey* key, PNDIS_PACKET packet,
                            PNDIS_BUFFER header)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (kind == DescriptionSimple) return SimpleTermRule(t, key, packet, header);
    return ExtendedTermRule(t, key, packet, header);
}

// IRQL <= DISPATCH_LEVEL; the caller keeps the description alive.
StatusCode FiltEvaluateSimple(const FilterDescription* description, const PacketKey* key, PNDIS_PACKET packet,
                              PNDIS_BUFFER header, BOOLEAN* result)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return Evaluate(description, key, packet, header, FiltMatchSimpleTerm, 0, result);
}

// IRQL <= DISPATCH_LEVEL; the caller keeps the description alive.
StatusCode FiltEvaluateExtended(const FilterDescription* description, const PacketKey* key, PNDIS_PACKET packet,
                                PNDIS_BUFFER header, BOOLEAN* result)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return Evaluate(description, key, packet, header, FiltMatchExtendedTerm, 0, result);
}

// IRQL <= DISPATCH_LEVEL; the caller keeps the description alive.
BOOLEAN FiltEvaluate(FilterContext* context, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (context->type == FilterTypeAllTraffic || context->type == FilterTypePostScan) return TRUE;
    const FilterDescription* description = context->description;
    if (description == NULL) return FALSE;
    BOOLEAN result = FALSE;
    StatusCode status;
    if (description->kind == DescriptionSimple) {
        status = FiltEvaluateSimple(description, key, packet, header, &result);
    } else if (description->kind == DescriptionExtended) {
        status = FiltEvaluateExtended(description, key, packet, header, &result);
    } else {
        return FALSE;
    }
    return StatusIsSuccess(status) && result;
}
