// Adapter numbering: the persistent ordinals kept under Parameters\Adapters.
#include "binding.h"

#include "context.h"

#include <nt/zw.h>

namespace {

// The next ordinal to hand out; reset to 1 at every start. Used at
// PASSIVE_LEVEL by start-up and by binds only, without a lock.
ULONG nextOrdinal = 1;

// Bytes for one KEY_BASIC_INFORMATION with its name. The fixed part takes 16, leaving 144 bytes or
// 72 characters; a braced GUID needs 38. A subkey with a longer name fails the enumeration call
// and is passed over.
const ULONG kSubkeyInfoSize = 160;
// "\DEVICE\" before the adapter's own name.
const USHORT kDevicePrefixBytes = 8 * sizeof(WCHAR);

// A null parent makes `name` an absolute registry path; otherwise it is resolved below the parent.
// The kernel handle does not depend on which process the calling thread runs in. The caller closes
// it.
NTSTATUS OpenRelative(HANDLE parent, PCUNICODE_STRING name, PHANDLE key)
{
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(name), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               parent, NULL);
    return ZwOpenKey(key, KEY_ALL_ACCESS, &oa);
}

// Opens <service>\Parameters\Adapters: both keys handed out, or neither.
bool OpenAdaptersKey(PCUNICODE_STRING servicePath, PHANDLE service, PHANDLE adapters)
{
    // After a false return the caller must close nothing: `*service` may still hold the value of a
    // handle already closed here.
    if (servicePath == NULL || !NT_SUCCESS(OpenRelative(NULL, servicePath, service))) return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Parameters\\Adapters");
    if (!NT_SUCCESS(OpenRelative(*service, &name, adapters))) {
        ZwClose(*service);
        return false;
    }
    return true;
}

// Creates the value or replaces the one there, which is how a start renumbers keys that already
// have an ordinal.
NTSTATUS WriteOrdinal(HANDLE key, ULONG ordinal)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"enum");
    return ZwSetValueKey(key, &name, 0, REG_DWORD, &ordinal, sizeof ordinal);
}

}  // namespace

// PASSIVE_LEVEL, at start.
void ProNumberAdapterKeys(PCUNICODE_STRING servicePath)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    nextOrdinal = 1;
    HANDLE service = NULL, adapters = NULL;
    if (!OpenAdaptersKey(servicePath, &service, &adapters)) return;
    ULONG buffer[kSubkeyInfoSize / sizeof(ULONG)];
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    for (ULONG index = 0; index < PRO_ORDINAL_LIMIT; ++index) {
        ULONG needed = 0;
        NTSTATUS status = ZwEnumerateKey(adapters, index, KeyBasicInformation, info, sizeof buffer, &needed);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        // The index still advances, so a subkey that cannot be read is skipped without being
        // retried forever.
        if (!NT_SUCCESS(status)) continue;
        UNICODE_STRING name;
        // The name in the record is counted in bytes and has no terminator, so the string is built
        // by hand. It points into `buffer` and holds only until the next enumeration call.
        name.Length = name.MaximumLength = static_cast<USHORT>(info->NameLength);
        name.Buffer = info->Name;
        HANDLE subkey = NULL;
        if (NT_SUCCESS(OpenRelative(adapters, &name, &subkey))) {
            WriteOrdinal(subkey, nextOrdinal);
            ZwClose(subkey);
            // Counts opened subkeys, not indexes: if the second of three cannot be opened, the
            // first gets 1, the third gets 2 and the counter is left at 3.
            ++nextOrdinal;
        }
    }
    ZwClose(adapters);
    ZwClose(service);
}

// PASSIVE_LEVEL.
ULONG ProAdapterOrdinalUnder(PCUNICODE_STRING servicePath, PCUNICODE_STRING lowerName)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    // A name of 16 bytes or less has nothing after the prefix; this also keeps the subtraction
    // below from wrapping. The prefix is counted, not compared.
    if (lowerName == NULL || lowerName->Length <= kDevicePrefixBytes) return PRO_NO_ORDINAL;
    HANDLE service = NULL, adapters = NULL;
    if (!OpenAdaptersKey(servicePath, &service, &adapters)) return PRO_NO_ORDINAL;

    ULONG ordinal = PRO_NO_ORDINAL;
    UNICODE_STRING adapterName;
    // For "\DEVICE\" plus a 38-character GUID, 92 bytes become 76 and the buffer moves on 8
    // characters. No text is copied, so lowerName must outlive the open.
    adapterName.Length = adapterName.MaximumLength = static_cast<USHORT>(lowerName->Length - kDevicePrefixBytes);
    adapterName.Buffer = lowerName->Buffer + kDevicePrefixBytes / sizeof(WCHAR);
    HANDLE adapter = NULL;
    if (NT_SUCCESS(OpenRelative(adapters, &adapterName, &adapter))) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"enum");
        // (16 + 4) / 4 + 1 gives 6 ULONGs, 24 bytes; a REG_DWORD answer needs 16, the 12-byte
        // header and its data.
        ULONG buffer[(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)) / sizeof(ULONG) + 1];
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        ULONG needed = 0;
        NTSTATUS status = ZwQueryValueKey(adapter, &name, KeyValuePartialInformation, info, sizeof buffer, &needed);
        // Only a missing value earns a new number. With any other failure, or a value of another
        // type or size, the stored data is left alone and the answer stays PRO_NO_ORDINAL.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            // The counter moves only after a successful write, so a failed one leaves the number
            // for the next adapter. After a start that numbered three subkeys, the first new one
            // gets 4.
            if (nextOrdinal < PRO_ORDINAL_LIMIT && NT_SUCCESS(WriteOrdinal(adapter, nextOrdinal))) {
                ordinal = nextOrdinal++;
            }
        } else if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
            RtlCopyMemory(&ordinal, info->Data, sizeof ordinal);
        }
        ZwClose(adapter);
    }
    ZwClose(adapters);
    ZwClose(service);
    return ordinal;
}

// PASSIVE_LEVEL.
ULONG ProAdapterOrdinal(PCUNICODE_STRING lowerName)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    // Without a context the path is null, which OpenAdaptersKey refuses, so the answer is
    // PRO_NO_ORDINAL.
    return ProAdapterOrdinalUnder(DrvContext != NULL ? DrvContext->registryPathCopy : NULL, lowerName);
}
