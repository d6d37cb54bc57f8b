/* Filter descriptions: the match expressions a plugin hands VOK when it
 * creates a filter, and the codes of the attach notifications.
 *
 * A FilterDescription holds a list of FilterTerm nodes read as a postfix
 * expression: terms test packet header fields or content, operators combine
 * the values on the evaluation stack. Every byte position here is fixed:
 * plugins are separately built drivers. 32-bit x86. */
#ifndef VOK_FILTER_H
#define VOK_FILTER_H

#include <nt/ntdef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Description kinds. */
#define DescriptionSimple 4096u
#define DescriptionExtended 8192u

/* Opcodes. A node whose opcode has OpTerm set is a term, negated when any
 * other bit is set as well; otherwise it is an operator. */
#define OpTerm 0x1000u
#define OpNot 0x10u
#define OpAnd 0x100u
#define OpOr 0x200u

/* fieldFlags: the fields a term tests, and its modifiers. */
#define TermMedium 0x1u
#define TermFrameType 0x2u
#define TermProtocol 0x4u
#define TermSourcePort 0x8u
#define TermDestinationPort 0x10u
#define TermSourceAddress 0x20u
#define TermDestinationAddress 0x40u
#define TermSourceMac 0x80u
#define TermDestinationMac 0x100u
#define TermContentFixed 0x2000u          /* content at a fixed position */
#define TermContentWindow 0x4000u         /* content anywhere in a window */
#define TermBaseMacEnd 0x10000u           /* positions from the end of the MAC header */
#define TermBaseTransport 0x20000u        /* positions from the transport header */
#define TermBasePayload 0x40000u          /* positions from the transport payload */
#define TermSourceAddressMasked 0x100000u
#define TermDestinationAddressMasked 0x200000u
#define TermSourcePortMasked 0x400000u
#define TermDestinationPortMasked 0x800000u
#define TermByteValue 0x1000000u
#define TermByteMasked 0x2000000u
#define TermEitherDirection 0x10000000u   /* see eitherDirection */
#define TermDirectionBound 0x20000000u    /* the term applies only in `direction` */

/* The header-field bits a PacketKey can carry. */
#define TermHeaderFields 0x1FFu

/* eitherDirection bits (with TermEitherDirection). */
#define EitherAddress 0x02u  /* the address test accepts source or destination */
#define EitherPort 0x04u     /* the same for ports */

/* Directions. */
#define DirectionSend 1u
#define DirectionReceive 2u

typedef struct FilterTerm FilterTerm;

/* One node of an expression: 88 bytes, followed in the driver's copy by its
 * content bytes rounded up to a multiple of 8. Multi-byte header values are
 * in wire byte order. */
struct FilterTerm {
    ULONG opcode;                /* 0x00 */
    ULONG fieldFlags;            /* 0x04 */
    ULONG medium;                /* 0x08: 0 DIX, 1 802.3 or WAN, 2 token ring, 3 FDDI */
    USHORT frameType;            /* 0x0C */
    USHORT protocol;             /* 0x0E */
    USHORT sourcePort;           /* 0x10 */
    USHORT destinationPort;      /* 0x12 */
    ULONG sourceAddress;         /* 0x14 */
    ULONG destinationAddress;    /* 0x18 */
    UCHAR sourceMac[6];          /* 0x1C */
    UCHAR destinationMac[6];     /* 0x22 */
    PUCHAR content;              /* 0x28: the bytes to look for */
    ULONG contentOffset;         /* 0x2C: fixed position, or window start */
    ULONG contentEnd;            /* 0x30: window end */
    ULONG contentLength;         /* 0x34 */
    FilterTerm* next;            /* 0x38 */
    ULONG sourceAddressMask;     /* 0x3C */
    ULONG destinationAddressMask;/* 0x40 */
    USHORT sourcePortMask;       /* 0x44 */
    USHORT destinationPortMask;  /* 0x46 */
    UCHAR byteValue;             /* 0x48 */
    UCHAR byteMask;              /* 0x49 */
    USHORT reserved4A;
    UCHAR eitherDirection;       /* 0x4C */
    UCHAR reserved4D[3];
    ULONG direction;             /* 0x50: DirectionSend or DirectionReceive */
    ULONG reserved54;            /* 0x54: networkOffset in a packet's key */
};

/* A filter's description: 40 bytes. */
typedef struct FilterDescription {
    ULONG kind;                  /* 0x00: DescriptionSimple or DescriptionExtended */
    ULONG version;               /* 0x04 */
    FilterTerm* firstTerm;       /* 0x08 */
    PCHAR name;                  /* 0x0C: 8-bit text */
    PCHAR adapterName;           /* 0x10: 8-bit text or null; "*..." any adapter */
    ULONG reserved14;
    PVOID baseFilter;            /* 0x18: FilterContext evaluated first, or null */
    ULONG termCount;             /* 0x1C */
    ULONG creatorWord;           /* 0x20: not interpreted by the driver */
    ULONG reserved24;
} FilterDescription;

/* The event argument of AttachHandler. */
#define AttachNotifyAttached 3u
#define AttachNotifyDetached 4u

#ifdef __cplusplus
}
#define VOK_FILTER_LAYOUT(cond) static_assert(cond, #cond)
#else
#define VOK_FILTER_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, frameType) == 0x0C);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, sourcePort) == 0x10);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, sourceAddress) == 0x14);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, sourceMac) == 0x1C);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, destinationMac) == 0x22);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, content) == 0x28);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, contentLength) == 0x34);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, next) == 0x38);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, sourcePortMask) == 0x44);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, byteValue) == 0x48);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, eitherDirection) == 0x4C);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterTerm, direction) == 0x50);
VOK_FILTER_LAYOUT(sizeof(FilterTerm) == 88);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterDescription, firstTerm) == 8);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterDescription, name) == 12);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterDescription, adapterName) == 16);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterDescription, baseFilter) == 24);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterDescription, termCount) == 28);
VOK_FILTER_LAYOUT(__builtin_offsetof(FilterDescription, creatorWord) == 32);
VOK_FILTER_LAYOUT(sizeof(FilterDescription) == 40);

#endif /* VOK_FILTER_H */
