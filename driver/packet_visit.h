// Visit-entry insertion with its common case in place, for classification:
// an attachment of a higher rank than every entry the packet has, on a
// packet whose chunk chain has room, is appended without a call. Anything
// else is PktInsertVisitLocked's (packet.h).
#pragma once
#include "filter.h"
#include "packet.h"

// Fills a fresh entry for `attachment` and takes its reference on the
// filter: every field anything reads; the reserved words are read by nobody
// and the links are the insertion's. Chain lock held (shared suffices).
WIN_FORCEINLINE void PktFillVisitEntry(VisitEntry* entry, FilterAttachment* attachment)
{
    entry->tag = 0;
    entry->orderKey = attachment->rank;
    entry->entryHandle = attachment->plugin;
    entry->originBinding = NULL;
    entry->filterCookie = attachment->pluginValue;
    entry->pluginScratch = 0;
    entry->filterContext = attachment->filter;
    entry->packetVar = NULL;
    entry->headerVar = NULL;
    entry->originalPacket = NULL;
    entry->macReceiveContext = NULL;
    entry->entryFlags = 0;
    if (attachment->filter != NULL) FiltTakeReference(attachment->filter);
}

// PktInsertVisitLocked, the same results. Chain lock held (shared
// suffices).
WIN_FORCEINLINE StatusCode PktInsertVisitInPlace(PNDIS_PACKET packet, FilterAttachment* attachment)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    PacketContext* context = PktContext(packet);
    VisitEntry* tail = context->visitedTail;
    Chunk* chunk = context->entryChunks;
    if (__builtin_expect(tail == NULL || tail->orderKey >= attachment->rank || chunk == NULL ||
                             !WinChunkHasRoom(chunk),
                         0))
        return PktInsertVisitLocked(packet, attachment);
    VisitEntry* entry = (VisitEntry*)chunk->cursor;
    chunk->cursor += chunk->elementSize;
    PktFillVisitEntry(entry, attachment);
    entry->nextEntry = NULL;
    entry->prevEntry = tail;
    tail->nextEntry = entry;
    context->visitedTail = entry;
    context->visitCount += 1;
    return StatusSuccess;
}
