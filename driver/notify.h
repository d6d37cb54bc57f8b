// Plugin notifications: whether a plugin offers a callback, checked before
// every call into a plugin.
#pragma once
#include <vok/plugin.h>

// The lowest PluginCharacteristics version at which each callback entry
// exists, by entry index.
extern const ULONG CallbackMinimumVersion[CallbackCount];

// StatusSuccess when `plugin` offers callback `entry`; StatusNoCharacteristics
// when it has no characteristics; StatusNoCallback when its version is below
// the entry's minimum or the entry is null. Any IRQL. Inline: the walks ask
// it before every plugin call.
static inline StatusCode PluginOffersCallback(const PluginRegistration* plugin, ULONG entry)
{
    const PluginCharacteristics* characteristics = plugin->characteristics;
    if (characteristics == NULL) return StatusNoCharacteristics;
    if (entry >= CallbackCount) return StatusNoCallback;
    if (characteristics->version < CallbackMinimumVersion[entry]) return StatusNoCallback;
    if (characteristics->callbacks[entry] == NULL) return StatusNoCallback;
    return StatusSuccess;
}

// The callback entry itself, for a plugin that offers it.
static inline PVOID PluginCallback(const PluginRegistration* plugin, ULONG entry)
{
    return plugin->characteristics->callbacks[entry];
}

// ---- Rounds of plugin calls -----------------------------------------------
//
// A NotifyHandler, RequestHandler or RequestResultHandler may call services
// that take the chain lock (attach, detach, create a filter), and the chain
// lock comes before pluginList's. So these callbacks are called with
// pluginList's lock dropped: the plugins to call are copied out under the
// lock, each counted on its wedge as a call in progress (a deregistration
// waits for it, or keeps the wedge until it is over), and each is called
// only while it is still registered.
//
//     PluginRound round;
//     if (DrvBeginNotifyRound(&round, NULL, caller)) {
//         for (ULONG i = 0; i < round.count; ++i)
//             if (DrvNotifyRoundCall(&round, i, binding, code, buffer, length, &answer, &faulted)) ...
//         DrvEndPluginRound(&round);
//     }
//
// Other callbacks: DrvBeginPluginRound, then DrvRoundCallback for each entry
// and the call made inside an exception guard and WinEnterCallOut/LeaveCallOut.

#define PluginRoundLocal 16u

typedef struct PluginRoundEntry {
    PluginRegistration* plugin;
    struct PluginWedge* wedge;  // counted on; null for a record without one
} PluginRoundEntry;

typedef struct PluginRound {
    ULONG count;
    PluginRoundEntry* entries;  // `local`, or a block for longer lists
    PluginRoundEntry local[PluginRoundLocal];
} PluginRound;

// The registered plugins that offer callback `entry`, in pluginList order
// (with `backward`, from the tail): from the one after `after` when it is
// given (none when `after` is not on the list), `skip` left out. FALSE, with
// nothing taken, when the list is longer than PluginRoundLocal and no memory
// is left. IRQL <= DISPATCH_LEVEL; takes pluginList's lock.
BOOLEAN DrvBeginPluginRound(PluginRound* round, ULONG entry, BOOLEAN backward, PluginRegistration* after,
                            PluginRegistration* skip);
// The same for NotifyHandlers, forward.
static inline BOOLEAN DrvBeginNotifyRound(PluginRound* round, PluginRegistration* after, PluginRegistration* skip)
{
    return DrvBeginPluginRound(round, CallbackNotify, FALSE, after, skip);
}
// Entry i's callback `entry` when its plugin is still registered, else
// NULL (not to be called). Takes pluginList's lock; no driver lock held.
PVOID DrvRoundCallback(PluginRound* round, ULONG i, ULONG entry);
// Calls entry i's NotifyHandler, inside an exception guard and as a plugin
// call-out, when the plugin is still registered. FALSE when it was not
// called; *faulted tells a fault (the answer is then StatusException).
// No driver lock held.
BOOLEAN DrvNotifyRoundCall(PluginRound* round, ULONG i, PVOID binding, ULONG code, PVOID buffer, ULONG length,
                           StatusCode* answer, BOOLEAN* faulted);
// Gives back what the round counted. Takes pluginList's lock.
void DrvEndPluginRound(PluginRound* round);

// Calls the NotifyHandler of every registered plugin that offers it, in
// pluginList order, in one round (an exception counts as going on). With
// `stopOnDrop`, a plugin answering StatusDrop ends the round. Answers
// StatusDrop when a plugin consumed the notification, else StatusSuccess
// (also when memory for the round is short: nobody is told).
// IRQL <= DISPATCH_LEVEL; no driver lock held.
StatusCode DrvNotifyPlugins(PVOID binding, ULONG code, PVOID buffer, ULONG length, BOOLEAN stopOnDrop);
