// Text and byte helpers shared by the driver, and the trace hook that every
// exception handler calls. All are pure functions at any IRQL, except
// DrvAnsiToUnicode and DrvFreeUnicodeString, which use the general allocator
// (IRQL <= DISPATCH_LEVEL).
#pragma once
#include <nt/ntdef.h>

// Diagnostic hook of the exception handlers: takes the source module's name
// and a line and does nothing. A real out-of-line routine, so every handler
// keeps its call.
void DrvTrace(const char* module, ULONG line);

// Exchanges the two bytes of a 16-bit value (network <-> host order).
USHORT DrvByteSwap16(USHORT value);

// First occurrence of `c` in zero-terminated `text` (before the terminator),
// or null.
PCHAR DrvFindChar(PCSTR text, CHAR c);

// Compares two zero-terminated texts folding only a-z to A-Z; the difference
// of the first differing folded characters (as unsigned bytes), 0 if equal.
LONG DrvCompareTextNoCase(PCSTR left, PCSTR right);

// Copies `source` into `destination` (whose buffer holds MaximumLength bytes)
// and sets its length. 1 when it does not fit (nothing copied), else 0.
ULONG DrvCopyCountedString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// 0 (equal) when the two names match unit by unit over the length of the
// shorter one, or the shorter one holds less than one character; else 1.
// A name therefore equals every longer name that begins with it.
ULONG DrvNamesEqual(PCUNICODE_STRING left, PCUNICODE_STRING right);

// Writes the low byte of each unit of `source` and a terminating zero into
// `destination`, a buffer of `destinationSize` bytes (at least 1); a name
// longer than the buffer is cut to destinationSize - 1 characters. Answers
// the number of characters written before the zero.
ULONG DrvNarrowCountedString(PCHAR destination, ULONG destinationSize, PCUNICODE_STRING source);

// Writes the low bytes of `count` units of `source` into `destination`, and a
// terminating zero after them when `terminate` is nonzero. Answers count.
ULONG DrvNarrowUnits(PCHAR destination, const WCHAR* source, ULONG count, BOOLEAN terminate);

// Widens 8-bit `text` unit by unit into a counted string whose buffer comes
// from the general allocator (zero-terminated, not counted in Length). Null or
// empty text gives an empty string and allocates nothing. Answers 1 when the
// buffer cannot be allocated or the text is too long for a counted string
// (the string is then empty), else 0.
ULONG DrvAnsiToUnicode(PUNICODE_STRING destination, PCSTR text);

// Frees the buffer of a string made by DrvAnsiToUnicode and zeroes the string.
void DrvFreeUnicodeString(PUNICODE_STRING string);
