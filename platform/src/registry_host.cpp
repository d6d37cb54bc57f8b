// Host-side inspection and reset of the registry, for tests and tools.
#include "registry_hive.h"

#include <platform/registry.h>

#include <cstdio>

namespace platform::registry {

using namespace detail;

namespace {

// Opens `path` (host form) under the hive lock and hands the key to `use`.
template <class F>
auto withKey(std::string_view path, bool openLink, F use) -> decltype(use(std::declval<const Key&>()))
{
    using R = decltype(use(std::declval<const Key&>()));
    std::optional<Name> wide = fromUtf8(path);
    std::optional<Name> kernel = wide ? kernelPath(*wide) : std::nullopt;
    // A malformed path or an unknown root yields R's empty value, the same answer as for a key
    // that cannot be opened: false, nullopt or an empty list.
    if (!kernel) return R{};
    Hive& h = hive();
    // The lock stays held while `use` runs, so the key cannot change under it. `use` must return
    // copies and must not call anything that takes this non-recursive lock again.
    std::lock_guard guard(h.lock);
    OpenOptions options;
    options.openLink = openLink;
    OpenResult r = openPath(h.root, nullptr, *kernel, options);
    if (!NT_SUCCESS(r.status)) return R{};
    return use(*r.key);
}

// Reads the bytes as little-endian UTF-16: with stripTerminator, 41 00 00 00 gives "A". An odd
// byte count or an unpaired surrogate gives nothing.
std::optional<std::string> wideToString(const std::vector<std::uint8_t>& data, bool stripTerminator)
{
    if (data.size() % 2 != 0) return std::nullopt;
    Name text;
    for (std::size_t i = 0; i < data.size(); i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
    // Drops one terminator at most; further zero units stay in the text.
    if (stripTerminator && !text.empty() && text.back() == u'\0') text.pop_back();
    return toUtf8(text);
}

}  // namespace

// Handles opened earlier still hold their old keys, which are now marked deleted, so later queries
// through them return STATUS_KEY_DELETED.
void reset()
{
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    resetLocked(h);
}

std::string openFailureText(NTSTATUS status)
{
    std::string why;
    switch (status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND: why = "a symbolic link on the way has no valid target"; break;
    case STATUS_REPARSE_POINT_NOT_RESOLVED: why = "symbolic links on the way loop or nest too deep"; break;
    case STATUS_ACCESS_DENIED: why = "it would be a new hive below \\Registry"; break;
    case STATUS_INVALID_PARAMETER: why = "it would lie deeper than " + std::to_string(kMaxKeyLevels) + " levels"; break;
    case STATUS_CHILD_MUST_BE_VOLATILE: why = "its parent is volatile"; break;
    case STATUS_KEY_DELETED: why = "it was deleted"; break;
    default: why = "the registry refused it"; break;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return why + " (status " + code + ")";
}

// Default options create nothing and follow links, including one named by the last component.
NTSTATUS openStatus(std::string_view path)
{
    std::optional<Name> wide = fromUtf8(path);
    std::optional<Name> kernel = wide ? kernelPath(*wide) : std::nullopt;
    if (!kernel) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    return openPath(h.root, nullptr, *kernel, OpenOptions{}).status;
}

bool keyExists(std::string_view path)
{
    return withKey(path, false, [](const Key&) { return true; });
}

// openLink stops at the link key itself; without it the lookup would answer for the link's target.
bool isLink(std::string_view path)
{
    return withKey(path, true, [](const Key& k) { return k.link; });
}

std::optional<std::string> linkTarget(std::string_view path)
{
    return withKey(path, true, [](const Key& k) -> std::optional<std::string> {
        if (!k.link) return std::nullopt;
        std::optional<Name> target = k.linkTarget();
        return target ? toUtf8(*target) : std::nullopt;
    });
}

std::optional<Value> readValue(std::string_view keyPath, std::string_view name)
{
    std::optional<Name> wideName = fromUtf8(name);
    if (!wideName) return std::nullopt;
    return withKey(keyPath, false, [&](const Key& k) -> std::optional<Value> {
        const ValueEntry* v = k.findValue(*wideName);
        if (!v) return std::nullopt;
        // The data is copied while the lock is held, so the result stays valid when the value
        // later changes.
        return Value{v->type, v->data};
    });
}

std::optional<ULONG> readDword(std::string_view keyPath, std::string_view name)
{
    std::optional<Value> v = readValue(keyPath, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    // Little-endian: 01 02 00 00 gives 0x201, or 513. Widening each byte to ULONG before its shift
    // keeps the top byte out of a sign bit.
    return ULONG(v->data[0]) | ULONG(v->data[1]) << 8 | ULONG(v->data[2]) << 16 | ULONG(v->data[3]) << 24;
}

std::optional<std::string> readString(std::string_view keyPath, std::string_view name)
{
    std::optional<Value> v = readValue(keyPath, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ && v->type != REG_LINK)) return std::nullopt;
    // A link target is stored without a terminator, so REG_LINK data is converted whole.
    return wideToString(v->data, v->type != REG_LINK);
}

// Names come sorted by their upcased form but are spelled as created. An empty list can also mean
// that the key could not be opened.
std::vector<std::string> subkeyNames(std::string_view keyPath)
{
    return withKey(keyPath, false, [](const Key& k) {
        std::vector<std::string> names;
        for (const auto& [upper, child] : k.subkeys) names.push_back(displayUtf8(child->name));
        return names;
    });
}

// Names come in creation order, not sorted.
std::vector<std::string> valueNames(std::string_view keyPath)
{
    return withKey(keyPath, false, [](const Key& k) {
        std::vector<std::string> names;
        for (const ValueEntry& v : k.values) names.push_back(displayUtf8(v.name));
        return names;
    });
}

}  // namespace platform::registry
