// The registry hive: the key tree, path resolution through symbolic links,
// values, and the text conversions shared by the registry modules.
//
// How a path is resolved: the path is split into components (repeated
// separators collapse). Starting at \REGISTRY (absolute paths) or at the key
// given, each component is looked up among the subkeys, ignoring case. When a
// component is a link key and is not the last one (or is the last one and the
// caller did not ask for the link itself), the link's target path followed by
// the components not yet walked becomes the new absolute path, and the walk
// starts again from the top. Example: with \REGISTRY\MACHINE\A a link to
// \REGISTRY\MACHINE\B, the path \Registry\Machine\A\C is walked as
// \REGISTRY\MACHINE\B\C. At most kMaxLinkReparses such restarts are allowed,
// so a loop of links fails instead of spinning.
#include "registry_hive.h"

#include <chrono>

namespace platform::registry::detail {

// Maps one UTF-16 unit to one unit, so a name never changes length, and anything outside the
// listed ranges, surrogates included, comes back unchanged. Map keys built by upcased and
// comparisons in namesEqual both rest on this function, so a change here alters which names count
// as the same.
char16_t upcase(char16_t c)
{
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
    // 0xF7 is the division sign, which sits among the lowercase letters but has no capital.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: mostly pairs of (upper, lower); a few ranges are
        // shifted by one.
        bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // These have no partner next to them in the table. Without this test 0x131 would fold to
        // 0x130, and 0x149 to 0x148, merging unrelated letters.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        // In the shifted ranges the capital is odd, so 0x13A gives 0x139. Elsewhere the capital is
        // even, so 0x101 gives 0x100.
        if (oddPairs) return (c % 2 == 0) ? char16_t(c - 1) : c;
        return (c % 2 == 1) ? char16_t(c - 1) : c;
    }
    // 0x3C2 is the final sigma. Subtracting 0x20 would give 0x3A2, which is not a letter, so it
    // stays as it is.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return char16_t(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);
    return c;
}

Name upcased(NameView name)
{
    Name out(name);
    for (char16_t& c : out) c = upcase(c);
    return out;
}

bool namesEqual(NameView a, NameView b)
{
    // Unequal lengths can be rejected at once because upcase works unit by unit.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upcase(a[i]) != upcase(b[i])) return false;
    return true;
}

std::shared_ptr<Key> Subkeys::find(NameView name) const
{
    auto it = byName_.find(upcased(name));
    return it == byName_.end() ? nullptr : it->second;
}

// The map key is the upcased name, while the key object keeps its own spelling. emplace leaves an
// entry that is already there untouched, so look the name up first, as openPath does. The cursor
// works on iterators into the map and is therefore reset after every change.
void Subkeys::insert(const std::shared_ptr<Key>& key)
{
    byName_.emplace(upcased(key->name), key);
    cursor_.forget();
}

void Subkeys::erase(NameView name)
{
    byName_.erase(upcased(name));
    cursor_.forget();
}

void Subkeys::clear()
{
    byName_.clear();
    cursor_.forget();
}

// The index counts in the map's iteration order, so inserting or erasing a subkey can shift what a
// given index returns. An index past the end gives null.
std::shared_ptr<Key> Subkeys::at(std::size_t index) const
{
    if (index >= byName_.size()) return nullptr;
    return cursor_.at(byName_.begin(), byName_.end(), byName_.size(), index)->second;
}

// byName_ holds iterators into entries_, so copying the other object's map would leave this one
// pointing into foreign storage. The index is rebuilt over the copied entries instead.
Values& Values::operator=(const Values& other)
{
    if (this == &other) return *this;
    entries_ = other.entries_;
    byName_.clear();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) byName_.emplace(upcased(it->name), it);
    cursor_.forget();
    return *this;
}

ValueEntry* Values::find(NameView name)
{
    auto it = byName_.find(upcased(name));
    return it == byName_.end() ? nullptr : &*it->second;
}

const ValueEntry* Values::find(NameView name) const { return const_cast<Values*>(this)->find(name); }

// A new value goes to the end with type REG_NONE and no data, for the caller to fill in. If the
// name exists in another case, the existing entry is returned and keeps its first spelling.
ValueEntry& Values::findOrAdd(NameView name)
{
    auto [it, added] = byName_.try_emplace(upcased(name));
    if (added) {
        it->second = entries_.insert(entries_.end(), ValueEntry{Name(name), REG_NONE, {}});
        cursor_.forget();
    }
    return *it->second;
}

bool Values::erase(NameView name)
{
    auto it = byName_.find(upcased(name));
    if (it == byName_.end()) return false;
    // The entry goes first because its iterator is stored in the map node that the next line
    // destroys.
    entries_.erase(it->second);
    byName_.erase(it);
    cursor_.forget();
    return true;
}

const ValueEntry* Values::at(std::size_t index) const
{
    if (index >= entries_.size()) return nullptr;
    return &*cursor_.at(entries_.begin(), entries_.end(), entries_.size(), index);
}

// Decodes the link value as little-endian UTF-16, so the bytes 5C 00 become a backslash. The
// length comes from the data size alone, and no terminator is looked for. Gives nothing unless the
// type is REG_LINK, the size is even and not zero, and the path is absolute, which openPath relies
// on when it restarts from the top.
std::optional<Name> Key::linkTarget() const
{
    const ValueEntry* v = findValue(kLinkValueName);
    if (!v || v->type != REG_LINK || v->data.empty() || v->data.size() % 2 != 0) return std::nullopt;
    Name target(v->data.size() / 2, u'\0');
    for (std::size_t i = 0; i < target.size(); ++i)
        target[i] = char16_t(v->data[2 * i] | (v->data[2 * i + 1] << 8));
    if (target[0] != u'\\') return std::nullopt;
    return target;
}

// Depth below a hive: \REGISTRY and \REGISTRY\MACHINE are both 0, and \REGISTRY\MACHINE\A is 1.
std::size_t Key::level() const
{
    std::size_t ancestors = 0;
    for (const Key* k = parent; k; k = k->parent) ++ancestors;
    return ancestors == 0 ? 0 : ancestors - 1;
}

void Key::touch() { lastWriteTime = systemTime(); }

LONGLONG systemTime()
{
    using namespace std::chrono;
    // 1601-01-01 to 1970-01-01 in 100 ns units.
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // One tick is 100 ns, so one second after the start of 1970 adds 10,000,000 to the offset.
    return kEpochDelta + since1970 / 100;
}

namespace {

// Sets the parent pointer but does not add the key to the parent's subkeys; the caller must insert
// it. The parent pointer is raw and owns nothing, since ownership runs downwards through the
// subkeys.
std::shared_ptr<Key> newKey(const Name& name, Key* parent)
{
    auto key = std::make_shared<Key>();
    key->name = name;
    key->parent = parent;
    key->touch();
    return key;
}

std::shared_ptr<Key> emptyTree()
{
    auto root = newKey(u"REGISTRY", nullptr);
    for (const char16_t* hiveName : {u"MACHINE", u"USER"}) {
        root->subkeys.insert(newKey(hiveName, root.get()));
    }
    return root;
}

// Handles may still share ownership of a removed key, so the whole subtree is flagged and openPath
// can answer STATUS_KEY_DELETED. The parent pointer is cleared because the parent may be freed
// before the key is.
void markDeleted(Key& key)
{
    for (auto& [upper, child] : key.subkeys) markDeleted(*child);
    key.subkeys.clear();
    key.deleted = true;
    key.parent = nullptr;
}

// Splits at separators, dropping empty components.
std::vector<NameView> splitPath(NameView path)
{
    std::vector<NameView> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == u'\\') {
            ++i;
            continue;
        }
        std::size_t end = path.find(u'\\', i);
        if (end == NameView::npos) end = path.size();
        parts.push_back(path.substr(i, end - i));
        i = end;
    }
    return parts;
}

}  // namespace

Hive& hive()
{
    static Hive* h = [] {
        auto* made = new Hive;  // never destroyed: handles may be closed at exit
        made->root = emptyTree();
        return made;
    }();
    return *h;
}

// The old tree is marked before it is replaced, so keys still held elsewhere report themselves as
// deleted.
void resetLocked(Hive& h)
{
    if (h.root) markDeleted(*h.root);
    h.root = emptyTree();
}

// Copies the subtree with its write times; inserting a child does not touch its parent. Link keys
// are copied as links and not followed. The top copy has no parent set, so the caller must attach
// it.
std::shared_ptr<Key> cloneTree(const Key& root)
{
    auto copy = std::make_shared<Key>();
    copy->name = root.name;
    copy->className = root.className;
    copy->values = root.values;
    copy->link = root.link;
    copy->isVolatile = root.isVolatile;
    copy->lastWriteTime = root.lastWriteTime;
    for (const auto& [upper, child] : root.subkeys) {
        auto childCopy = cloneTree(*child);
        childCopy->parent = copy.get();
        copy->subkeys.insert(childCopy);
    }
    return copy;
}

// The parent must be read first because markDeleted clears it. Erasing drops the parent's
// reference, so the caller must hold its own shared pointer to the key for the rest of the call.
void deleteTree(Key& key)
{
    Key* parent = key.parent;
    if (parent) {
        parent->subkeys.erase(key.name);
        parent->touch();
    }
    markDeleted(key);
}

OpenResult openPath(const std::shared_ptr<Key>& root, const std::shared_ptr<Key>& start,
                    NameView path, const OpenOptions& options)
{
    OpenResult result;
    std::vector<Name> parts;
    std::shared_ptr<Key> node;
    // With a start key the path must be relative, and an empty path opens the start key itself,
    // without following it if it is a link. Without one the path must begin with a separator.
    if (start) {
        if (start->deleted) return {STATUS_KEY_DELETED, nullptr, 0};
        if (!path.empty() && path[0] == u'\\') return {STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr, 0};
        node = start;
        // The parts are copied as owned strings because a link restart replaces them with pieces
        // of a target that lives only inside the loop.
        for (NameView p : splitPath(path)) parts.emplace_back(p);
    } else {
        if (path.empty() || path[0] != u'\\') return {STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr, 0};
        for (NameView p : splitPath(path)) parts.emplace_back(p);
    }

    int reparses = 0;
    std::size_t i = 0;
    for (;;) {
        // A null node means the walk is at the top, either on the first pass or after a link, even
        // when the call began at a relative start key.
        if (!node) {
            // An absolute walk: the first component must name the registry.
            if (parts.empty()) return {STATUS_OBJECT_TYPE_MISMATCH, nullptr, 0};
            if (!namesEqual(parts[0], root->name))
                return {parts.size() == 1 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND,
                        nullptr, 0};
            node = root;
            i = 1;
        }
        if (i == parts.size()) break;

        bool last = i + 1 == parts.size();
        std::shared_ptr<Key> child = node->subkeys.find(parts[i]);
        if (!child) {
            // create makes only the last component, while createAll also makes missing ones on the
            // way. Keys already made stay in place if a later component fails.
            if (!(options.create && last) && !options.createAll) return {STATUS_OBJECT_NAME_NOT_FOUND, nullptr, 0};
            if (parts[i].size() > kMaxKeyNameChars) return {STATUS_INVALID_PARAMETER, nullptr, 0};
            // Keys directly below \REGISTRY are the hives themselves.
            if (node.get() == root.get()) return {STATUS_ACCESS_DENIED, nullptr, 0};
            if (node->level() + 1 > kMaxKeyLevels) return {STATUS_INVALID_PARAMETER, nullptr, 0};
            // Keys made on the way are never volatile, so under a volatile parent createAll fails
            // unless the missing key is the last one and volatile is asked for.
            bool isVolatile = last && options.isVolatile;
            if (node->isVolatile && !isVolatile) return {STATUS_CHILD_MUST_BE_VOLATILE, nullptr, 0};
            auto made = newKey(parts[i], node.get());
            if (last) {
                made->link = options.createLink;
                made->isVolatile = options.isVolatile;
                made->className = options.className;
            }
            node->subkeys.insert(made);
            node->touch();
            if (last) return {STATUS_SUCCESS, made, REG_CREATED_NEW_KEY};
            node = made;
            ++i;
            continue;
        }
        // Creating a link never reuses an existing key, whether or not that key is a link.
        if (last && options.createLink) return {STATUS_OBJECT_NAME_COLLISION, nullptr, 0};
        if (child->link && !(last && options.openLink)) {
            std::optional<Name> target = child->linkTarget();
            if (!target) return {STATUS_OBJECT_NAME_NOT_FOUND, nullptr, 0};
            if (++reparses > kMaxLinkReparses) return {STATUS_REPARSE_POINT_NOT_RESOLVED, nullptr, 0};
            // The remaining components must be saved before parts is cleared. With A linking to
            // \REGISTRY\MACHINE\B and the path A\C, the rest is C and the new walk is REGISTRY,
            // MACHINE, B, C.
            std::vector<Name> rest(parts.begin() + std::ptrdiff_t(i + 1), parts.end());
            parts.clear();
            for (NameView p : splitPath(*target)) parts.emplace_back(p);
            parts.insert(parts.end(), rest.begin(), rest.end());
            node = nullptr;
            continue;
        }
        node = child;
        ++i;
    }
    result.key = node;
    result.disposition = REG_OPENED_EXISTING_KEY;
    return result;
}

// Climbs to the root and writes the names in reverse. A deleted key has no parent any more, so it
// yields only its own name after a separator.
Name fullPath(const Key& key)
{
    std::vector<const Key*> chain;
    for (const Key* k = &key; k; k = k->parent) chain.push_back(k);
    Name out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += u'\\';
        out += (*it)->name;
    }
    return out;
}

void setValue(Key& key, NameView valueName, ULONG type, const std::uint8_t* data, std::size_t size)
{
    ValueEntry& v = key.values.findOrAdd(valueName);
    v.type = type;
    v.data.assign(data, data + size);
    key.touch();
}

// The write time moves only when a value was really removed.
bool deleteValue(Key& key, NameView valueName)
{
    if (!key.values.erase(valueName)) return false;
    key.touch();
    return true;
}

// Strict decoding: a bad lead byte, a cut-off sequence, an overlong form, a surrogate or a value
// above 0x10FFFF rejects the whole text.
std::optional<Name> fromUtf8(std::string_view text)
{
    Name out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t n;
        if (b < 0x80) {
            cp = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            n = 4;
        } else {
            return std::nullopt;
        }
        if (i + n > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point allowed for each sequence length, indexed by n. The bytes C0 80
        // decode to 0, which is below 0x80, so they are refused.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0x10000) {
            // For 0x1F600 the remainder is 0xF600, which splits into 0xD83D and 0xDE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += n;
    }
    return out;
}

// The reverse of fromUtf8. A surrogate without its partner makes the whole conversion fail, so
// callers must handle an empty result.
std::optional<std::string> toUtf8(NameView text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Never fails, so it suits messages but not round trips. Each surrogate unit becomes a question
// mark, so even a valid pair turns into two of them, and toUtf8 then has nothing left to reject.
std::string displayUtf8(NameView text)
{
    Name cleaned(text);
    for (char16_t& c : cleaned)
        if (c >= 0xD800 && c <= 0xDFFF) c = u'?';
    return *toUtf8(cleaned);
}

// Absolute paths pass through unchanged. Otherwise the first component must match a listed root in
// full, ignoring case, and the rest is appended with its separator: HKEY_USERS\X becomes
// \REGISTRY\USER\X. Any other root, or an empty path, gives nothing.
std::optional<Name> kernelPath(NameView path)
{
    if (!path.empty() && path[0] == u'\\') return Name(path);
    static const struct {
        const char16_t* root;
        const char16_t* kernel;
    } kRoots[] = {
        {u"HKEY_LOCAL_MACHINE", u"\\REGISTRY\\MACHINE"},
        {u"HKEY_USERS", u"\\REGISTRY\\USER"},
        {u"HKEY_CLASSES_ROOT", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
    };
    NameView head = path.substr(0, path.find(u'\\'));
    for (const auto& r : kRoots)
        if (namesEqual(head, r.root)) return Name(r.kernel) + Name(path.substr(head.size()));
    return std::nullopt;
}

}  // namespace platform::registry::detail
