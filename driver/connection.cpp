// Connection notifications and the connection filters.
//
// How it works. A start walks adapterFilterList under the chain lock and
// first copies out every attachment of the filters that match the
// connection (a snapshot: attachment, plugin, filter, value). It then asks
// each in turn, skipping any whose attachment a callback has removed since.
// For example, with
//     F1 "*" no terms: attachments A (answers 0x21230016), B (0x21230000)
//     F2 "eth1" port 80: attachment C (0x21230016)
// a start of a connection on eth1 to port 80 creates the connection filter
// "eth1 0012AB40" at A's answer, attaches A and then C to it, and records
// (B, F1, B's value) in interestedList. An update tells A and C (each may
// stop following) and B, who is forgotten afterwards; an end detaches A and
// C, tells them and deletes the filter.
#include "connection.h"

#include <nt/seh.h>

#include "api.h"
#include "api_packet.h"
#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "match.h"
#include "notify.h"
#include "tags.h"

namespace {

inline RecursiveLock* ChainLock(void) { return &DrvContext->filterChainList->lock; }

// IPv4's frame type 0x0800 as it sits in a term (wire byte order).
const USHORT FrameTypeIpv4Wire = 0x0008;

const ULONG SendTermFields =
    TermDirectionBound | TermFrameType | TermProtocol | TermSourcePort | TermDestinationPort | TermDestinationAddress;
const ULONG ReceiveTermFields =
    TermDirectionBound | TermFrameType | TermProtocol | TermSourcePort | TermDestinationPort | TermSourceAddress;
// Both terms test the local address too when it is known.
const ULONG LocalAddressFields = TermSourceAddress | TermDestinationAddress;

const ULONG ConnectionFilterNameBytes = 128;
const ULONG ConnectionFilterTerms = 3;

// The connection's two directions as extended terms, and their OpOr.
void BuildTerms(const ConnectionRecord* record, FilterTerm terms[ConnectionFilterTerms])
{
    RtlZeroMemory(terms, sizeof(FilterTerm) * ConnectionFilterTerms);
    const ULONG local = record->localAddress;
    FilterTerm* send = &terms[0];
    send->opcode = OpTerm;
    send->fieldFlags = SendTermFields | (local != 0 ? LocalAddressFields : 0);
    send->frameType = FrameTypeIpv4Wire;
    send->protocol = record->protocol;
    send->sourcePort = record->localPort;
    send->destinationPort = record->remotePort;
    send->sourceAddress = local;
    send->destinationAddress = record->remoteAddress;
    send->direction = DirectionSend;
    send->next = &terms[1];

    FilterTerm* receive = &terms[1];
    receive->opcode = OpTerm;
    receive->fieldFlags = ReceiveTermFields | (local != 0 ? LocalAddressFields : 0);
    receive->frameType = FrameTypeIpv4Wire;
    receive->protocol = record->protocol;
    receive->sourcePort = record->remotePort;
    receive->destinationPort = record->localPort;
    receive->sourceAddress = record->remoteAddress;
    receive->destinationAddress = local;
    receive->direction = DirectionReceive;
    receive->next = &terms[2];

    terms[2].opcode = OpOr;
}

// The send term read as a packet's key: its header fields, the send direction.
void KeyOfTerm(const FilterTerm* term, PacketKey* key)
{
    *key = *term;
    key->fieldFlags = term->fieldFlags & TermHeaderFields;
    key->next = NULL;
    key->direction = DirectionSend;
}

// One attachment as the walk found it.
typedef struct Follower {
    FilterAttachment* attachment;
    PluginRegistration* plugin;
    FilterContext* filter;
    ULONG pluginValue;
} Follower;

// Whether the attachment is still the one recorded: a callback may have
// detached it (its record then lost or changed its tag) or released the
// filter. Tagged records stay readable after release. Chain lock held.
BOOLEAN StillAttached(const Follower* f)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    const FilterAttachment* a = f->attachment;
    return f->filter->tag == TagFilterContext && a->tag == TagFilterAttachment && a->filter == f->filter &&
           a->plugin == f->plugin && a->pluginValue == f->pluginValue;
}

// Calls the plugin's NotifyHandler with `code` and the record under
// pluginList's lock, when the plugin is registered and offers it; a fault in
// the plugin ends only its call. FALSE when the plugin was not called.
BOOLEAN Tell(PluginRegistration* plugin, ULONG code, ConnectionRecord* record, StatusCode* answer)
{
    RecursiveLock* plugins = &DrvContext->pluginList->lock;
    WinLockAcquire(plugins);
    BOOLEAN called = FALSE;
    volatile StatusCode result = StatusNotInterested;
    if (ApiIsRegistered(plugin) && StatusIsSuccess(PluginOffersCallback(plugin, CallbackNotify))) {
        auto handler = (NotifyHandlerFn)PluginCallback(plugin, CallbackNotify);
        called = TRUE;
        SEH_TRY {
            result = handler(NULL, code, record, ConnectionRecordLength);
        } SEH_EXCEPT {
            DrvTrace("connection", __LINE__);
            result = StatusException;
        } SEH_END;
    }
    WinLockRelease(plugins);
    *answer = result;
    return called;
}

void TellFailed(PluginRegistration* plugin, ConnectionRecord* record)
{
    StatusCode ignored;
    Tell(plugin, NotifyConnectionFailed, record, &ignored);
}

BOOLEAN AdapterMatches(const FilterDescription* description, PCSTR adapterName)
{
    PCSTR name = description->adapterName;
    if (name == NULL) return FALSE;
    if (name[0] == '*') return TRUE;
    return adapterName != NULL && DrvCompareTextNoCase(name, adapterName) == 0;
}

ULONG AttachmentCount(const FilterContext* filter)
{
    ULONG count = 0;
    for (const FilterAttachment* a = filter->attachments; a != NULL; a = a->next) ++count;
    return count;
}

// The attachments of the adapter-bound filters that match, in list order,
// in memory of the general allocator (*count of them; null when there are
// none or memory is short, *count then says which). Chain lock held.
Follower* SnapshotMatching(const ConnectionRecord* record, const PacketKey* key, ULONG* count, BOOLEAN* noMemory)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    List* adapters = DrvContext->adapterFilterList;
    ULONG room = 0;
    for (PVOID e = NULL; ListNext(&e, adapters, e, ListForward) != NULL;)
        room += AttachmentCount((FilterContext*)e);
    *count = 0;
    *noMemory = FALSE;
    if (room == 0) return NULL;
    Follower* followers = (Follower*)DrvAllocateMemory(room * sizeof(Follower));
    if (followers == NULL) {
        *noMemory = TRUE;
        return NULL;
    }
    ULONG n = 0;
    for (PVOID e = NULL; ListNext(&e, adapters, e, ListForward) != NULL;) {
        FilterContext* filter = (FilterContext*)e;
        const FilterDescription* description = filter->description;
        if (!AdapterMatches(description, record->adapterName)) continue;
        const BOOLEAN hasTerms = description->firstTerm != NULL && description->termCount != 0;
        if (hasTerms && !FiltEvaluate(filter, key, NULL, NULL)) continue;
        for (FilterAttachment* a = filter->attachments; a != NULL && n < room; a = a->next)
            followers[n++] = {a, a->plugin, filter, a->pluginValue};
    }
    *count = n;
    return followers;
}

// The attachments of one filter. Chain lock held.
Follower* SnapshotFilter(FilterContext* filter, ULONG* count)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    const ULONG room = AttachmentCount(filter);
    *count = 0;
    if (room == 0) return NULL;
    Follower* followers = (Follower*)DrvAllocateMemory(room * sizeof(Follower));
    if (followers == NULL) return NULL;
    ULONG n = 0;
    for (FilterAttachment* a = filter->attachments; a != NULL && n < room; a = a->next)
        followers[n++] = {a, a->plugin, filter, a->pluginValue};
    *count = n;
    return followers;
}

// The connection filter the record names, when it is one: a live filter the
// driver made for a connection. Anything else a record carries is ignored,
// so a record cannot make the driver detach or delete another filter.
// Chain lock held.
FilterContext* ConnectionFilterOf(const ConnectionRecord* record)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    FilterContext* filter = record->filter;
    if (filter == NULL || !MmIsAddressValid(filter) || !MmIsAddressValid((PUCHAR)filter + sizeof *filter - 1))
        return NULL;
    if (filter->tag != TagFilterContext || filter->owner != (PVOID)DrvContext->systemHandle) return NULL;
    const FilterDescription* d = filter->description;
    if (d == NULL || d->kind != DescriptionExtended || d->termCount != ConnectionFilterTerms) return NULL;
    return filter;
}

// Creates the connection filter for the record through the create-filter
// service, on behalf of the SystemHandle. Chain lock held.
StatusCode CreateConnectionFilter(const ConnectionRecord* record, FilterContext** filter)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    FilterTerm terms[ConnectionFilterTerms];
    BuildTerms(record, terms);
    CHAR name[ConnectionFilterNameBytes];
    FiltConnectionFilterName(name, sizeof name, record->adapterName, record->identity);
    FilterDescription description = {};
    description.kind = DescriptionExtended;
    description.version = 1;
    description.firstTerm = terms;
    description.name = name;
    description.termCount = ConnectionFilterTerms;
    description.creatorWord = (ULONG)(ULONG_PTR)record->identity;
    return ApiCreateFilter(ApiSystemOwner(), &description, filter);
}

void DeleteConnectionFilter(FilterContext* filter) { ApiReleaseFilter(ApiSystemOwner(), filter); }

// How many triples the follower list the record names has room for: 0 for
// anything but a block of the SystemHandle's memory, so a record cannot
// make the driver read or free memory that is not such a list.
// The frame is read before the pointer is trusted, so the read is kept out
// of the sanitizers' bounds checks (the pointer may be anything).
__attribute__((no_sanitize("address"))) ULONG FollowerListRoom(const ConnectionFollower* list)
{
    const MemoryFrame* frame = (const MemoryFrame*)list - 1;
    if (!MmIsAddressValid((PVOID)frame) || !MmIsAddressValid((PUCHAR)frame + sizeof *frame - 1)) return 0;
    MemoryFrame copy;
    __builtin_memcpy(&copy, frame, sizeof copy);
    if (copy.tag != TagPmem || copy.owner != (PVOID)DrvContext->systemHandle) return 0;
    return copy.size / sizeof(ConnectionFollower);
}

// Tells every follower without filter `code`, skipping those that left, then
// frees the list. Chain lock held.
void TellFollowerList(ConnectionRecord* record, ULONG code)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    ConnectionFollower* list = record->interestedList;
    if (list == NULL) return;
    const ULONG room = FollowerListRoom(list);
    for (ConnectionFollower* t = list; t < list + room && t->plugin != NULL; ++t) {
        record->filter = t->filter;
        record->pluginValue = t->pluginValue;
        StatusCode ignored;
        Tell(t->plugin, code, record, &ignored);
    }
    if (room != 0) DrvFreeSystemPluginMemory(list);
    record->interestedList = NULL;
}

}  // namespace

// Any IRQL.
ULONG FiltConnectionFilterName(PCHAR out, ULONG size, PCSTR adapterName, PVOID identity)
{
    if (size == 0) return 0;
    const ULONG limit = size - 1;
    ULONG n = 0;
    PCSTR adapter = adapterName != NULL ? adapterName : "(null)";
    while (adapter[n] != 0 && n < limit) {
        out[n] = adapter[n];
        ++n;
    }
    if (n < limit) out[n++] = ' ';
    const ULONG value = (ULONG)(ULONG_PTR)identity;
    for (int shift = 28; shift >= 0 && n < limit; shift -= 4) out[n++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    out[n] = 0;
    return n;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode FiltConnectionStart(ConnectionRecord* record)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    FilterTerm terms[ConnectionFilterTerms];
    BuildTerms(record, terms);
    PacketKey key;
    KeyOfTerm(&terms[0], &key);
    record->interestedList = NULL;
    StatusCode result = StatusNotInterested;
    FilterContext* connection = NULL;

    RecursiveLock* chain = ChainLock();
    WinLockAcquire(chain);
    ULONG count = 0;
    BOOLEAN noMemory = FALSE;
    Follower* followers = SnapshotMatching(record, &key, &count, &noMemory);
    if (noMemory) result = StatusNoMemory;
    ConnectionFollower* list = NULL;
    ULONG listed = 0;
    for (ULONG i = 0; i < count; ++i) {
        const Follower* f = &followers[i];
        if (!StillAttached(f)) continue;
        record->filter = f->filter;
        record->pluginValue = f->pluginValue;
        StatusCode answer;
        if (!Tell(f->plugin, NotifyConnectionStart, record, &answer)) continue;
        if (answer == StatusSuccess) {
            if (list == NULL) {
                // Room for every follower of the walk and the null end.
                list = (ConnectionFollower*)DrvAllocatePluginMemory((count + 1) * sizeof(ConnectionFollower),
                                                                    DrvContext->systemHandle);
                record->interestedList = list;
            }
            if (list == NULL) {
                TellFailed(f->plugin, record);
                continue;
            }
            list[listed++] = {f->plugin, f->filter, f->pluginValue};
            result = StatusWantConnectionFilter;
        } else if (answer == StatusWantConnectionFilter) {
            if (connection == NULL && !StatusIsSuccess(CreateConnectionFilter(record, &connection))) {
                connection = NULL;
                record->filter = NULL;
                TellFailed(f->plugin, record);
                continue;
            }
            result = StatusWantConnectionFilter;
            if (!StatusIsSuccess(ApiAttachFilter(f->plugin, f->pluginValue, connection))) {
                record->filter = NULL;
                TellFailed(f->plugin, record);
            }
        }
    }
    WinLockRelease(chain);
    if (followers != NULL) DrvFreeMemory(followers);
    record->filter = connection;
    return result;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode FiltConnectionUpdate(ConnectionRecord* record)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* chain = ChainLock();
    WinLockAcquire(chain);
    FilterContext* connection = ConnectionFilterOf(record);
    if (connection != NULL) {
        ULONG count = 0;
        Follower* followers = SnapshotFilter(connection, &count);
        if (followers == NULL && count == 0 && connection->attachments != NULL) {
            WinLockRelease(chain);
            return StatusNoMemory;
        }
        for (ULONG i = 0; i < count; ++i) {
            const Follower* f = &followers[i];
            if (!StillAttached(f)) continue;
            record->filter = connection;
            record->pluginValue = f->pluginValue;
            StatusCode answer;
            if (Tell(f->plugin, NotifyConnectionUpdate, record, &answer) && answer == StatusStopFollowing &&
                StillAttached(f)) {
                FiltDetach(f->attachment);
            }
        }
        if (followers != NULL) DrvFreeMemory(followers);
        if (connection->tag != TagFilterContext) {
            connection = NULL;  // a callback released it
        } else if (connection->attachments == NULL) {
            DeleteConnectionFilter(connection);
            connection = NULL;
        }
    }
    TellFollowerList(record, NotifyConnectionUpdate);
    record->filter = connection;
    WinLockRelease(chain);
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode FiltConnectionEnd(ConnectionRecord* record)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* chain = ChainLock();
    WinLockAcquire(chain);
    FilterContext* connection = ConnectionFilterOf(record);
    if (connection != NULL) {
        // Each follower is detached before it is told, so the head is always
        // the next one; the count bounds a callback that attaches again.
        for (ULONG left = AttachmentCount(connection); left > 0 && connection->tag == TagFilterContext &&
                                                       connection->attachments != NULL;
             --left) {
            FilterAttachment* attachment = connection->attachments;
            PluginRegistration* plugin = attachment->plugin;
            record->filter = connection;
            record->pluginValue = attachment->pluginValue;
            FiltDetach(attachment);
            StatusCode ignored;
            Tell(plugin, NotifyConnectionEnd, record, &ignored);
        }
        if (connection->tag == TagFilterContext) DeleteConnectionFilter(connection);
        record->filter = NULL;
    }
    TellFollowerList(record, NotifyConnectionEnd);
    record->filter = NULL;
    WinLockRelease(chain);
    return StatusSuccess;
}
