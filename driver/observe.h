// The walk observer: a record a host sets to hear what the send and receive
// walks do with every packet, for traces and per-plugin counts.
//
// How it works. Each walk reads DrvWalkObserver once. Without an observer it
// runs its plain form, which makes no per-visit check; with one it runs the
// observed form of the same code (the walk routines are templates on
// whether they observe), which reports, in this order for one walk packet:
//
//     Begin    a fresh packet classified on a Binding, or a plugin's
//              injection (plugin: the injector), with its header and data
//     Resume   a held send packet let go on (verdict: how it was resumed)
//     Visit    one plugin's filter called, in rank order, with its answer
//              and what the walk made of it
//     End      the walk's fate; Held is not final: a Resume of the same
//              packet follows later, maybe from another thread
//
// The walk packet is the key: it is the same from Begin to the final End
// (a held send packet resumed later keeps its walk packet). A plugin that
// lets a packet go on from another thread at once may have its Resume (and
// what follows it) reported before the hold's own Visit and End, which the
// holding thread reports when the plugin's call returned. Events are
// reported on the walking thread at the walk's IRQL (up to DISPATCH_LEVEL),
// outside every driver lock; an observer must not block, call into the
// driver or keep the pointers of an event past its return.
//
// An observer that only counts verdicts sets visitsOnly and hears the
// Visit events alone. One that sets countVisit as well hears each visit
// through it instead, with the plugin and what the walk made of its answer
// (acted, changed): no event record is made.
//
// The host sets the observer while no packet moves (before traffic starts,
// after it stopped); a walk that began without one ends without one.
#pragma once
#include <nt/ndis.h>
#include <vok/plugin.h>
#include <vok/status.h>

#include "packet.h"

// WalkEvent kinds.
#define WalkEventBegin 1u
#define WalkEventResume 2u
#define WalkEventVisit 3u
#define WalkEventEnd 4u

// What the walk made of a visit's answer (acted).
#define WalkActedPass 1u
#define WalkActedDrop 2u
#define WalkActedAbsorb 3u
#define WalkActedHold 4u

// Visit: what the plugin changed (changed, bits).
#define WalkChangedPacket 0x1u  // send: the packet replaced; receive: the data buffer
#define WalkChangedHeader 0x2u  // the MAC header replaced
#define WalkChangedLength 0x4u  // receive: the data length

// End: the packet's fate.
#define WalkFateSent 1u           // handed to the lower adapter
#define WalkFateIndicated 2u      // indicated to the protocols above
#define WalkFateDropped 3u        // dropped by `plugin` (null: resumed as dropped, or a fault)
#define WalkFateAbsorbed 4u       // absorbed by `plugin`
#define WalkFateHeld 5u           // held by `plugin`; not final
#define WalkFateUndeliverable 6u  // passed, but nothing to deliver it to (no adapter, no protocol)
#define WalkFateRefused 7u        // not walked: the driver could not take the frame apart
#define WalkFateUnwalked 8u       // ended unwalked: plugins were being detached

typedef struct WalkEvent {
    ULONG kind;                        // WalkEvent...
    ULONG direction;                   // PktDirectionSend or PktDirectionReceive
    PNDIS_PACKET packet;               // the walk packet: the key from Begin to the final End
    PVOID binding;                     // Begin: the Binding travelled on, or null
    PNDIS_BUFFER header;               // Begin: the MAC header (null when refused)
    PNDIS_PACKET frame;                // Begin: the packet holding the data after the header
    const PluginRegistration* plugin;  // Begin: the injector or null; Visit: the plugin; End: the decider or null
    FilterContext* filter;             // Visit: the attachment's filter
    ULONG rank;                        // Visit: the attachment's rank
    ULONG cookie;                      // Visit: the plugin's value for the attachment
    StatusCode answer;                 // Visit: the plugin's answer; Resume: the verdict
    ULONG acted;                       // Visit, Resume: WalkActed...
    ULONG changed;                     // Visit: WalkChanged... bits
    ULONG fate;                        // End: WalkFate...
} WalkEvent;

typedef void (*WalkObserveFn)(PVOID context, const WalkEvent* event);
typedef void (*WalkCountFn)(PVOID context, const PluginRegistration* plugin, ULONG acted, ULONG changed);

typedef struct WalkObserver {
    WalkObserveFn observe;
    PVOID context;
    ULONG visitsOnly;        // nonzero: only Visit events are told (an observer that counts verdicts)
    WalkCountFn countVisit;  // with visitsOnly, or null: each visit told through it, not through observe
} WalkObserver;

// The observer in force, or null (the default). Set by the host only while
// no packet moves.
extern const WalkObserver* volatile DrvWalkObserver;

// The observer a walk runs with: read once per walk.
static inline const WalkObserver* DrvCurrentObserver(void)
{
    return DrvWalkObserver;
}

// The reports of an observed walk; `observer` is not null.
static inline void DrvObserveBegin(const WalkObserver* observer, ULONG direction, PNDIS_PACKET packet, PVOID binding,
                                   PNDIS_BUFFER header, PNDIS_PACKET frame, const PluginRegistration* injector)
{
    if (observer->visitsOnly) return;
    WalkEvent event = {};
    event.kind = WalkEventBegin;
    event.direction = direction;
    event.packet = packet;
    event.binding = binding;
    event.header = header;
    event.frame = frame;
    event.plugin = injector;
    observer->observe(observer->context, &event);
}

static inline void DrvObserveResume(const WalkObserver* observer, PNDIS_PACKET packet, StatusCode verdict, ULONG acted)
{
    if (observer->visitsOnly) return;
    WalkEvent event = {};
    event.kind = WalkEventResume;
    event.direction = PktDirectionSend;
    event.packet = packet;
    event.answer = verdict;
    event.acted = acted;
    observer->observe(observer->context, &event);
}

static inline void DrvObserveVisit(const WalkObserver* observer, ULONG direction, PNDIS_PACKET packet,
                                   const VisitEntry* entry, StatusCode answer, ULONG acted, ULONG changed)
{
    if (observer->visitsOnly && observer->countVisit != NULL) {
        observer->countVisit(observer->context, (const PluginRegistration*)entry->entryHandle, acted, changed);
        return;
    }
    WalkEvent event = {};
    event.kind = WalkEventVisit;
    event.direction = direction;
    event.packet = packet;
    event.plugin = (const PluginRegistration*)entry->entryHandle;
    event.filter = entry->filterContext;
    event.rank = entry->orderKey;
    event.cookie = entry->filterCookie;
    event.answer = answer;
    event.acted = acted;
    event.changed = changed;
    observer->observe(observer->context, &event);
}

static inline void DrvObserveEnd(const WalkObserver* observer, ULONG direction, PNDIS_PACKET packet, ULONG fate,
                                 const PluginRegistration* decider)
{
    if (observer->visitsOnly) return;
    WalkEvent event = {};
    event.kind = WalkEventEnd;
    event.direction = direction;
    event.packet = packet;
    event.plugin = decider;
    event.fate = fate;
    observer->observe(observer->context, &event);
}
