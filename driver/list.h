// The driver's one container: an intrusive doubly linked list whose two link
// pointers live inside the elements, at offsets the list is given when it is
// initialised, so one record can sit on several lists through different link
// pairs. The list owns no element and never allocates.
//
// The operations take no lock: the caller holds the list's `lock` (or an
// outer lock that every writer of the list also holds) around each operation
// and for the whole of a walk. Each operation runs under an exception guard;
// a fault on a stale or corrupted pointer ends it at once without undoing
// what it already wrote (ListInitialize then answers null, ListNext and
// ListRemoveHead leave a null out-parameter, ListFirst and ListLast leave
// theirs as it was).
#pragma once
#include "tags.h"
#include "winabs.h"

typedef struct List {
    ULONG tag;           // TagList once initialised
    ULONG bucketIndex;   // index when the list is a hash bucket, else 0
    ULONG count;         // elements; kept only by the hash table operations
    PVOID head;          // first element or null
    PVOID tail;          // last element or null
    LONG nextOffset;     // byte offset of the next link inside each element
    LONG prevOffset;     // byte offset of the previous link inside each element
    RecursiveLock lock;  // for the list's users; guards head, tail and the links
} List;
NT_ASSERT_LAYOUT(FIELD_OFFSET(List, head) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(List, lock) == 28);
NT_ASSERT_LAYOUT(sizeof(List) == 48);

// Walk directions of ListNext.
#define ListForward 1
#define ListBackward 2

// Sets up an unshared list; answers it, or null for a null list or a fault.
List* ListInitialize(List* list, LONG nextOffset, LONG prevOffset);
// Frees the list's lock; nobody holds or can reach it any more.
void ListFreeLock(List* list);

// The rest: caller serialises through the list's lock (see above).
// Neither argument is checked; a list with no tail counts as empty.
void ListInsertHead(List* list, PVOID element);
// Null list or element: nothing.
void ListInsertTail(List* list, PVOID element);
// Null `after`: as ListInsertHead; `after` the tail: as ListInsertTail.
void ListInsertAfter(List* list, PVOID after, PVOID element);
// Null list or element: nothing. The element must be on this list; its own
// links are left as they were.
void ListRemove(List* list, PVOID element);
// *element = the former head, or null when the list is empty or null.
void ListRemoveHead(PVOID* element, List* list);
void ListFirst(PVOID* element, List* list);
void ListLast(PVOID* element, List* list);
// Stores and answers the element after (ListForward) or before (ListBackward)
// `element`; from a null element, the head or the tail. Null for any other
// direction.
PVOID ListNext(PVOID* out, List* list, PVOID element, ULONG direction);
