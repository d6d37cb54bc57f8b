// Connection notifications: a plugin that tracks connections reports their
// start, update and end (through the indicate-status service), and the
// driver asks the plugins of matching adapter-bound filters whether they
// want to follow: told of later events without a filter (the record's
// interestedList), or through a connection filter of their own that catches
// the connection's packets both ways. One connection filter per connection,
// owned by the SystemHandle and shared by every plugin that asked for it,
// each with its own attachment.
//
// Locks: each routine holds the chain lock throughout and takes pluginList's
// lock inside it around every call into a plugin (the order chain lock,
// then pluginList). A plugin is called only while it is on pluginList and,
// for the calls made through one of its attachments, while that attachment
// still exists: the callbacks may detach, release, register or terminate,
// and the walks never follow a link a callback could have freed.
#pragma once
#include <vok/connection.h>
#include <vok/status.h>

// Asks the plugins of the adapter-bound filters that match the record
// (adapter name "*..." or equal ignoring a-z case; terms, when the filter
// has any, true for the connection's send direction) with
// NotifyConnectionStart, and acts on each answer. Afterwards the record's
// filter is the connection filter or null and interestedList the followers
// without filter or null. StatusWantConnectionFilter when some plugin
// follows; StatusNotInterested when none does; StatusNoMemory when the walk
// could not be prepared (nobody asked). IRQL <= DISPATCH_LEVEL; takes the
// chain lock, then pluginList's lock.
StatusCode FiltConnectionStart(ConnectionRecord* record);
// Tells the followers NotifyConnectionUpdate: those of the connection filter
// stay unless they answer StatusStopFollowing (the filter goes with its last
// attachment); those without filter are told once and forgotten.
// StatusSuccess; StatusNoMemory (nobody told, nothing changed).
// IRQL <= DISPATCH_LEVEL; the same locks.
StatusCode FiltConnectionUpdate(ConnectionRecord* record);
// Detaches and tells every follower NotifyConnectionEnd, deletes the
// connection filter and frees the follower list. StatusSuccess.
// IRQL <= DISPATCH_LEVEL; the same locks.
StatusCode FiltConnectionEnd(ConnectionRecord* record);

// The connection filter's name: the adapter name, a blank and the identity
// as eight upper-case hexadecimal digits, cut to `size` - 1 characters and
// terminated. Answers the characters written before the zero. Any IRQL.
ULONG FiltConnectionFilterName(PCHAR out, ULONG size, PCSTR adapterName, PVOID identity);
