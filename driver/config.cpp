// Configuration parameters and the registry routines.
#include "config.h"

#include "context.h"
#include "drvtext.h"
#include "memory.h"

namespace {

// Wraps the kernel's registry calls for narrow-character paths and values, and uses them to load
// the driver's parameters and to adjust one flag in the network configuration. The wrappers return
// 0 for success and 1 for failure, and they convert names to UTF-16 and string data in both
// directions. DrvReadParameters opens its key through DrvRegOpenPath, which creates what is
// absent, then fills DrvContext from a table and writes defaults back. DrvApplyBindingLock reads a
// binary value, finds the driver's entry in it and stores the value again only if the flag
// changes. Everything here runs at PASSIVE_LEVEL, and DrvContext must exist before the parameters
// are read.
const char kMachinePrefix[] = "\\Registry\\Machine\\";
const ULONG kMaxAbsolutePath = 260;

// Opens `name` (a counted string) relative to `parent`, or absolute when
// `parent` is null.
NTSTATUS OpenKeyByName(HANDLE parent, PUNICODE_STRING name, PHANDLE key)
{
    OBJECT_ATTRIBUTES attributes;
    // Case is ignored, so "SYSTEM" and "System" in the paths below reach the same key. A kernel
    // handle belongs to no particular process, so it stays usable whichever process context the
    // thread runs in.
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, NULL);
    return ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
}

NTSTATUS CreateKeyByName(HANDLE parent, PUNICODE_STRING name, PHANDLE key)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, NULL);
    ULONG disposition = 0;
    // ZwCreateKey opens the key if it exists already, and the disposition that would tell the two
    // cases apart is dropped. It creates only the last component of a name, which is why
    // DrvRegCreateKey goes through a path piece by piece.
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
}

ULONG TextLength(PCSTR text)
{
    ULONG n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Queries and writes must agree on this set: these types are counted in characters and converted,
// all others are counted in bytes and copied unchanged.
bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

// PASSIVE_LEVEL.
ULONG DrvRegOpenKey(HANDLE root, PCSTR path, PHANDLE key)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    *key = NULL;
    char absolute[kMaxAbsolutePath + 1];
    PCSTR text = path;
    HANDLE parent = root;
    if (root == DRV_HKEY_LOCAL_MACHINE) {
        const ULONG prefix = sizeof(kMachinePrefix) - 1;
        const ULONG length = TextLength(path);
        // The prefix is 18 characters long, so a path under the machine root may have up to 242.
        // The array's one extra element holds the terminator, which the second copy below brings
        // along.
        if (prefix + length > kMaxAbsolutePath) return 1;
        RtlCopyMemory(absolute, kMachinePrefix, prefix);
        RtlCopyMemory(absolute + prefix, path, length + 1);
        text = absolute;
        // A full object path takes no parent handle.
        parent = NULL;
    }
    UNICODE_STRING name;
    if (DrvAnsiToUnicode(&name, text) != 0) return 1;
    NTSTATUS status = OpenKeyByName(parent, &name, key);
    DrvFreeUnicodeString(&name);
    return NT_SUCCESS(status) ? 0 : 1;
}

// PASSIVE_LEVEL.
ULONG DrvRegCreateKey(HANDLE root, PCSTR path, PHANDLE key)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    *key = NULL;
    HANDLE parent = root;
    // True while `parent` is a handle opened in this function. It keeps the caller's `root` from
    // being closed here.
    bool ownParent = false;
    if (root == DRV_HKEY_LOCAL_MACHINE) {
        UNICODE_STRING machine;
        RtlInitUnicodeString(&machine, u"\\Registry\\Machine");
        if (!NT_SUCCESS(OpenKeyByName(NULL, &machine, &parent))) return 1;
        ownParent = true;
    }
    // One component at a time, each created relative to the one before.
    char component[kMaxAbsolutePath + 1];
    ULONG at = 0;
    ULONG result = 0;
    for (;;) {
        ULONG length = 0;
        while (path[at + length] != 0 && path[at + length] != '\\') ++length;
        // Leading, doubled and trailing separators give a component of length 0 and are skipped.
        // For "A\\B" written with one separator, `at` goes 0, 1, 2, 3 and two keys are created, B
        // under A.
        if (length > 0) {
            if (length > kMaxAbsolutePath) {
                result = 1;
                break;
            }
            RtlCopyMemory(component, path + at, length);
            component[length] = 0;
            UNICODE_STRING name;
            if (DrvAnsiToUnicode(&name, component) != 0) {
                result = 1;
                break;
            }
            HANDLE child = NULL;
            NTSTATUS status = CreateKeyByName(parent, &name, &child);
            // Freed before the status is looked at, so the failure exit has no name left to
            // release.
            DrvFreeUnicodeString(&name);
            if (!NT_SUCCESS(status)) {
                result = 1;
                break;
            }
            // The child is open by now, so the previous handle is no longer needed. At most one
            // handle is owned between rounds, and a failure closes just that one; keys created up
            // to then remain in the registry.
            if (ownParent) ZwClose(parent);
            parent = child;
            ownParent = true;
        }
        at += length;
        if (path[at] == 0) break;
        ++at;  // the separator
    }
    if (result != 0 || !ownParent) {
        // Failure, or a path without any component: nothing to hand out.
        if (ownParent) ZwClose(parent);
        return 1;
    }
    *key = parent;
    return 0;
}

// PASSIVE_LEVEL.
ULONG DrvRegCloseKey(HANDLE key)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    return NT_SUCCESS(ZwClose(key)) ? 0 : 1;
}

// PASSIVE_LEVEL.
ULONG DrvRegOpenPath(HANDLE root, PCSTR path, PHANDLE key)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    *key = NULL;
    const ULONG length = TextLength(path);
    if (length > kMaxAbsolutePath) return 1;
    char prefix[kMaxAbsolutePath + 1];
    // Every prefix that ends before a separator, then the whole path.
    for (ULONG end = 0; end <= length; ++end) {
        if (path[end] != '\\' && path[end] != 0) continue;
        // A leading separator would give an empty prefix.
        if (end == 0) continue;
        RtlCopyMemory(prefix, path, end);
        prefix[end] = 0;
        HANDLE step = NULL;
        // Each prefix is resolved from `root` again, not from the step before. For
        // "SYSTEM\\Select" the rounds handle "SYSTEM" and then the whole path, creating a key only
        // where opening it failed.
        if (DrvRegOpenKey(root, prefix, &step) != 0 && DrvRegCreateKey(root, prefix, &step) != 0) return 1;
        if (DrvRegCloseKey(step) != 0) return 1;
    }
    return DrvRegOpenKey(root, path, key);
}

// PASSIVE_LEVEL.
ULONG DrvRegEnumKey(HANDLE key, ULONG index, PCHAR text, ULONG size)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    if (size == 0) return 1;
    // The key name arrives in UTF-16, so each character the caller has room for needs two bytes.
    const ULONG bufferSize = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + size * sizeof(WCHAR);
    PKEY_BASIC_INFORMATION info = static_cast<PKEY_BASIC_INFORMATION>(DrvAllocateMemory(bufferSize));
    if (info == NULL) return 1;
    ULONG needed = 0;
    ULONG result = 1;
    NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, info, bufferSize, &needed);
    if (NT_SUCCESS(status)) {
        const ULONG units = info->NameLength / sizeof(WCHAR);
        // NameLength is in bytes and the name comes without a terminator, so one place is kept for
        // it: with `size` 8, a name of 7 characters fits and one of 8 is refused. The end of the
        // enumeration and a real error both return 1.
        if (units + 1 <= size) {
            DrvNarrowUnits(text, info->Name, units, TRUE);
            result = 0;
        }
    }
    DrvFreeMemory(info);
    return result;
}

// PASSIVE_LEVEL.
ULONG DrvRegQueryValue(HANDLE key, PCSTR valueName, PULONG type, PVOID data, PULONG size)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    UNICODE_STRING name;
    if (DrvAnsiToUnicode(&name, valueName) != 0) return 1;
    // Room for the fixed header, the name and twice the caller's size (a
    // string of n characters arrives as 2n bytes).
    const ULONG bufferSize = 24 + name.Length + sizeof(WCHAR) + 2 * *size;
    PKEY_VALUE_FULL_INFORMATION info = static_cast<PKEY_VALUE_FULL_INFORMATION>(DrvAllocateMemory(bufferSize));
    if (info == NULL) {
        DrvFreeUnicodeString(&name);
        return 1;
    }
    ULONG needed = 0;
    ULONG result = 1;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, bufferSize, &needed);
    if (NT_SUCCESS(status)) {
        const PUCHAR stored = reinterpret_cast<PUCHAR>(info) + info->DataOffset;
        *type = info->Type;
        if (IsStringType(info->Type)) {
            const ULONG units = info->DataLength / sizeof(WCHAR);
            // `*size` goes in as room and comes out as the value's length, in characters for
            // string types. When the room is too small, `data` is left untouched and the result is
            // 1. No terminator is added, so the text has one only if the stored value does.
            if (units <= *size) {
                if (units != 0) DrvNarrowUnits(static_cast<PCHAR>(data), reinterpret_cast<const WCHAR*>(stored), units, FALSE);
                result = 0;
            }
            *size = units;
        } else {
            if (info->DataLength <= *size) {
                if (info->DataLength != 0) RtlCopyMemory(data, stored, info->DataLength);
                result = 0;
            }
            *size = info->DataLength;
        }
    } else if (status == STATUS_BUFFER_OVERFLOW) {
        // The fixed part arrived: tell the caller what the value needs.
        *type = info->Type;
        *size = IsStringType(info->Type) ? info->DataLength / sizeof(WCHAR) : info->DataLength;
    }
    DrvFreeMemory(info);
    DrvFreeUnicodeString(&name);
    return result;
}

// PASSIVE_LEVEL.
ULONG DrvRegSetValue(HANDLE key, PCSTR valueName, ULONG type, const void* data, ULONG length)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    UNICODE_STRING name;
    if (DrvAnsiToUnicode(&name, valueName) != 0) return 1;
    ULONG result = 1;
    if (IsStringType(type)) {
        // At this limit of 1073741823 characters the allocation is 2147483648 bytes, which still
        // fits in 32 bits.
        if (length <= 0x7FFFFFFFUL / sizeof(WCHAR)) {
            PWCHAR wide = static_cast<PWCHAR>(DrvAllocateMemoryNoZero(length * sizeof(WCHAR) + sizeof(WCHAR)));
            if (wide != NULL) {
                const UCHAR* text = static_cast<const UCHAR*>(data);
                // Reading through UCHAR widens 0xE9 to 0x00E9; a signed char would give 0xFFE9.
                for (ULONG i = 0; i < length; ++i) wide[i] = text[i];
                // Exactly `length` characters are stored. A caller who wants the terminator in the
                // registry has to count it, because the extra unit allocated above is not passed
                // on.
                NTSTATUS status = ZwSetValueKey(key, &name, 0, type, wide, length * sizeof(WCHAR));
                result = NT_SUCCESS(status) ? 0 : 1;
                DrvFreeMemory(wide);
            }
        }
    } else {
        NTSTATUS status = ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), length);
        result = NT_SUCCESS(status) ? 0 : 1;
    }
    DrvFreeUnicodeString(&name);
    return result;
}

namespace {

// One row per setting. The pointer to member lets a single loop fill different fields of the
// DriverContext, so a new ULONG setting needs only a row here and its field.
struct Parameter {
    PCSTR name;       // registry value; null for a parameter without one
    ULONG defaultValue;
    ULONG DriverContext::*field;
};

// In the order they are read.
const Parameter kParameters[] = {
    {"PacketPoolSize", 768, &DriverContext::packetPoolSize},
    {"FragmentPoolSize", 1536, &DriverContext::fragmentPoolSize},
    {"MaximumPlugins", 24, &DriverContext::maximumPlugins},
    {"FilterAttachLimit", 20000, &DriverContext::filterAttachLimit},
    {"MtuAdjustment", 0, &DriverContext::mtuAdjustment},
    {"VerifyBindings", 1, &DriverContext::verifyBindings},
    {NULL, 1, &DriverContext::receivePacketEnabled},
    {"LockBinding", 0, &DriverContext::lockBinding},
    {"MtuAdjustmentWan", 0, &DriverContext::mtuAdjustmentWan},
    {"ForcePluginDetach", 0, &DriverContext::forcePluginDetach},
    {"DisableTaskOffload", 0, &DriverContext::disableTaskOffload},
    {"IndicatePacket", 0, &DriverContext::indicatePacket},
    {"SchedulePacketReEnter", 1, &DriverContext::schedulePacketReEnter},
};

}  // namespace

// PASSIVE_LEVEL, during start.
StatusCode DrvReadParameters(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    HANDLE key = NULL;
    if (DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters", &key) != 0) {
        // Returned before any field has been assigned, so the defaults are not in place either.
        return StatusInvalidParameter;
    }
    for (const Parameter& p : kParameters) {
        ULONG& field = DrvContext->*p.field;
        field = p.defaultValue;
        // A nameless row keeps its default and is neither read from nor written to the registry.
        if (p.name == NULL) continue;
        ULONG type = 0;
        // Starts at zero because a value may be shorter than 4 bytes: a single stored byte 0x05
        // then reads as 5 on a little-endian machine.
        ULONG stored = 0;
        ULONG size = sizeof stored;
        if (DrvRegQueryValue(key, p.name, &type, &stored, &size) == 0) {
            // Taken as stored, whatever its type, when it fits in 4 bytes.
            field = stored;
        } else {
            // Reached after any failed query, not just for an absent value, so one longer than 4
            // bytes is replaced by the default too. The result is ignored because the field
            // already holds the default.
            DrvRegSetValue(key, p.name, REG_DWORD, &field, sizeof field);
        }
    }
    DrvRegCloseKey(key);
    return StatusSuccess;
}

namespace {

// The network configuration: a count at byte 4, entries from byte 8, each a
// 24-byte header whose last word holds the component's characteristics, the
// zero-terminated UTF-16 component id, then 4 bytes before the next entry.
const ULONG kCountOffset = 4;
const ULONG kFirstEntry = 8;
const ULONG kEntryHeader = 24;
const ULONG kFlagsOffset = 20;
const ULONG kEntryTrailer = 4;

// The flags word of the driver's component inside `config` (`size` bytes),
// or null. Reads nothing outside the value.
PUCHAR FindComponentFlags(PUCHAR config, ULONG size)
{
    static const WCHAR id[] = DRV_NETWORK_COMPONENT_ID;
    const ULONG idUnits = sizeof id / sizeof id[0];  // with the terminator
    if (size < kFirstEntry) return NULL;
    ULONG count = 0;
    RtlCopyMemory(&count, config + kCountOffset, sizeof count);
    ULONG entry = kFirstEntry;
    for (ULONG n = 0; n < count; ++n) {
        // `count` comes from the stored data, so the walk is bounded by `size` as well.
        if (entry + kEntryHeader > size) return NULL;
        // Scan the id for its terminator without passing the end.
        ULONG units = 0;
        bool terminated = false;
        for (ULONG at = entry + kEntryHeader; at + sizeof(WCHAR) <= size; at += sizeof(WCHAR)) {
            ++units;
            WCHAR unit;
            RtlCopyMemory(&unit, config + at, sizeof unit);
            if (unit == 0) {
                terminated = true;
                break;
            }
        }
        if (!terminated) return NULL;
        // The length test comes first: it keeps the comparison inside the bytes just scanned and
        // rules out ids that merely begin alike. The match is exact, including case.
        if (units == idUnits && RtlEqualMemory(config + entry + kEntryHeader, id, sizeof id)) {
            return config + entry + kFlagsOffset;
        }
        // An entry at 8 whose id takes 3 units with its terminator has its flags at 28 and its id
        // at 32, and is followed by 8 + 24 + 6 + 4 = 42.
        const ULONG next = entry + kEntryHeader + units * sizeof(WCHAR) + kEntryTrailer;
        if (next + 8 > size) return NULL;
        entry = next;
    }
    return NULL;
}

}  // namespace

// PASSIVE_LEVEL, during start.
void DrvApplyBindingLock(ULONG lockBinding)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    HANDLE key = NULL;
    if (DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Network", &key) != 0) return;
    ULONG type = 0;
    ULONG size = 0;
    // Asks for the length only. The null buffer is not written to, since nothing but an empty
    // value fits in a size of 0. The return value says little here: a value with data gives 1 but
    // still sets `size`, and an absent one leaves it 0.
    DrvRegQueryValue(key, "config", &type, NULL, &size);
    if (size == 0) {
        DrvRegCloseKey(key);
        return;
    }
    PUCHAR config = static_cast<PUCHAR>(DrvAllocateMemoryNoZero(size));
    if (config != NULL) {
        ULONG got = size;
        // The value may have changed since its length was read. If it grew, this query fails and
        // nothing is written; if it shrank, `got` holds the new length and is used from here on.
        if (DrvRegQueryValue(key, "config", &type, config, &got) == 0 && type == REG_BINARY) {
            PUCHAR flagsAt = FindComponentFlags(config, got);
            if (flagsAt != NULL) {
                ULONG flags;
                // Copied bytewise because ids vary in length, so the flags word need not be
                // aligned: for an entry at 42 it sits at 62.
                RtlCopyMemory(&flags, flagsAt, sizeof flags);
                // Only this one bit is set or cleared. When it already has the wanted state, the
                // registry is not written at all.
                const ULONG wanted = lockBinding != 0 ? (flags | NCF_FIXED_BINDING) : (flags & ~NCF_FIXED_BINDING);
                if (wanted != flags) {
                    RtlCopyMemory(flagsAt, &wanted, sizeof wanted);
                    // The registry replaces a value as a whole, so all `got` bytes go back with
                    // the one word changed.
                    DrvRegSetValue(key, "config", REG_BINARY, config, got);
                }
            }
        }
        DrvFreeMemory(config);
    }
    DrvRegCloseKey(key);
}
