// Intrusive doubly linked lists. See list.h for the locking rules and the
// results of a fault inside an operation.
#include "list.h"

#include <nt/seh.h>

#include "drvtext.h"

#define LIST_NEXT(list, element) (*(PVOID*)((PUCHAR)(element) + (list)->nextOffset))
#define LIST_PREV(list, element) (*(PVOID*)((PUCHAR)(element) + (list)->prevOffset))

// Unguarded bodies; the public operations wrap them in one guard each.

static inline void InsertHeadBody(List* list, PVOID element)
{
    if (list->head != NULL && list->tail != NULL) {
        LIST_NEXT(list, element) = list->head;
        LIST_PREV(list, element) = NULL;
        LIST_PREV(list, list->head) = element;
        list->head = element;
    } else {
        list->head = element;
        list->tail = element;
        LIST_NEXT(list, element) = NULL;
        LIST_PREV(list, element) = NULL;
    }
}

static inline void InsertTailBody(List* list, PVOID element)
{
    if (list == NULL || element == NULL) {
        return;
    }
    if (list->head != NULL && list->tail != NULL) {
        LIST_PREV(list, element) = list->tail;
        LIST_NEXT(list, element) = NULL;
        LIST_NEXT(list, list->tail) = element;
        list->tail = element;
    } else {
        list->head = element;
        list->tail = element;
        LIST_NEXT(list, element) = NULL;
        LIST_PREV(list, element) = NULL;
    }
}

List* ListInitialize(List* list, LONG nextOffset, LONG prevOffset)
{
    List* volatile result = NULL;
    if (list == NULL) {
        return NULL;
    }
    SEH_TRY {
        WinLockInitialize(&list->lock);
        list->tail = NULL;
        list->head = NULL;
        list->nextOffset = nextOffset;
        list->prevOffset = prevOffset;
        list->tag = TagList;
        result = list;
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
        result = NULL;
    } SEH_END;
    return result;
}

void ListFreeLock(List* list)
{
    SEH_TRY {
        WinLockFree(&list->lock);
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
    } SEH_END;
}

void ListInsertHead(List* list, PVOID element)
{
    SEH_TRY {
        InsertHeadBody(list, element);
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
    } SEH_END;
}

void ListInsertTail(List* list, PVOID element)
{
    SEH_TRY {
        InsertTailBody(list, element);
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
    } SEH_END;
}

void ListInsertAfter(List* list, PVOID after, PVOID element)
{
    SEH_TRY {
        if (after == NULL) {
            InsertHeadBody(list, element);
        } else {
            PVOID next = LIST_NEXT(list, after);
            if (next == NULL) {
                InsertTailBody(list, element);
            } else {
                // The element's own links first: a bad element then faults
                // before the list has been touched.
                LIST_PREV(list, element) = after;
                LIST_NEXT(list, element) = next;
                LIST_PREV(list, next) = element;
                LIST_NEXT(list, after) = element;
            }
        }
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
    } SEH_END;
}

void ListRemove(List* list, PVOID element)
{
    if (list == NULL || element == NULL) {
        return;
    }
    SEH_TRY {
        if (element == list->head) {
            if (list->tail == NULL) {
                list->head = NULL;
                list->tail = NULL;
            } else {
                PVOID next = LIST_NEXT(list, element);
                list->head = next;
                if (next != NULL) {
                    LIST_PREV(list, next) = NULL;
                }
                if (list->tail == element) {
                    list->tail = NULL;
                }
            }
        } else if (element == list->tail) {
            if (list->head == NULL) {
                list->head = NULL;
                list->tail = NULL;
            } else {
                PVOID prev = LIST_PREV(list, element);
                list->tail = prev;
                if (prev != NULL) {
                    LIST_NEXT(list, prev) = NULL;
                } else {
                    list->tail = NULL;
                }
                if (list->head == element) {
                    list->head = NULL;
                }
            }
        } else {
            PVOID prev = LIST_PREV(list, element);
            PVOID next = LIST_NEXT(list, element);
            if (prev != NULL) {
                LIST_NEXT(list, prev) = next;
            }
            if (next != NULL) {
                LIST_PREV(list, next) = prev;
            }
        }
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
    } SEH_END;
}

void ListRemoveHead(PVOID* element, List* list)
{
    *element = NULL;
    if (list == NULL) {
        return;
    }
    SEH_TRY {
        if (list->head != NULL && list->tail != NULL) {
            PVOID removed = list->head;
            PVOID next = LIST_NEXT(list, removed);
            list->head = next;
            if (next != NULL) {
                LIST_PREV(list, next) = NULL;
            }
            if (list->tail == removed) {
                list->tail = NULL;
            }
            *element = removed;
        } else {
            list->head = NULL;
            list->tail = NULL;
        }
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
        *element = NULL;
    } SEH_END;
}

void ListFirst(PVOID* element, List* list)
{
    SEH_TRY {
        *element = list->head;
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
    } SEH_END;
}

void ListLast(PVOID* element, List* list)
{
    SEH_TRY {
        *element = list->tail;
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
    } SEH_END;
}

PVOID ListNext(PVOID* out, List* list, PVOID element, ULONG direction)
{
    PVOID volatile result = NULL;
    SEH_TRY {
        PVOID found = NULL;
        if (direction == ListForward) {
            found = element != NULL ? LIST_NEXT(list, element) : list->head;
        } else if (direction == ListBackward) {
            found = element != NULL ? LIST_PREV(list, element) : list->tail;
        }
        *out = found;
        result = found;
    } SEH_EXCEPT {
        DrvTrace("list", __LINE__);
        *out = NULL;
        result = NULL;
    } SEH_END;
    return result;
}
