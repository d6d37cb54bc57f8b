/* Packet attribute types: the type argument of the packet attribute
 * services, each also its bit in the attributes word a query answers.
 * Value sizes in bytes are given per type; the grouped types (all media
 * classes, the four per-packet entries, everything) serve remove and copy
 * only. */
#ifndef VOK_ATTRIBUTE_H
#define VOK_ATTRIBUTE_H

#define PacketAttributeFlags            0x00000001UL /* 4: the packet's Private.Flags */
#define PacketAttributeOutOfBand        0x00000002UL /* 32: out-of-band block, layout below */
/* Media-specific information, one class each. */
#define PacketAttributeMedia802_3Priority 0x00000100UL /* 4: class 0 */
#define PacketAttributeMediaWwanMailbox 0x00000200UL /* 4: class 1 */
#define PacketAttributeMediaIrdaInfo    0x00000400UL /* 8: class 2 */
#define PacketAttributeMediaAtmAalInfo  0x00000800UL /* 8: class 3 */
#define PacketAttributeMediaClassF0     0x00001000UL /* 4 */
#define PacketAttributeMediaClassF1     0x00002000UL /* 4 */
#define PacketAttributeMediaClassF4     0x00004000UL /* 4 */
#define PacketAttributeMediaClassFF     0x00008000UL /* 4 */
#define PacketAttributeAllMedia         0x0000FF00UL
/* Per-packet information entries. */
#define PacketAttributeChecksum         0x00010000UL /* 4: TcpIpChecksumPacketInfo */
#define PacketAttributeIpSec            0x00020000UL /* 8: the bytes IpSecPacketInfo points to */
#define PacketAttributeLargeSend        0x00040000UL /* 4: TcpLargeSendPacketInfo */
#define PacketAttributePriority         0x00080000UL /* 4: Ieee8021pPriority */
#define PacketAttributeAllPerPacket     0x00FF0000UL
#define PacketAttributeOtherPerPacket   0x01000000UL /* 32: entries 3, 4, 5, 7, 8, 9, layout below */
#define PacketAttributeEverything       0xFFFFFFFFUL

/* Value of PacketAttributeOutOfBand, eight 32-bit words: word 0 must be 0,
 * word 1 is neither read nor written, words 2-3 time to send, 4-5 time
 * received, 6 header size, 7 status.
 * Value of PacketAttributeOtherPerPacket: word 0 must be 0, words 1 to 6 the
 * per-packet entries 3, 4, 5, 7, 8 and 9, word 7 neither read nor written. */

#endif /* VOK_ATTRIBUTE_H */
