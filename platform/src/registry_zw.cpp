// The kernel's registry routines: ZwOpenKey, ZwCreateKey, the value and
// enumeration routines with their information classes, ZwDeleteKey, and the
// Rtl registry helpers. All run at PASSIVE_LEVEL.
//
// Information structures are built whole in a scratch image and then copied
// into the caller's buffer as far as it reaches: a buffer smaller than the
// structure's fixed part gets nothing and STATUS_BUFFER_TOO_SMALL; a larger
// one that still cannot take everything gets what fits and
// STATUS_BUFFER_OVERFLOW. ResultLength is always the size that would fit all.
#include "handles.h"
#include "internal.h"
#include "registry_hive.h"

#include <platform/registry.h>
#include <platform/verifier.h>

#include <cstring>

using platform::detail::referenceHandle;
using namespace platform::registry::detail;

namespace {

// The access a requested mask grants, with generic rights mapped to key rights.
ACCESS_MASK mapAccess(ACCESS_MASK desired)
{
    // MAXIMUM_ALLOWED overrides the other bits and gives full key access, as keys here carry no
    // security of their own to consult.
    if (desired & MAXIMUM_ALLOWED) return KEY_ALL_ACCESS;
    // Generic bits are taken out and replaced by key rights, because the routines below ask for
    // specific rights such as KEY_SET_VALUE. GENERIC_READ | DELETE, for example, becomes KEY_READ
    // | DELETE.
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
    if (desired & GENERIC_ALL) granted |= KEY_ALL_ACCESS;
    return granted;
}

// A counted string as a view; FALSE when it is malformed.
bool viewOf(const UNICODE_STRING* s, NameView* out)
{
    // A null string and a zero length both mean the empty name. This is tested before the buffer,
    // so an empty string may have a null Buffer.
    if (!s || s->Length == 0) {
        *out = {};
        return true;
    }
    // Length counts bytes, so an odd one would split a UTF-16 unit. The resulting view borrows the
    // caller's buffer and is valid only as long as that buffer is.
    if (!s->Buffer || s->Length % 2 != 0 || s->Length > s->MaximumLength) return false;
    *out = NameView(s->Buffer, s->Length / 2);
    return true;
}

// Looks the handle up and checks its access before the hive lock is taken. The shared pointer
// keeps the Key object alive but not in the tree: it may have been deleted since the handle was
// opened, so callers must test `deleted` once they hold the lock.
NTSTATUS keyOfHandle(HANDLE handle, ACCESS_MASK required, std::shared_ptr<Key>* out)
{
    std::shared_ptr<KeyObject> object;
    NTSTATUS status = referenceHandle<KeyObject>(handle, required, &object);
    if (!NT_SUCCESS(status)) return status;
    *out = object->key;
    return STATUS_SUCCESS;
}

// Information image under construction.
class Image {
public:
    // The fixed part starts zeroed, so fields that no one fills in, such as TitleIndex, read as 0
    // and no stray memory reaches the caller.
    explicit Image(std::size_t fixed) : bytes_(fixed, 0) {}
    // `offset` must lie inside the bytes already present; the put methods overwrite and never grow
    // the image. They may therefore run before or after the appends.
    void putUlong(std::size_t offset, ULONG v) { std::memcpy(&bytes_[offset], &v, 4); }
    void putLonglong(std::size_t offset, LONGLONG v) { std::memcpy(&bytes_[offset], &v, 8); }
    void append(const void* data, std::size_t n)
    {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    void appendName(NameView name) { append(name.data(), name.size() * 2); }
    // Rounds the size up to a multiple of `a` with zero bytes: 26 aligned to 4 becomes 28, while
    // 28 stays 28.
    void alignTo(std::size_t a) { bytes_.resize((bytes_.size() + a - 1) / a * a, 0); }
    std::size_t size() const { return bytes_.size(); }

    // Copies the image out and picks the status. A REG_DWORD as partial information has a fixed
    // part of 12 bytes and a total of 16: a length of 8 copies nothing and is too small, 14 copies
    // 14 bytes and overflows, 16 succeeds. ResultLength is 16 each time.
    NTSTATUS deliver(std::size_t fixed, PVOID buffer, ULONG length, PULONG resultLength) const
    {
        *resultLength = ULONG(bytes_.size());
        // This return also covers a null buffer with length 0, which checkOutput lets through, so
        // the copy below is not reached with a null pointer.
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        std::size_t n = length < bytes_.size() ? length : bytes_.size();
        std::memcpy(buffer, bytes_.data(), n);
        return length < bytes_.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A caller's output buffer: ResultLength is required, and a buffer of
// non-zero length must be present.
bool checkOutput(const char* routine, PVOID buffer, ULONG length, PULONG resultLength)
{
    if (!resultLength) {
        platform::verifier::report(routine, "ResultLength is NULL");
        return false;
    }
    // A null buffer of length 0 is allowed: callers use it to ask for the needed size, which comes
    // back in ResultLength along with STATUS_BUFFER_TOO_SMALL.
    if (!buffer && length != 0) {
        platform::verifier::report(routine, "information buffer is NULL with a non-zero length");
        return false;
    }
    return true;
}

// Stored as ClassOffset when a key has no class, where an ordinary offset would point at text that
// is not there.
constexpr ULONG kNoClass = 0xFFFFFFFF;

// Builds key information of `cls`; the image and its fixed size. Caller
// holds the hive lock.
NTSTATUS keyInformation(const Key& key, KEY_INFORMATION_CLASS cls, bool forEnumeration,
                        std::optional<Image>* image, std::size_t* fixed)
{
    // Each case sets *fixed to the offset of the structure's variable tail, which deliver() later
    // uses as the smallest acceptable buffer. On failure *image stays empty, so callers must check
    // the status before using it.
    switch (cls) {
    case KeyBasicInformation: {
        *fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        Image im(*fixed);
        im.putLonglong(FIELD_OFFSET(KEY_BASIC_INFORMATION, LastWriteTime), key.lastWriteTime);
        im.putUlong(FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength), ULONG(key.name.size() * 2));
        im.appendName(key.name);
        image->emplace(im);
        return STATUS_SUCCESS;
    }
    case KeyNodeInformation: {
        *fixed = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
        Image im(*fixed);
        im.putLonglong(FIELD_OFFSET(KEY_NODE_INFORMATION, LastWriteTime), key.lastWriteTime);
        // The class text follows the name directly, so its offset is the fixed part plus the
        // name's bytes. With a fixed part of 24, the name "Disk" puts the class at 32. The two
        // appends below must keep this order.
        ULONG classOffset = key.className.empty() ? kNoClass : ULONG(*fixed + key.name.size() * 2);
        im.putUlong(FIELD_OFFSET(KEY_NODE_INFORMATION, ClassOffset), classOffset);
        im.putUlong(FIELD_OFFSET(KEY_NODE_INFORMATION, ClassLength), ULONG(key.className.size() * 2));
        im.putUlong(FIELD_OFFSET(KEY_NODE_INFORMATION, NameLength), ULONG(key.name.size() * 2));
        im.appendName(key.name);
        im.appendName(key.className);
        image->emplace(im);
        return STATUS_SUCCESS;
    }
    case KeyFullInformation: {
        *fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
        Image im(*fixed);
        ULONG maxName = 0, maxClass = 0, maxValueName = 0, maxValueData = 0;
        // The maxima are computed by a walk over all subkeys and values on each call. They are
        // byte counts without a terminator: subkeys "A" and "Driver" give a MaxNameLen of 12. With
        // no subkeys or no values they stay 0.
        for (const auto& [upper, child] : key.subkeys) {
            maxName = std::max(maxName, ULONG(child->name.size() * 2));
            maxClass = std::max(maxClass, ULONG(child->className.size() * 2));
        }
        for (const ValueEntry& v : key.values) {
            maxValueName = std::max(maxValueName, ULONG(v.name.size() * 2));
            maxValueData = std::max(maxValueData, ULONG(v.data.size()));
        }
        im.putLonglong(FIELD_OFFSET(KEY_FULL_INFORMATION, LastWriteTime), key.lastWriteTime);
        // Only the key's own class is appended in this layout, so it starts right at the end of
        // the fixed part.
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, ClassOffset),
                    key.className.empty() ? kNoClass : ULONG(*fixed));
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, ClassLength), ULONG(key.className.size() * 2));
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, SubKeys), ULONG(key.subkeys.size()));
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxNameLen), maxName);
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxClassLen), maxClass);
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, Values), ULONG(key.values.size()));
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueNameLen), maxValueName);
        im.putUlong(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueDataLen), maxValueData);
        im.appendName(key.className);
        image->emplace(im);
        return STATUS_SUCCESS;
    }
    case KeyNameInformation: {
        // The full path can be asked for through ZwQueryKey only; ZwEnumerateKey passes true here
        // and gets this refusal.
        if (forEnumeration) return STATUS_INVALID_PARAMETER;
        *fixed = FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
        // fullPath needs a live key, because a deleted one has lost its parent link. ZwQueryKey
        // tests `deleted` under the same lock before coming here.
        Name path = fullPath(key);
        Image im(*fixed);
        im.putUlong(FIELD_OFFSET(KEY_NAME_INFORMATION, NameLength), ULONG(path.size() * 2));
        im.appendName(path);
        image->emplace(im);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The value counterpart of keyInformation, with the same contract: the caller holds the hive lock,
// and *image is filled only on success.
NTSTATUS valueInformation(const ValueEntry& v, KEY_VALUE_INFORMATION_CLASS cls,
                          std::optional<Image>* image, std::size_t* fixed)
{
    switch (cls) {
    case KeyValueBasicInformation: {
        *fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        Image im(*fixed);
        im.putUlong(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type), v.type);
        im.putUlong(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength), ULONG(v.name.size() * 2));
        im.appendName(v.name);
        image->emplace(im);
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation: {
        *fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        Image im(*fixed);
        im.appendName(v.name);
        // Data must start on a ULONG boundary, so the name is padded first. With the fixed part of
        // 20 bytes, the name "abc" ends at 26 and the data starts at 28. NameLength still reports
        // 6, without the padding.
        im.alignTo(sizeof(ULONG));
        im.putUlong(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Type), v.type);
        // The current size is the data's offset only at this point, after the padding and before
        // the data is appended.
        im.putUlong(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), ULONG(im.size()));
        im.putUlong(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength), ULONG(v.data.size()));
        im.putUlong(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength), ULONG(v.name.size() * 2));
        im.append(v.data.data(), v.data.size());
        image->emplace(im);
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation: {
        *fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        // Partial information leaves the name out, and the data follows the fixed part directly
        // with no padding.
        Image im(*fixed);
        im.putUlong(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
        im.putUlong(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength), ULONG(v.data.size()));
        im.append(v.data.data(), v.data.size());
        image->emplace(im);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Shared body of ZwOpenKey and ZwCreateKey.
NTSTATUS openOrCreate(const char* routine, PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                      POBJECT_ATTRIBUTES attributes, const OpenOptions& base, PULONG disposition)
{
    // The checks run before anything is opened, so a malformed call neither creates a key nor
    // writes to *keyHandle.
    if (!keyHandle || !attributes || attributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
        platform::verifier::report(routine, "KeyHandle or ObjectAttributes missing or malformed");
        return STATUS_INVALID_PARAMETER;
    }
    NameView path;
    if (!viewOf(attributes->ObjectName, &path)) return STATUS_OBJECT_NAME_INVALID;
    std::shared_ptr<Key> start;
    if (attributes->RootDirectory) {
        // The root handle is looked up without requiring any right. With no root directory `start`
        // stays null, which makes openPath treat the path as absolute.
        NTSTATUS status = keyOfHandle(attributes->RootDirectory, 0, &start);
        if (!NT_SUCCESS(status)) return status;
    }
    // The options are copied because the object attributes can also ask for the link itself.
    // Either that flag or the caller's own option is enough.
    OpenOptions options = base;
    if (attributes->Attributes & OBJ_OPENLINK) options.openLink = true;

    OpenResult r;
    {
        Hive& h = hive();
        // The lock covers the path walk and any creation in it, so two callers creating the same
        // key cannot both add it. It is released before the handle is inserted; if the key is
        // deleted in between, later calls through the handle see the deleted mark.
        std::lock_guard guard(h.lock);
        r = openPath(h.root, start, path, options);
    }
    // On failure neither *keyHandle nor *disposition is written.
    if (!NT_SUCCESS(r.status)) return r.status;
    *keyHandle = platform::detail::insertHandle(std::make_shared<KeyObject>(r.key), mapAccess(desiredAccess));
    if (disposition) *disposition = r.disposition;
    return STATUS_SUCCESS;
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes)
{
    platform::detail::requirePassive("ZwOpenKey");
    // Default options mean that a missing key is an error, not created, and that links are
    // followed unless the attributes carry OBJ_OPENLINK.
    return openOrCreate("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, OpenOptions{}, nullptr);
}

NTKERNELAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                       PUNICODE_STRING Class, ULONG CreateOptions,
                                       PULONG Disposition)
{
    (void)TitleIndex;
    platform::detail::requirePassive("ZwCreateKey");
    OpenOptions options;
    // Only the last component may be created; a missing key higher up still fails the call, since
    // createAll stays off.
    options.create = true;
    options.isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    options.createLink = (CreateOptions & REG_OPTION_CREATE_LINK) != 0;
    options.openLink = (CreateOptions & REG_OPTION_OPEN_LINK) != 0;
    NameView cls;
    // An absent Class is accepted and gives an empty class name. The text is copied into the
    // options, so it no longer depends on the caller's buffer.
    if (!viewOf(Class, &cls)) return STATUS_INVALID_PARAMETER;
    options.className = Name(cls);
    return openOrCreate("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, options, Disposition);
}

NTKERNELAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length,
                                           PULONG ResultLength)
{
    platform::detail::requirePassive("ZwQueryValueKey");
    if (!checkOutput("ZwQueryValueKey", KeyValueInformation, Length, ResultLength))
        return STATUS_INVALID_PARAMETER;
    NameView name;
    if (!viewOf(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> key;
    // Failures from here up to the delivery leave *ResultLength untouched, so callers may rely on
    // it only after success or one of the two buffer statuses.
    NTSTATUS status = keyOfHandle(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    std::optional<Image> image;
    std::size_t fixed = 0;
    {
        Hive& h = hive();
        std::lock_guard guard(h.lock);
        // This must be tested under the lock, as another thread may delete the key after the
        // handle lookup.
        if (key->deleted) return STATUS_KEY_DELETED;
        const ValueEntry* v = key->findValue(name);
        // The name is looked up before the information class is judged, so a missing value is
        // reported as not found even when the class is invalid.
        if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
        status = valueInformation(*v, KeyValueInformationClass, &image, &fixed);
        if (!NT_SUCCESS(status)) return status;
    }
    // The image owns copies of everything it needs, so the caller's buffer is written after the
    // lock is released. The result is a consistent snapshot even if the value changes meanwhile.
    return image->deliver(fixed, KeyValueInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                         ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize)
{
    (void)TitleIndex;
    platform::detail::requirePassive("ZwSetValueKey");
    NameView name;
    if (!viewOf(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    // Null Data with a size of 0 is accepted and stores a value with no data.
    if (!Data && DataSize != 0) {
        platform::verifier::report("ZwSetValueKey", "Data is NULL with a non-zero DataSize");
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Key> key;
    NTSTATUS status = keyOfHandle(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    // The deleted test comes first because deleted keys have a null parent too; in the other order
    // they would be reported as access denied.
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!key->parent) return STATUS_ACCESS_DENIED;  // \REGISTRY itself holds no values
    setValue(*key, name, Type, static_cast<const std::uint8_t*>(Data), DataSize);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    platform::detail::requirePassive("ZwDeleteValueKey");
    NameView name;
    if (!viewOf(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> key;
    NTSTATUS status = keyOfHandle(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    if (key->deleted) return STATUS_KEY_DELETED;
    // Deleting a name that does not exist is an error, not a silent success.
    return deleteValue(*key, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTKERNELAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                          KEY_INFORMATION_CLASS KeyInformationClass,
                                          PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    platform::detail::requirePassive("ZwEnumerateKey");
    if (!checkOutput("ZwEnumerateKey", KeyInformation, Length, ResultLength))
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> key;
    NTSTATUS status = keyOfHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(status)) return status;
    std::optional<Image> image;
    std::size_t fixed = 0;
    {
        Hive& h = hive();
        std::lock_guard guard(h.lock);
        if (key->deleted) return STATUS_KEY_DELETED;
        // Indexes follow the order of upcased names and are not stable across changes. After
        // subkey 0 is deleted, the former subkey 1 answers to index 0, so a loop that deletes
        // while it counts upward would skip keys.
        std::shared_ptr<Key> subkey = key->subkeys.at(Index);
        if (!subkey) return STATUS_NO_MORE_ENTRIES;
        // The information describes the subkey, while the access check above was made on the
        // parent's handle; the subkey itself needs no handle.
        status = keyInformation(*subkey, KeyInformationClass, true, &image, &fixed);
        if (!NT_SUCCESS(status)) return status;
    }
    return image->deliver(fixed, KeyInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                               PVOID KeyValueInformation, ULONG Length,
                                               PULONG ResultLength)
{
    platform::detail::requirePassive("ZwEnumerateValueKey");
    if (!checkOutput("ZwEnumerateValueKey", KeyValueInformation, Length, ResultLength))
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> key;
    NTSTATUS status = keyOfHandle(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    std::optional<Image> image;
    std::size_t fixed = 0;
    {
        Hive& h = hive();
        std::lock_guard guard(h.lock);
        if (key->deleted) return STATUS_KEY_DELETED;
        // Values are indexed in creation order. Deleting one moves every later value down by one
        // index.
        const ValueEntry* value = key->values.at(Index);
        if (!value) return STATUS_NO_MORE_ENTRIES;
        status = valueInformation(*value, KeyValueInformationClass, &image, &fixed);
        if (!NT_SUCCESS(status)) return status;
    }
    return image->deliver(fixed, KeyValueInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                      PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    platform::detail::requirePassive("ZwQueryKey");
    if (!checkOutput("ZwQueryKey", KeyInformation, Length, ResultLength))
        return STATUS_INVALID_PARAMETER;
    // The key's name needs no access right; everything else needs query.
    ACCESS_MASK required = KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
    std::shared_ptr<Key> key;
    NTSTATUS status = keyOfHandle(KeyHandle, required, &key);
    if (!NT_SUCCESS(status)) return status;
    std::optional<Image> image;
    std::size_t fixed = 0;
    {
        Hive& h = hive();
        std::lock_guard guard(h.lock);
        if (key->deleted) return STATUS_KEY_DELETED;
        // Passing false allows KeyNameInformation, the one class whose path is built by climbing
        // from this key.
        status = keyInformation(*key, KeyInformationClass, false, &image, &fixed);
        if (!NT_SUCCESS(status)) return status;
    }
    return image->deliver(fixed, KeyInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
    platform::detail::requirePassive("ZwDeleteKey");
    std::shared_ptr<Key> key;
    NTSTATUS status = keyOfHandle(KeyHandle, DELETE, &key);
    if (!NT_SUCCESS(status)) return status;
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    // Tested before the parent checks below, since a deleted key has no parent and would otherwise
    // be reported as undeletable.
    if (key->deleted) return STATUS_KEY_DELETED;
    // \REGISTRY and the hives below it stay.
    if (!key->parent || !key->parent->parent) return STATUS_CANNOT_DELETE;
    // Only a key without subkeys can be deleted through this routine, although deleteTree could
    // remove a whole branch. Values do not prevent deletion; they go with the key.
    if (!key->subkeys.empty()) return STATUS_CANNOT_DELETE;
    // Detaching drops the tree's reference, but `key` still holds one. Being declared before the
    // guard, it is released after the lock is.
    deleteTree(*key);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    platform::detail::requirePassive("ZwFlushKey");
    std::shared_ptr<Key> key;
    NTSTATUS status = keyOfHandle(KeyHandle, 0, &key);
    if (!NT_SUCCESS(status)) return status;
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    // Flushing changes nothing in the tree; the call just confirms that the handle is valid and
    // its key still exists.
    return key->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

// ---- Rtl registry helpers -----------------------------------------------

namespace {

// The key named by an Rtl (RelativeTo, Path) pair, as an absolute path.
NTSTATUS rtlPath(ULONG relativeTo, PCWSTR path, Name* out)
{
    // Indexed by the RelativeTo number, so the order of the entries matters. A null entry has no
    // base path and must be handled before the array is used to build one.
    static const char16_t* const kBases[] = {
        nullptr,  // RTL_REGISTRY_ABSOLUTE
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
        nullptr,  // RTL_REGISTRY_WINDOWS_NT: not provided by this platform
        u"\\Registry\\Machine\\Hardware\\DeviceMap",
        u"\\Registry\\User\\.Default",
    };
    // The optional flag is masked off and has no further effect here. Any other extra bit leaves
    // the number too large and is refused by the range check, which also keeps the array index in
    // bounds.
    ULONG base = relativeTo & ~ULONG(RTL_REGISTRY_OPTIONAL);
    if (base >= RTL_REGISTRY_MAXIMUM) return STATUS_INVALID_PARAMETER;
    Name given = path ? Name(path) : Name();
    if (base == RTL_REGISTRY_ABSOLUTE) {
        // An absolute request has no base to fall back on, so an empty path is refused. For the
        // other bases an empty or null path means the base key itself.
        if (given.empty()) return STATUS_INVALID_PARAMETER;
        *out = given;
        return STATUS_SUCCESS;
    }
    if (!kBases[base]) return STATUS_NOT_SUPPORTED;
    *out = Name(kBases[base]);
    // The separator is added here, so RTL_REGISTRY_SERVICES with "Disk\Enum" gives
    // "\Registry\Machine\System\CurrentControlSet\Services\Disk\Enum".
    if (!given.empty()) *out += u"\\" + given;
    return STATUS_SUCCESS;
}

// Opens (or, with `create`, creates the last component of) the key of an
// Rtl (RelativeTo, Path) pair; with RTL_REGISTRY_HANDLE the handle is used as
// it is and *owned is FALSE.
NTSTATUS rtlOpen(ULONG relativeTo, PCWSTR path, ACCESS_MASK access, bool create, HANDLE* key,
                 bool* owned)
{
    // In this mode the path argument carries a handle, not text, so it must be tested before
    // rtlPath would read it as a string. The handle stays the caller's to close.
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        *key = reinterpret_cast<HANDLE>(const_cast<PWSTR>(path));
        *owned = false;
        return STATUS_SUCCESS;
    }
    Name full;
    NTSTATUS status = rtlPath(relativeTo, path, &full);
    if (!NT_SUCCESS(status)) return status;
    // UNICODE_STRING holds its byte length in 16 bits. The largest even value is 0xFFFE, or 32767
    // characters; a longer path would wrap to a short one in the casts below.
    if (full.size() * 2 > 0xFFFE) return STATUS_NAME_TOO_LONG;
    // `name` points into `full`, which must stay alive and unchanged until the open call returns.
    UNICODE_STRING name{USHORT(full.size() * 2), USHORT(full.size() * 2), full.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    *owned = true;
    if (create) return ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

// Wraps a terminated string without copying it, so `text` must outlive the result. Null gives
// length 0, which viewOf reads as the empty name even though Buffer is null.
UNICODE_STRING counted(PCWSTR text)
{
    std::size_t n = text ? std::char_traits<char16_t>::length(text) : 0;
    // Text beyond 32766 characters is cut there: 0x7FFE units are 0xFFFC bytes, and adding the
    // terminator makes 0xFFFE, which still fits in a USHORT.
    if (n * 2 > 0xFFFC) n = 0x7FFE;
    return UNICODE_STRING{USHORT(n * 2), USHORT(n * 2 + 2), const_cast<PWSTR>(text)};
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    platform::detail::requirePassive("RtlDeleteRegistryValue");
    HANDLE key = nullptr;
    bool owned = false;
    // Opens without creating, so deleting from a key that does not exist returns the open error
    // and leaves the registry unchanged.
    NTSTATUS status = rtlOpen(RelativeTo, Path, KEY_SET_VALUE, false, &key, &owned);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = counted(ValueName);
    status = ZwDeleteValueKey(key, &name);
    // Only a handle opened by rtlOpen is closed. The delete status was saved first, and the result
    // of the close does not replace it.
    if (owned) ZwClose(key);
    return status;
}

NTKERNELAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                                 ULONG ValueType, PVOID ValueData, ULONG ValueLength)
{
    platform::detail::requirePassive("RtlWriteRegistryValue");
    HANDLE key = nullptr;
    bool owned = false;
    // With create set, a missing last key is made on the way, whereas a missing key above it fails
    // the call. A key created here remains even if writing the value then fails.
    NTSTATUS status = rtlOpen(RelativeTo, Path, KEY_SET_VALUE, true, &key, &owned);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = counted(ValueName);
    status = ZwSetValueKey(key, &name, 0, ValueType, ValueData, ValueLength);
    if (owned) ZwClose(key);
    return status;
}

// Selects by the type of the object behind each handle, so it counts open handles, not distinct
// keys: the same key opened twice adds two.
std::size_t platform::registry::openKeyHandles()
{
    return platform::detail::countHandles(typeid(KeyObject));
}
