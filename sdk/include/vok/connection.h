/* The records plugins hand VOK with the connection notifications and the
 * plugin-to-plugin message (the buffer of the indicate-status service with
 * NotifyConnectionStart, NotifyConnectionUpdate, NotifyConnectionEnd or
 * NotifyPluginMessage). Every byte position here is fixed: plugins are
 * separately built drivers. 32-bit x86. */
#ifndef VOK_CONNECTION_H
#define VOK_CONNECTION_H

#include <vok/plugin.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One follower of a connection that asked to be told without a filter. */
typedef struct ConnectionFollower {
    PluginRegistration* plugin; /* null ends the list */
    FilterContext* filter;      /* the adapter-bound filter it was asked through */
    ULONG pluginValue;          /* its attachment's value on that filter */
} ConnectionFollower;

/* One connection, owned by the plugin that reports it; the driver writes the
 * words marked so, and the reporter hands the same record back with the
 * later notifications. Ports and addresses are in wire byte order. */
typedef struct ConnectionRecord {
    PVOID identity;                     /* 0x00: the reporter's handle for the connection */
    ULONG pluginValue;                  /* 0x04: driver: the called plugin's attachment value */
    FilterContext* filter;              /* 0x08: driver: the filter of the call; afterwards the connection filter */
    ConnectionFollower* interestedList; /* 0x0C: driver */
    ULONG reserved10;                   /* 0x10 */
    PCHAR adapterName;                  /* 0x14: 8-bit text */
    UCHAR reserved18[7];                /* 0x18 .. 0x1E */
    UCHAR protocol;                     /* 0x1F: IPv4 protocol number */
    USHORT localPort;                   /* 0x20 */
    USHORT remotePort;                  /* 0x22 */
    ULONG localAddress;                 /* 0x24: 0 when unknown */
    ULONG remoteAddress;                /* 0x28 */
} ConnectionRecord;

/* The head of a plugin message; the sender's payload follows, and the whole
 * record is at least PluginMessageMinimumLength bytes. While the message is
 * delivered, `name` points at the sender's name and `recipientInDelivery`
 * holds the recipient pointer; both are put back before the service
 * returns. */
typedef struct PluginMessage {
    PCHAR name;                /* 0x00: the recipient's name, or "*" for every plugin */
    PCHAR recipientInDelivery; /* 0x04: 0; the driver's during delivery */
    ULONG accepted;            /* 0x08: driver: plugins that accepted a broadcast */
    ULONG matched;             /* 0x0C: driver: plugins whose name matched */
} PluginMessage;

#define ConnectionRecordLength 44u
#define PluginMessageMinimumLength 44u
/* Names of plugins and recipients compared by messages: fewer bytes than this. */
#define PluginMessageNameLimit 32u

#ifdef __cplusplus
}
#define VOK_CONNECTION_LAYOUT(cond) static_assert(cond, #cond)
#else
#define VOK_CONNECTION_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

VOK_CONNECTION_LAYOUT(sizeof(ConnectionFollower) == 12);
VOK_CONNECTION_LAYOUT(__builtin_offsetof(ConnectionRecord, interestedList) == 12);
VOK_CONNECTION_LAYOUT(__builtin_offsetof(ConnectionRecord, adapterName) == 20);
VOK_CONNECTION_LAYOUT(__builtin_offsetof(ConnectionRecord, protocol) == 31);
VOK_CONNECTION_LAYOUT(__builtin_offsetof(ConnectionRecord, localPort) == 32);
VOK_CONNECTION_LAYOUT(__builtin_offsetof(ConnectionRecord, localAddress) == 36);
VOK_CONNECTION_LAYOUT(sizeof(ConnectionRecord) == ConnectionRecordLength);
VOK_CONNECTION_LAYOUT(sizeof(PluginMessage) == 16);

#endif /* VOK_CONNECTION_H */
