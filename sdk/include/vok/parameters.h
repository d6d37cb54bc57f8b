/* A plugin's own settings: its service key's Parameters subkey, and REG_DWORD
 * values in it, as a kernel driver keeps them.
 *
 *     static WCHAR path[256];
 *     if (!NT_SUCCESS(VokParametersPath(registryPath, path, 256))) return STATUS_NAME_TOO_LONG;
 *     key = VokOpenParameters(path);              created when missing; NULL on failure
 *     if (key != NULL) { VokReadDword(key, name, &value); ZwClose(key); }
 *
 * PASSIVE_LEVEL, like every registry routine. */
#ifndef VOK_PARAMETERS_H
#define VOK_PARAMETERS_H

#include <nt/zw.h>

/* registryPath (the service key DriverEntry is given) followed by
 * "\Parameters", terminated, into path of `units` characters. */
static inline NTSTATUS VokParametersPath(const UNICODE_STRING* registryPath, WCHAR* path, ULONG units)
{
    static const WCHAR suffix[] = {'\\', 'P', 'a', 'r', 'a', 'm', 'e', 't', 'e', 'r', 's', 0};
    const ULONG length = registryPath->Length / sizeof(WCHAR);
    ULONG i;
    if (length + sizeof suffix / sizeof(WCHAR) > units) return STATUS_NAME_TOO_LONG;
    for (i = 0; i < length; ++i) path[i] = registryPath->Buffer[i];
    for (i = 0; suffix[i] != 0; ++i) path[length + i] = suffix[i];
    path[length + i] = 0;
    return STATUS_SUCCESS;
}

static inline HANDLE VokOpenParameters(PCWSTR path)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    RtlInitUnicodeString(&name, path);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL))) return NULL;
    return key;
}

/* FALSE, leaving *value alone, when the value is missing or not a REG_DWORD. */
static inline BOOLEAN VokReadDword(HANDLE key, PCWSTR valueName, ULONG* value)
{
    UNICODE_STRING name;
    UCHAR space[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)space;
    ULONG length = 0;
    RtlInitUnicodeString(&name, valueName);
    if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof space, &length))) return FALSE;
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return FALSE;
    *value = *(ULONG*)info->Data;
    return TRUE;
}

static inline void VokWriteDword(HANDLE key, PCWSTR valueName, ULONG value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value);
}

#endif
