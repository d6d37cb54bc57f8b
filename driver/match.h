// Filter matching: the PacketKey extracted once per packet, the evaluation
// of filter descriptions (postfix expressions of terms and operators, in the
// simple and the extended family) and the content test.
//
// Everything here only reads: the descriptions, the key and the packet. The
// caller keeps the descriptions alive (the filter-chain lock on the packet
// paths); the packet is walked by the calling thread alone.
#pragma once
#include <nt/ndis.h>
#include <vok/filter.h>
#include <vok/status.h>

typedef struct FilterContext FilterContext;

// The header fields of one packet, laid out like a FilterTerm so that key
// and term fields sit at the same places. fieldFlags carries the bits of the
// fields that could be read (only TermHeaderFields bits); direction is the
// walk's direction. Beyond the term's fields the key uses two of its
// reserved words: reserved4A holds KeyByteValuePresent when byteValue was
// read, or KeyLaterFragment for an IPv4 fragment whose offset is not zero
// (the bytes after its IP header are payload: the key has no ports and no
// TCP flags, and content counted from the transport header or payload never
// matches it), and reserved54 holds networkOffset, the offset of the
// network-layer header in the packet's data (the bytes after the MAC
// header). Extraction writes fieldFlags, reserved4A, direction and
// reserved54, and a field only together with its bit (byteValue with
// KeyByteValuePresent): the other bytes of the record are not defined, and
// nothing reads a field the key does not have.
typedef FilterTerm PacketKey;

// reserved4A: byteValue carries the packet's TCP flags byte.
#define KeyByteValuePresent 0x1u
// reserved4A: an IPv4 fragment other than the first.
#define KeyLaterFragment 0x2u

// The most values the evaluation stack holds.
#define EvaluationStackDepth 200u
// How deep base filters may nest below a description before it counts as
// malformed (a chain of bases that loops back would otherwise never end).
#define EvaluationBaseDepth 16u

// The bits of a term that a key can never carry: a term with any of them is
// decided (simple family) or completed (extended family) by content.
#define TermContentBits (TermContentFixed | TermContentWindow)

// The words every extraction writes first: a key with no field.
static inline void FiltStartKey(PacketKey* key)
{
    key->fieldFlags = 0;
    key->reserved4A = 0;
    key->direction = 0;
    key->reserved54 = 0;
}

static inline ULONG KeyNetworkOffset(const PacketKey* key) { return key->reserved54; }
static inline BOOLEAN KeyHasByteValue(const PacketKey* key)
{
    return (key->reserved4A & KeyByteValuePresent) != 0;
}
static inline BOOLEAN KeyIsLaterFragment(const PacketKey* key)
{
    return (key->reserved4A & KeyLaterFragment) != 0;
}

// A port as a number (host order) from its wire-order value.
static inline ULONG FiltPortNumber(USHORT wirePort)
{
    return (ULONG)(USHORT)((wirePort >> 8) | (wirePort << 8));
}

// Fills `key` from the packet: the medium from `headerKind`, the MAC
// addresses and frame type from the MAC header descriptor `header` (the MAC
// header of `packet`, held apart from its data), the network and transport
// fields from the packet's data. Stops at the first field that cannot be
// read; the fields read so far are in fieldFlags. direction is left 0.
// `headerTypePosition` is the Binding's: where the frame type would sit.
// Never fails. IRQL <= DISPATCH_LEVEL.
void FiltExtractKeyOfKind(ULONG headerKind, ULONG headerTypePosition, PNDIS_BUFFER header, PNDIS_PACKET packet,
                          PacketKey* key);
// The same by the steps that serve every frame, each read through the
// packet-data service, without the fast path for Ethernet IPv4 frames: the
// reference that fast path must agree with. IRQL <= DISPATCH_LEVEL.
void FiltExtractKeyGeneral(ULONG headerKind, ULONG headerTypePosition, PNDIS_BUFFER header, PNDIS_PACKET packet,
                           PacketKey* key);
// The same with the kind and type position of `binding` (a Binding).
void FiltExtractKey(PNDIS_BUFFER header, PNDIS_PACKET packet, PVOID binding, PacketKey* key);

// Whether the filter `context` selects the packet described by `key`
// (`packet` and its MAC header `header` for content tests; both may be
// null, and then content never matches). The special filters match at once;
// a malformed expression or an unknown kind matches nothing.
// IRQL <= DISPATCH_LEVEL; the caller keeps the description alive.
BOOLEAN FiltEvaluate(FilterContext* context, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header);

// Evaluates a description of the simple (extended) family. StatusSuccess
// with *result; StatusBadExpression for a malformed expression (an operator
// short of values, a full stack, not exactly one value at the end, fewer
// terms than termCount, a bad base filter), *result then FALSE.
// IRQL <= DISPATCH_LEVEL; the caller keeps the description alive.
StatusCode FiltEvaluateSimple(const FilterDescription* description, const PacketKey* key, PNDIS_PACKET packet,
                              PNDIS_BUFFER header, BOOLEAN* result);
StatusCode FiltEvaluateExtended(const FilterDescription* description, const PacketKey* key, PNDIS_PACKET packet,
                                PNDIS_BUFFER header, BOOLEAN* result);

// One term, without its negation, by the rule of its family.
BOOLEAN FiltMatchSimpleTerm(const FilterTerm* term, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header);
BOOLEAN FiltMatchExtendedTerm(const FilterTerm* term, const PacketKey* key, PNDIS_PACKET packet,
                              PNDIS_BUFFER header);
// The rule of the family `kind`: the simple one for DescriptionSimple, else
// the extended one.
BOOLEAN FiltMatchTermOfKind(ULONG kind, const FilterTerm* term, const PacketKey* key, PNDIS_PACKET packet,
                            PNDIS_BUFFER header);

// The modifiers a simple term may carry beside its header fields: the
// masks, the byte value, either-direction and the direction binding. The
// simple family does not consult them, so a term of header fields with any
// of them is still a header term, compared field by field for equality.
#define TermSimpleModifiers                                                                              \
    (TermSourceAddressMasked | TermDestinationAddressMasked | TermSourcePortMasked |                     \
     TermDestinationPortMasked | TermByteValue | TermByteMasked | TermEitherDirection | TermDirectionBound)

// Whether a simple term is a header term: no bit beside its header fields
// but the modifiers it passes over. Any other bit (content, a content base)
// makes it a content term, decided by its content test alone.
static inline BOOLEAN FiltIsSimpleHeaderTerm(const FilterTerm* term)
{
    return (term->fieldFlags & ~(TermHeaderFields | TermSimpleModifiers)) == 0;
}

// How an index lookup compares a term filed under one of its fields (the
// context's matchCompare): the header fields still to compare, with
// TermEitherDirection when either-direction is consulted and
// TermDirectionBound when the direction is, or MatchFullRule when the term
// is no header term and goes through its family's whole rule.
#define MatchFullRule 0x80000000u

// The compare word of `term` of the family `kind`, filed in an index whose
// bucket guarantees the field `guaranteed` (the lookup found it under the
// key's own value, directly or, for an either-direction twin, as the other
// field). A simple term consults neither either-direction nor direction.
static inline ULONG FiltIndexedCompare(ULONG kind, const FilterTerm* term, ULONG guaranteed)
{
    const ULONG f = term->fieldFlags;
    if (kind == DescriptionSimple) {
        if (!FiltIsSimpleHeaderTerm(term)) return MatchFullRule;
        return f & TermHeaderFields & ~guaranteed;
    }
    if ((f & ~(TermHeaderFields | TermEitherDirection | TermDirectionBound)) != 0) return MatchFullRule;
    return (f & ~guaranteed) & (TermHeaderFields | TermEitherDirection | TermDirectionBound);
}

// The lookup's comparison for a compare word without MatchFullRule, given
// a key that has every field the term names: the direction when bound, then
// each field still to compare, the source port (address) either way when
// either-direction is consulted and the term says so.
static inline BOOLEAN FiltIndexedFieldsMatch(ULONG compare, const FilterTerm* t, const PacketKey* key)
{
    if ((compare & TermDirectionBound) && t->direction != key->direction) return FALSE;
    const BOOLEAN either = (compare & TermEitherDirection) != 0;
    for (ULONG bits = compare & TermHeaderFields; bits != 0; bits &= bits - 1) {
        switch (__builtin_ctz(bits)) {
        case 0: if (t->medium != key->medium) return FALSE; break;
        case 1: if (t->frameType != key->frameType) return FALSE; break;
        case 2: if (t->protocol != key->protocol) return FALSE; break;
        case 3:
            if (t->sourcePort != key->sourcePort &&
                !(either && (t->eitherDirection & EitherPort) && (key->fieldFlags & TermDestinationPort) &&
                  t->sourcePort == key->destinationPort))
                return FALSE;
            break;
        case 4: if (t->destinationPort != key->destinationPort) return FALSE; break;
        case 5:
            if (t->sourceAddress != key->sourceAddress &&
                !(either && (t->eitherDirection & EitherAddress) && (key->fieldFlags & TermDestinationAddress) &&
                  t->sourceAddress == key->destinationAddress))
                return FALSE;
            break;
        case 6: if (t->destinationAddress != key->destinationAddress) return FALSE; break;
        case 7: if (__builtin_memcmp(t->sourceMac, key->sourceMac, 6) != 0) return FALSE; break;
        default: if (__builtin_memcmp(t->destinationMac, key->destinationMac, 6) != 0) return FALSE; break;
        }
    }
    return TRUE;
}

// The content test of `term` (TermContentFixed or TermContentWindow) on the
// frame made of `header` and `packet`. No packet, no content bit, a base
// that the packet does not have, bytes outside the frame, or data that
// faults: no match. Content of any length is compared, slice by slice.
// IRQL <= DISPATCH_LEVEL.
BOOLEAN FiltMatchContent(const FilterTerm* term, const PacketKey* key, PNDIS_PACKET packet, PNDIS_BUFFER header);
