/* Status, verdict and notification codes shared by VOK and its plugins.
 *
 * A StatusCode is laid out like a Windows status value: severity in bits
 * 31-30, the customer bit 29 always set, facility 0x123 in bits 27-16, and
 * bit 15 set for failures charged to the calling plugin. Only the 0x2123xxxx
 * codes (and 0) count as success; informational 0x6123xxxx and warning
 * 0xA123xxxx codes describe usable outcomes but fail StatusIsSuccess.
 * Notification codes (0x0123xxxx) are never results: they are the code
 * argument of a plugin's NotifyHandler. */
#ifndef VOK_STATUS_H
#define VOK_STATUS_H

typedef unsigned long StatusCode;

/* Success: the top two bits are clear. */
#define StatusIsSuccess(code) (((StatusCode)(code)) < 0x40000000UL)
/* Error severity, customer bit, facility 0x123 and the plugin-fault bit. */
#define StatusIsPluginFault(code) \
    ((((StatusCode)(code)) & 0xEFFF8000UL) == 0xE1238000UL)

/* Success codes and packet verdicts. */
#define StatusSuccess              ((StatusCode)0x21230000UL)
#define StatusPass                 ((StatusCode)0x21230001UL)
#define StatusDrop                 ((StatusCode)0x21230002UL)
#define StatusAbsorb               ((StatusCode)0x21230004UL)
#define StatusDataInPlace          ((StatusCode)0x21230006UL)
#define StatusDataCopied           ((StatusCode)0x21230007UL)
#define StatusPending              ((StatusCode)0x21230008UL)
#define StatusWantConnectionFilter ((StatusCode)0x21230016UL)
#define StatusNotInterested        ((StatusCode)0x21230017UL)
#define StatusStopFollowing        ((StatusCode)0x21230018UL)

/* Informational and warning codes. */
#define StatusNeedCopyArea         ((StatusCode)0x61230002UL)
#define StatusAttributeAbsent      ((StatusCode)0x61230005UL)
#define StatusMoreEntries          ((StatusCode)0xA1230003UL)
#define StatusRequestFailed        ((StatusCode)0xA1230010UL)

/* Errors. */
#define StatusNoMemory             ((StatusCode)0xE1230001UL)
#define StatusNotFound             ((StatusCode)0xE1230002UL)
#define StatusNoAttribute          ((StatusCode)0xE1230004UL)
#define StatusNoOobData            ((StatusCode)0xE1230007UL)
#define StatusInvalidParameter     ((StatusCode)0xE1230008UL)
#define StatusNoCallback           ((StatusCode)0xE123000AUL)
#define StatusNotReady             ((StatusCode)0xE123000CUL)
#define StatusBadVersion           ((StatusCode)0xE1230012UL)
#define StatusAttachLimit          ((StatusCode)0xE1230017UL)
#define StatusNoPacket             ((StatusCode)0xE123001AUL)
#define StatusNoBuffer             ((StatusCode)0xE123001BUL)
#define StatusOutOfRange           ((StatusCode)0xE123001CUL)
#define StatusBadSize              ((StatusCode)0xE123001DUL)
#define StatusNotRemovable         ((StatusCode)0xE123001EUL)
#define StatusNotSupported         ((StatusCode)0xE123002BUL)
#define StatusUnloadTermination    ((StatusCode)0xE123002CUL)
#define StatusNoRecipient          ((StatusCode)0xE123002DUL)
#define StatusBufferTooSmall       ((StatusCode)0xE1230030UL)
#define StatusBindingInvalid       ((StatusCode)0xE1230031UL)
#define StatusBindingClosing       ((StatusCode)0xE1230032UL)
#define StatusZeroSize             ((StatusCode)0xE1230034UL)

/* Errors charged to the calling plugin (StatusIsPluginFault holds). */
#define StatusNotOwner             ((StatusCode)0xE1238001UL)
#define StatusMemoryViolation      ((StatusCode)0xE1238003UL)
#define StatusBadExpression        ((StatusCode)0xE1238006UL)
#define StatusBadArgument          ((StatusCode)0xE1238008UL)
#define StatusUnknownBinding       ((StatusCode)0xE1238009UL)
#define StatusNoCharacteristics    ((StatusCode)0xE123800AUL)
#define StatusException            ((StatusCode)0xE123800DUL)

/* Notification codes: the code argument of NotifyHandler. */
#define NotifyBindingReady         0x01230001UL
#define NotifyBindingRemoved       0x01230002UL
#define NotifyLowPower             0x01230003UL
#define NotifyFullPower            0x01230004UL
#define NotifyUnloadRequest        0x01230005UL
#define NotifyConnectionEnd        0x01230006UL
#define NotifyConnectionStart      0x01230007UL
#define NotifyConnectionUpdate     0x01230008UL
#define NotifyConnectionFailed     0x01230009UL
#define NotifyWanLineUp            0x0123000FUL
#define NotifyPluginMessage        0x01230020UL
#define NotifyAddressesChanged     0x01230021UL

#endif /* VOK_STATUS_H */
