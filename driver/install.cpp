// Installation cleanup and registry repair.
#include "install.h"

#include "memory.h"

namespace {

const WCHAR kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VOK";
const WCHAR kServiceKeyForRemoval[] = u"\\Registry\\MACHINE\\System\\CurrentControlSet\\Services\\VOK";
const WCHAR kPublicParameters[] = u"\\Registry\\Machine\\Software\\Orvindale\\VOK\\Parameters";
const WCHAR kPublicParametersForRemoval[] = u"\\Registry\\MACHINE\\Software\\Orvindale\\VOK\\Parameters";
const WCHAR kPublicOrder[] = u"\\Registry\\Machine\\Software\\Orvindale\\VOK\\Parameters\\Order";
const WCHAR kPublicOrderForRemoval[] = u"\\Registry\\MACHINE\\Software\\Orvindale\\VOK\\Parameters\\Order";

const WCHAR kTypeLibPathKey[] =
    u"\\Registry\\Machine\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\0\\win32";
const WCHAR kHelpDirectoryKey[] =
    u"\\Registry\\Machine\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\HELPDIR";
const WCHAR kInprocServerKey[] =
    u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{c47e21b9-83d5-4f0a-b6e2-19d8a5f03c72}\\InprocServer32";
const WCHAR kNotifyObjectPath[] = u"%Systemroot%\\system32\\vokinobj.dll";
const WCHAR kNotifyObjectDirectory[] = u"%Systemroot%\\system32";

const ULONG kLinkBufferSize = 520;
const ULONG kCopyBufferSize = 568;
// Deeper trees are not copied: a link inside the tree pointing back up would
// otherwise recurse without end.
const ULONG kMaxCopyDepth = 32;

NTSTATUS OpenKey(HANDLE parent, PCUNICODE_STRING name, ULONG attributes, ACCESS_MASK access, PHANDLE key)
{
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(name),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | attributes, parent, NULL);
    return ZwOpenKey(key, access, &oa);
}

NTSTATUS OpenKeyPath(PCWSTR path, ACCESS_MASK access, PHANDLE key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    return OpenKey(NULL, &name, 0, access, key);
}

// Removes the link key at `path` when it is one.
void DeleteLinkKey(PCWSTR path)
{
    HANDLE key = NULL;
    if (NT_SUCCESS(DrvOpenLinkKey(path, &key, NULL, 0))) {
        ZwDeleteKey(key);
        ZwClose(key);
    }
}

bool IsAdapters(const WCHAR* name, ULONG bytes)
{
    static const WCHAR adapters[] = u"ADAPTERS";
    if (bytes != sizeof adapters - sizeof(WCHAR)) return false;
    for (ULONG i = 0; i < bytes / sizeof(WCHAR); ++i) {
        WCHAR c = name[i];
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
        if (c != adapters[i]) return false;
    }
    return true;
}

// Enumerates entry `index` into `*buffer` (of `*size` bytes), growing the
// buffer when an entry does not fit, so that no value or subkey is lost.
// `enumerate` is ZwEnumerateValueKey or ZwEnumerateKey.
template <typename Enumerate, typename Class>
NTSTATUS EnumerateGrowing(Enumerate enumerate, HANDLE key, ULONG index, Class infoClass, PVOID* buffer,
                          PULONG size)
{
    ULONG needed = 0;
    NTSTATUS status = enumerate(key, index, infoClass, *buffer, *size, &needed);
    if ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) && needed > *size) {
        PVOID larger = DrvAllocateMemory(needed);
        if (larger == NULL) return status;
        DrvFreeMemory(*buffer);
        *buffer = larger;
        *size = needed;
        status = enumerate(key, index, infoClass, *buffer, *size, &needed);
    }
    return status;
}

NTSTATUS CopyKeyTree(HANDLE sourceParent, PCUNICODE_STRING sourceName, HANDLE destinationParent,
                     PCUNICODE_STRING destinationName, ULONG depth)
{
    if (depth > kMaxCopyDepth) return STATUS_UNSUCCESSFUL;
    HANDLE source = NULL;
    NTSTATUS status = OpenKey(sourceParent, sourceName, 0, KEY_ALL_ACCESS, &source);
    if (!NT_SUCCESS(status)) return status;

    HANDLE destination = NULL;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(destinationName),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, destinationParent, NULL);
    ULONG disposition = 0;
    status = ZwCreateKey(&destination, KEY_ALL_ACCESS, &oa, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) {
        ZwClose(source);
        return status;
    }

    ULONG size = kCopyBufferSize;
    PVOID buffer = DrvAllocateMemory(size);
    if (buffer == NULL) {
        ZwClose(destination);
        ZwClose(source);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (ULONG index = 0;; ++index) {
        if (!NT_SUCCESS(EnumerateGrowing(ZwEnumerateValueKey, source, index, KeyValueFullInformation, &buffer, &size)))
            break;
        auto* value = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        UNICODE_STRING name;
        name.Length = name.MaximumLength = static_cast<USHORT>(value->NameLength);
        name.Buffer = value->Name;
        ZwSetValueKey(destination, &name, 0, value->Type, static_cast<PUCHAR>(buffer) + value->DataOffset,
                      value->DataLength);
    }

    for (ULONG index = 0;; ++index) {
        if (!NT_SUCCESS(EnumerateGrowing(ZwEnumerateKey, source, index, KeyBasicInformation, &buffer, &size)))
            break;
        auto* subkey = static_cast<PKEY_BASIC_INFORMATION>(buffer);
        if (IsAdapters(subkey->Name, subkey->NameLength)) continue;
        // The name must outlive the buffer, which the recursion may reuse.
        UNICODE_STRING name;
        name.Length = name.MaximumLength = static_cast<USHORT>(subkey->NameLength);
        name.Buffer = static_cast<PWSTR>(DrvAllocateMemory(subkey->NameLength + sizeof(WCHAR)));
        if (name.Buffer == NULL) break;
        RtlCopyMemory(name.Buffer, subkey->Name, subkey->NameLength);
        CopyKeyTree(source, &name, destination, &name, depth + 1);
        DrvFreeMemory(name.Buffer);
    }

    DrvFreeMemory(buffer);
    ZwClose(destination);
    ZwClose(source);
    return STATUS_SUCCESS;
}

}  // namespace

// PASSIVE_LEVEL.
NTSTATUS DrvOpenLinkKey(PCWSTR path, PHANDLE key, PKEY_VALUE_FULL_INFORMATION buffer, ULONG bufferSize)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    NTSTATUS status = OpenKey(NULL, &name, OBJ_OPENLINK, KEY_ALL_ACCESS, key);
    if (!NT_SUCCESS(status)) return status;

    PKEY_VALUE_FULL_INFORMATION info = buffer;
    if (info == NULL) {
        bufferSize = kLinkBufferSize;
        info = static_cast<PKEY_VALUE_FULL_INFORMATION>(DrvAllocateMemory(bufferSize));
        if (info == NULL) {
            ZwClose(*key);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"SymbolicLinkValue");
    ULONG needed = 0;
    status = ZwQueryValueKey(*key, &valueName, KeyValueFullInformation, info, bufferSize, &needed);
    if (NT_SUCCESS(status) && info->Type != REG_LINK) status = STATUS_UNSUCCESSFUL;
    if (info != buffer) DrvFreeMemory(info);
    if (!NT_SUCCESS(status)) {
        ZwClose(*key);
        *key = NULL;
    }
    return status;
}

// PASSIVE_LEVEL.
ULONG DrvClearUninstallState(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    HANDLE service = NULL;
    if (NT_SUCCESS(OpenKeyPath(kServiceKey, KEY_READ | KEY_WRITE, &service))) {
        RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(service), u"DeleteFlag");
        ZwClose(service);
    }
    DeleteLinkKey(kPublicOrder);
    DeleteLinkKey(kPublicParameters);
    return 0;
}

// PASSIVE_LEVEL.
void DrvRepairNotifyObjectRegistration(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    struct Repair {
        PCWSTR key;
        const WCHAR* text;
        ULONG bytes;  // with the terminator
    };
    static const Repair repairs[] = {
        {kTypeLibPathKey, kNotifyObjectPath, sizeof kNotifyObjectPath},
        {kHelpDirectoryKey, kNotifyObjectDirectory, sizeof kNotifyObjectDirectory},
        {kInprocServerKey, kNotifyObjectPath, sizeof kNotifyObjectPath},
    };
    for (const Repair& r : repairs) {
        HANDLE key = NULL;
        if (!NT_SUCCESS(OpenKeyPath(r.key, KEY_ALL_ACCESS, &key))) continue;
        UNICODE_STRING defaultValue = {0, 0, NULL};
        ZwSetValueKey(key, &defaultValue, 0, REG_EXPAND_SZ, const_cast<WCHAR*>(r.text), r.bytes);
        ZwClose(key);
    }
}

// PASSIVE_LEVEL.
void DrvPrepareUninstall(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DeleteLinkKey(kPublicOrderForRemoval);

    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(DrvAllocateMemory(kLinkBufferSize));
    if (info == NULL) return;
    HANDLE link = NULL;
    if (!NT_SUCCESS(DrvOpenLinkKey(kPublicParametersForRemoval, &link, info, kLinkBufferSize))) {
        DrvFreeMemory(info);
        return;
    }
    NTSTATUS status = ZwDeleteKey(link);
    ZwClose(link);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING target;
        target.Length = target.MaximumLength = static_cast<USHORT>(info->DataLength);
        target.Buffer = reinterpret_cast<PWSTR>(reinterpret_cast<PUCHAR>(info) + info->DataOffset);
        UNICODE_STRING publicParameters;
        RtlInitUnicodeString(&publicParameters, kPublicParametersForRemoval);
        if (NT_SUCCESS(DrvCopyKeyTree(NULL, &target, NULL, &publicParameters))) {
            HANDLE service = NULL;
            if (NT_SUCCESS(OpenKeyPath(kServiceKeyForRemoval, KEY_ALL_ACCESS, &service))) {
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, u"DeleteFlag");
                ULONG one = 1;
                ZwSetValueKey(service, &name, 0, REG_DWORD, &one, sizeof one);
                ZwClose(service);
            }
        }
    }
    DrvFreeMemory(info);
}

// PASSIVE_LEVEL.
NTSTATUS DrvCopyKeyTree(HANDLE sourceParent, PCUNICODE_STRING sourceName, HANDLE destinationParent,
                        PCUNICODE_STRING destinationName)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    return CopyKeyTree(sourceParent, sourceName, destinationParent, destinationName, 0);
}
