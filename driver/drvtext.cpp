// Text and byte helpers, and the trace hook of the exception handlers.
#include "drvtext.h"

#include "memory.h"

__attribute__((noinline)) void DrvTrace(const char* module, ULONG line)
{
    // Nothing is logged. The empty statement keeps the routine from being
    // treated as side-effect free, so its calls stay in the handlers.
    __asm__ __volatile__("" : : "r"(module), "r"(line) : "memory");
}

USHORT DrvByteSwap16(USHORT value)
{
    return (USHORT)((value >> 8) | (value << 8));
}

PCHAR DrvFindChar(PCSTR text, CHAR c)
{
    for (; *text != 0; text++) {
        if (*text == c) {
            return (PCHAR)text;
        }
    }
    return NULL;
}

static inline UCHAR FoldUpper(UCHAR c)
{
    return (c >= 'a' && c <= 'z') ? (UCHAR)(c - ('a' - 'A')) : c;
}

LONG DrvCompareTextNoCase(PCSTR left, PCSTR right)
{
    const UCHAR* l = (const UCHAR*)left;
    const UCHAR* r = (const UCHAR*)right;
    for (;;) {
        UCHAR a = FoldUpper(*l++);
        UCHAR b = FoldUpper(*r++);
        if (a != b || a == 0) {
            return (LONG)a - (LONG)b;
        }
    }
}

ULONG DrvCopyCountedString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (destination->MaximumLength < source->Length) {
        return 1;
    }
    if (source->Length != 0) {
        RtlCopyMemory(destination->Buffer, source->Buffer, source->Length);
    }
    destination->Length = source->Length;
    return 0;
}

ULONG DrvNamesEqual(PCUNICODE_STRING left, PCUNICODE_STRING right)
{
    ULONG units = (left->Length < right->Length ? left->Length : right->Length) / sizeof(WCHAR);
    for (ULONG i = 0; i < units; i++) {
        if (left->Buffer[i] != right->Buffer[i]) {
            return 1;
        }
    }
    return 0;
}

ULONG DrvNarrowCountedString(PCHAR destination, ULONG destinationSize, PCUNICODE_STRING source)
{
    if (destinationSize == 0) {
        return 0;
    }
    ULONG units = source->Length / sizeof(WCHAR);
    if (units > destinationSize - 1) {
        units = destinationSize - 1;
    }
    return DrvNarrowUnits(destination, source->Buffer, units, TRUE);
}

ULONG DrvNarrowUnits(PCHAR destination, const WCHAR* source, ULONG count, BOOLEAN terminate)
{
    for (ULONG i = 0; i < count; i++) {
        destination[i] = (CHAR)(UCHAR)source[i];
    }
    if (terminate) {
        destination[count] = 0;
    }
    return count;
}

// A counted string holds at most 0xFFFF bytes; the buffer adds a terminator.
#define ANSI_TO_UNICODE_MAX_UNITS ((0xFFFFUL / sizeof(WCHAR)) - 1)

ULONG DrvAnsiToUnicode(PUNICODE_STRING destination, PCSTR text)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    destination->Length = 0;
    destination->MaximumLength = 0;
    destination->Buffer = NULL;
    if (text == NULL || text[0] == 0) {
        return 0;
    }
    ULONG units = 0;
    while (text[units] != 0) {
        if (units == ANSI_TO_UNICODE_MAX_UNITS) {
            return 1;
        }
        units++;
    }
    PWSTR buffer = (PWSTR)DrvAllocateMemory((units + 1) * sizeof(WCHAR));
    if (buffer == NULL) {
        return 1;
    }
    for (ULONG i = 0; i < units; i++) {
        buffer[i] = (WCHAR)(UCHAR)text[i];
    }
    buffer[units] = 0;
    destination->Buffer = buffer;
    destination->Length = (USHORT)(units * sizeof(WCHAR));
    destination->MaximumLength = (USHORT)((units + 1) * sizeof(WCHAR));
    return 0;
}

void DrvFreeUnicodeString(PUNICODE_STRING string)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DrvFreeMemory(string->Buffer);
    string->Length = 0;
    string->MaximumLength = 0;
    string->Buffer = NULL;
}
