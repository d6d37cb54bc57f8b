// The registry hive shared by the Zw* routines, the export-file reader and
// writer, and the host-side helpers: the tree of keys, path resolution with
// symbolic links, and the name and text conversions they all use.
#pragma once
#include <nt/zw.h>

#include "handles.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry::detail {

using Name = std::u16string;
using NameView = std::u16string_view;

// Windows compares registry names after upcasing each UTF-16 unit; this is a
// simple per-unit upcase for Latin, Greek and Cyrillic letters.
char16_t upcase(char16_t c);
Name upcased(NameView name);
bool namesEqual(NameView a, NameView b);

// Longest key name component, in characters.
constexpr std::size_t kMaxKeyNameChars = 255;
// How deep a key may lie below its hive key, as in Windows.
constexpr std::size_t kMaxKeyLevels = 512;
// How many symbolic links one path may pass through before it is refused.
constexpr int kMaxLinkReparses = 32;
// The value that names a link key's target.
inline constexpr char16_t kLinkValueName[] = u"SymbolicLinkValue";

struct ValueEntry {
    Name name;
    ULONG type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct Key;

// Keeps the position of the last index asked for in a sequence that cannot
// be indexed directly, so enumerating index 0, 1, 2, ... costs one step per
// index instead of a walk from the start. Forgotten whenever the sequence
// changes.
template <class Iterator>
class EnumerationCursor {
public:
    // The element at `index` (< size) of [begin, end).
    Iterator at(Iterator begin, Iterator end, std::size_t size, std::size_t index)
    {
        // Start from whichever known position is nearest: the start, the end
        // or the last one answered.
        Iterator it = begin;
        std::size_t at = 0;
        if (size - index < index) {
            it = end;
            at = size;
        }
        if (valid_) {
            std::size_t fromCursor = index > index_ ? index - index_ : index_ - index;
            std::size_t fromHere = index > at ? index - at : at - index;
            if (fromCursor < fromHere) {
                it = position_;
                at = index_;
            }
        }
        for (; at < index; ++at) ++it;
        for (; at > index; --at) --it;
        valid_ = true;
        index_ = index;
        position_ = it;
        return it;
    }
    void forget() { valid_ = false; }

private:
    bool valid_ = false;
    std::size_t index_ = 0;
    Iterator position_{};
};

// A key's subkeys by upcased name; iteration and indexes follow the
// enumeration order (sorted by upcased name).
class Subkeys {
    using Map = std::map<Name, std::shared_ptr<Key>>;

public:
    std::shared_ptr<Key> find(NameView name) const;
    void insert(const std::shared_ptr<Key>& key);  // no subkey of that name exists
    void erase(NameView name);
    void clear();
    // Null past the end.
    std::shared_ptr<Key> at(std::size_t index) const;
    std::size_t size() const { return byName_.size(); }
    bool empty() const { return byName_.empty(); }
    Map::const_iterator begin() const { return byName_.begin(); }
    Map::const_iterator end() const { return byName_.end(); }

private:
    Map byName_;
    mutable EnumerationCursor<Map::const_iterator> cursor_;
};

// A key's values in creation order, found by name ignoring case.
class Values {
    using Entries = std::list<ValueEntry>;

public:
    Values() = default;
    Values(const Values& other) { *this = other; }
    Values& operator=(const Values& other);

    ValueEntry* find(NameView name);
    const ValueEntry* find(NameView name) const;
    // The value of that name, added at the end (REG_NONE, no data) when missing.
    ValueEntry& findOrAdd(NameView name);
    bool erase(NameView name);
    // Null past the end.
    const ValueEntry* at(std::size_t index) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Entries::const_iterator begin() const { return entries_.begin(); }
    Entries::const_iterator end() const { return entries_.end(); }

private:
    Entries entries_;
    std::map<Name, Entries::iterator> byName_;  // by upcased name
    mutable EnumerationCursor<Entries::const_iterator> cursor_;
};

// One key of the hive. Every field is guarded by the hive lock.
struct Key {
    Name name;                   // as created
    Name className;              // the class given at creation, usually empty
    Key* parent = nullptr;       // null for \REGISTRY and for deleted keys
    Subkeys subkeys;
    Values values;
    bool link = false;               // created with REG_OPTION_CREATE_LINK
    bool isVolatile = false;
    bool deleted = false;
    LONGLONG lastWriteTime = 0;

    ValueEntry* findValue(NameView valueName) { return values.find(valueName); }
    const ValueEntry* findValue(NameView valueName) const { return values.find(valueName); }
    // The absolute target of a link key, when its SymbolicLinkValue is a
    // well-formed REG_LINK.
    std::optional<Name> linkTarget() const;
    // Levels below the hive key (\REGISTRY\MACHINE\A is at level 1).
    std::size_t level() const;
    void touch();
};

// The hive: \REGISTRY with MACHINE and USER below it.
struct Hive {
    std::mutex lock;  // guards the whole tree and every Key in it
    std::shared_ptr<Key> root;
};
Hive& hive();

// Replaces the tree with an empty one; the old keys are marked deleted.
// Caller holds the hive lock.
void resetLocked(Hive& h);

// A deep copy of a tree (for applying a file to a copy first).
std::shared_ptr<Key> cloneTree(const Key& root);

// Marks `key` and everything below it deleted and detaches it from its
// parent. Caller holds the hive lock.
void deleteTree(Key& key);

// Path resolution. Caller holds the hive lock.
struct OpenOptions {
    bool create = false;        // create the last component when missing
    bool createAll = false;     // create every missing component (as export files do)
    bool openLink = false;      // open a link key named by the last component itself
    bool createLink = false;    // the created key is a link (collision when it exists)
    bool isVolatile = false;    // the created key is volatile
    Name className;             // class of a created key
};
struct OpenResult {
    NTSTATUS status = STATUS_SUCCESS;
    std::shared_ptr<Key> key;
    ULONG disposition = 0;  // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY
};
// `start` null: `path` is absolute ("\Registry\..."); otherwise relative to
// `start`. Repeated and trailing separators are ignored.
OpenResult openPath(const std::shared_ptr<Key>& root, const std::shared_ptr<Key>& start,
                    NameView path, const OpenOptions& options);

// "\REGISTRY\MACHINE\..." of a live key.
Name fullPath(const Key& key);

// Setting and deleting values. Caller holds the hive lock.
void setValue(Key& key, NameView valueName, ULONG type, const std::uint8_t* data, std::size_t size);
bool deleteValue(Key& key, NameView valueName);

// Current time as 100 ns units since 1601, like the system time.
LONGLONG systemTime();

// Text conversions. UTF-8 decoding answers nothing on malformed input;
// encoding answers nothing for an unpaired surrogate.
std::optional<Name> fromUtf8(std::string_view text);
std::optional<std::string> toUtf8(NameView text);
// Lossy conversion for messages.
std::string displayUtf8(NameView text);

// Host paths: "\Registry\..." or "HKEY_LOCAL_MACHINE\..." (HKEY_USERS,
// HKEY_CLASSES_ROOT) to the kernel form; nothing for other roots.
std::optional<Name> kernelPath(NameView path);

// The object behind a key handle.
class KeyObject : public platform::detail::KernelObject {
public:
    explicit KeyObject(std::shared_ptr<Key> k) : key(std::move(k)) {}
    const char* kindName() const override { return "Key"; }
    const std::shared_ptr<Key> key;
};

}  // namespace platform::registry::detail
