// Description equality.
//
// Two terms are equal when their opcodes and fieldFlags are equal and every
// field that a set bit names holds the same value. Simple descriptions are
// evaluated on their header fields and content only, so only those count;
// extended ones also compare masks and masked values (already reduced to
// value AND mask in the driver's copy), the byte value and mask, the
// either-direction bits and the direction of a direction-bound term.
//
// Example: two extended terms testing source port 0x1200 under mask 0xFF00
// are equal; the same terms with fixed content "GET" at offsets 0 and 4 are
// not.
#include "description.h"

namespace {

BOOLEAN TextsEqual(PCSTR left, PCSTR right)
{
    for (ULONG i = 0;; ++i) {
        if (left[i] != right[i]) return FALSE;
        if (left[i] == 0) return TRUE;
    }
}

BOOLEAN BytesEqual(const UCHAR* left, const UCHAR* right, ULONG length)
{
    if (length == 0) return TRUE;
    if (left == NULL || right == NULL) return left == right;
    for (ULONG i = 0; i < length; ++i) {
        if (left[i] != right[i]) return FALSE;
    }
    return TRUE;
}

BOOLEAN TermsEqual(const FilterTerm* a, const FilterTerm* b, BOOLEAN extended)
{
    if (a->opcode != b->opcode || a->fieldFlags != b->fieldFlags) return FALSE;
    const ULONG f = a->fieldFlags;
    if ((f & TermMedium) && a->medium != b->medium) return FALSE;
    if ((f & TermFrameType) && a->frameType != b->frameType) return FALSE;
    if ((f & TermProtocol) && a->protocol != b->protocol) return FALSE;
    if ((f & TermSourcePort) && a->sourcePort != b->sourcePort) return FALSE;
    if ((f & TermDestinationPort) && a->destinationPort != b->destinationPort) return FALSE;
    if ((f & TermSourceAddress) && a->sourceAddress != b->sourceAddress) return FALSE;
    if ((f & TermDestinationAddress) && a->destinationAddress != b->destinationAddress) return FALSE;
    if ((f & TermSourceMac) && !BytesEqual(a->sourceMac, b->sourceMac, 6)) return FALSE;
    if ((f & TermDestinationMac) && !BytesEqual(a->destinationMac, b->destinationMac, 6)) return FALSE;
    if (f & (TermContentFixed | TermContentWindow)) {
        if (a->contentLength != b->contentLength || a->contentOffset != b->contentOffset) return FALSE;
        if ((f & TermContentWindow) && a->contentEnd != b->contentEnd) return FALSE;
        if (!BytesEqual(a->content, b->content, a->contentLength)) return FALSE;
    }
    if (!extended) return TRUE;

    if ((f & TermSourceAddressMasked) &&
        (a->sourceAddressMask != b->sourceAddressMask || a->sourceAddress != b->sourceAddress))
        return FALSE;
    if ((f & TermDestinationAddressMasked) &&
        (a->destinationAddressMask != b->destinationAddressMask || a->destinationAddress != b->destinationAddress))
        return FALSE;
    if ((f & TermSourcePortMasked) && (a->sourcePortMask != b->sourcePortMask || a->sourcePort != b->sourcePort))
        return FALSE;
    if ((f & TermDestinationPortMasked) &&
        (a->destinationPortMask != b->destinationPortMask || a->destinationPort != b->destinationPort))
        return FALSE;
    if ((f & (TermByteValue | TermByteMasked)) && a->byteValue != b->byteValue) return FALSE;
    if ((f & TermByteMasked) && a->byteMask != b->byteMask) return FALSE;
    if ((f & TermEitherDirection) && a->eitherDirection != b->eitherDirection) return FALSE;
    // A send-only and a receive-only term select different packets.
    if ((f & TermDirectionBound) && a->direction != b->direction) return FALSE;
    return TRUE;
}

}  // namespace

// Any IRQL.
BOOLEAN FiltDescriptionsEqual(const FilterDescription* left, const FilterDescription* right)
{
    if (left == NULL || right == NULL) return left == right;
    if (left->kind != right->kind || left->version != right->version || left->termCount != right->termCount)
        return FALSE;
    // A filter built on another base selects other packets.
    if (left->baseFilter != right->baseFilter) return FALSE;
    // An adapter-bound filter is never reused for an unbound one or the
    // other way round: the two are filed and matched differently.
    if ((left->adapterName == NULL) != (right->adapterName == NULL)) return FALSE;
    if (left->adapterName != NULL && !TextsEqual(left->adapterName, right->adapterName)) return FALSE;

    const BOOLEAN extended = left->kind == DescriptionExtended;
    const FilterTerm* a = left->firstTerm;
    const FilterTerm* b = right->firstTerm;
    // At most termCount terms: the copies stop there or at a null link.
    for (ULONG i = 0; i < left->termCount && (a != NULL || b != NULL); ++i) {
        if (a == NULL || b == NULL) return FALSE;
        if (!TermsEqual(a, b, extended)) return FALSE;
        a = a->next;
        b = b->next;
    }
    return TRUE;
}
