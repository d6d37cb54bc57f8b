// Plugin notifications: whether a plugin offers a callback, checked before
// every call into a plugin.
#pragma once
#include <vok/plugin.h>

// The lowest PluginCharacteristics version at which each callback entry
// exists, by entry index.
extern const ULONG CallbackMinimumVersion[CallbackCount];

// StatusSuccess when `plugin` offers callback `entry`; StatusNoCharacteristics
// when it has no characteristics; StatusNoCallback when its version is below
// the entry's minimum or the entry is null. Any IRQL.
StatusCode PluginOffersCallback(const PluginRegistration* plugin, ULONG entry);

// The callback entry itself, for a plugin that offers it.
static inline PVOID PluginCallback(const PluginRegistration* plugin, ULONG entry)
{
    return plugin->characteristics->callbacks[entry];
}

// Calls the NotifyHandler of every registered plugin that offers it, in
// pluginList order, under that list's lock, each inside an exception guard
// (an exception counts as going on). With `stopOnDrop`, a plugin answering
// StatusDrop ends the round. Answers StatusDrop when a plugin consumed the
// notification, else StatusSuccess. IRQL <= DISPATCH_LEVEL.
StatusCode DrvNotifyPlugins(PVOID binding, ULONG code, PVOID buffer, ULONG length, BOOLEAN stopOnDrop);
