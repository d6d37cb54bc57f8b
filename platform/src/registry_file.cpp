// Registry export files ("Windows Registry Editor Version 5.00"): reading
// into the hive and writing the hive out.
//
// Reading happens in two steps. First the whole text is parsed into sections
// (a key path, whether it is removed, and its value lines); any syntax error
// ends there. Then, under the hive lock, the sections are applied to a copy
// of the tree; only when every section applied cleanly are they applied again
// to the live tree, so a refused file leaves the hive untouched and open
// handles keep naming the same keys.
//
// A section whose values include "SymbolicLinkValue" of type hex(6) describes
// a symbolic-link key: the key itself is created as a link (it is not
// followed), and the section may hold nothing else. Writing produces the same
// form for every link key, so an installer's links survive a save and load.
#include "registry_hive.h"

#include <platform/registry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::registry {

using namespace detail;

namespace {

constexpr char16_t kHeader[] = u"Windows Registry Editor Version 5.00";

struct Entry {
    unsigned line = 0;
    Name name;
    bool remove = false;
    ULONG type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct Section {
    unsigned line = 0;
    Name path;  // kernel form
    bool remove = false;
    bool isLink = false;
    std::vector<Entry> entries;
};

struct ParseFailure {
    unsigned line;
    std::string reason;
};

// ---- Decoding -----------------------------------------------------------

unsigned lineOfByte(std::string_view bytes, std::size_t offset, bool utf16)
{
    unsigned line = 1;
    std::size_t step = utf16 ? 2 : 1;
    for (std::size_t i = utf16 ? 2 : 0; i + step <= offset; i += step)
        if (bytes[i] == '\n' && (!utf16 || bytes[i + 1] == 0)) ++line;
    return line;
}

std::optional<ParseFailure> decode(std::string_view bytes, Name* text)
{
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) {
        if (bytes.size() % 2 != 0) return ParseFailure{lineOfByte(bytes, bytes.size(), true), "UTF-16 text has an odd number of bytes"};
        text->clear();
        text->reserve(bytes.size() / 2);
        unsigned line = 1;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            char16_t c = char16_t(byteAt(i) | (byteAt(i + 1) << 8));
            // A high surrogate must be followed by a low one, and a low one
            // must follow a high one.
            bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
            bool paired = !text->empty() && text->back() >= 0xD800 && text->back() <= 0xDBFF;
            if ((low && !paired) || (!low && paired))
                return ParseFailure{line, "text is not valid UTF-16LE: unpaired surrogate"};
            if (high && i + 3 >= bytes.size()) return ParseFailure{line, "text is not valid UTF-16LE: unpaired surrogate"};
            if (c == u'\n') ++line;
            *text += c;
        }
        return std::nullopt;
    }
    if (bytes.size() >= 2 && byteAt(0) == 0xFE && byteAt(1) == 0xFF)
        return ParseFailure{1, "big-endian UTF-16 is not supported; use UTF-16LE or UTF-8"};
    std::size_t start = 0;
    if (bytes.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) start = 3;
    // Decode line by line so a malformed sequence can be placed.
    text->clear();
    unsigned line = 1;
    std::size_t i = start;
    while (i <= bytes.size()) {
        std::size_t end = bytes.find('\n', i);
        if (end == std::string_view::npos) end = bytes.size();
        std::optional<Name> part = fromUtf8(bytes.substr(i, end - i));
        if (!part) return ParseFailure{line, "text is neither UTF-8 nor UTF-16LE with a byte-order mark"};
        *text += *part;
        if (end < bytes.size()) *text += u'\n';
        ++line;
        i = end + 1;
    }
    return std::nullopt;
}

std::vector<Name> splitLines(const Name& text)
{
    std::vector<Name> lines;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", i);
        if (end == Name::npos) {
            lines.emplace_back(text.substr(i));
            break;
        }
        lines.emplace_back(text.substr(i, end - i));
        i = end + 1;
        if (text[end] == u'\r' && i < text.size() && text[i] == u'\n') ++i;
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool isSpace(char16_t c) { return c == u' ' || c == u'\t'; }

NameView trimLeft(NameView s)
{
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}

NameView trimRight(NameView s)
{
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool startsWithNoCase(NameView s, NameView prefix)
{
    return s.size() >= prefix.size() && namesEqual(s.substr(0, prefix.size()), prefix);
}

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// A control character in a name, which no export file can carry; nothing
// when there is none.
std::optional<std::string> controlCharacterIn(NameView name, const char* what)
{
    for (char16_t c : name) {
        if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
            return std::string(what) + " holds a control character (" + code + ")";
        }
    }
    return std::nullopt;
}

// Only blanks or a comment may follow a complete value.
bool onlyTrailer(NameView rest)
{
    rest = trimLeft(rest);
    return rest.empty() || rest[0] == u';';
}

// ---- Parsing ------------------------------------------------------------

class Parser {
public:
    explicit Parser(std::vector<Name> lines) : lines_(std::move(lines)) {}

    std::optional<ParseFailure> run(std::vector<Section>* sections)
    {
        if (lines_.empty()) return ParseFailure{1, "empty file: the first line must be \"Windows Registry Editor Version 5.00\""};
        NameView header = trimRight(lines_[0]);
        if (header != kHeader) {
            if (namesEqual(header, u"REGEDIT4"))
                return ParseFailure{1, "REGEDIT4 files are not supported; export as \"Windows Registry Editor Version 5.00\""};
            return ParseFailure{1, "missing header: the first line must be \"Windows Registry Editor Version 5.00\""};
        }
        for (next_ = 1; next_ < lines_.size();) {
            unsigned lineNo = unsigned(next_ + 1);
            NameView line = trimLeft(lines_[next_++]);
            if (trimRight(line).empty() || line[0] == u';') continue;
            if (line[0] == u'[') {
                Section s;
                if (auto f = parseSection(line, lineNo, &s)) return f;
                sections->push_back(std::move(s));
                continue;
            }
            if (line[0] == u'"' || line[0] == u'@') {
                if (sections->empty()) return ParseFailure{lineNo, "value line before any [key] section"};
                Section& s = sections->back();
                if (s.remove) return ParseFailure{lineNo, "value line in a section that removes its key"};
                Entry e;
                e.line = lineNo;
                if (auto f = parseValue(line, lineNo, &e)) return f;
                s.entries.push_back(std::move(e));
                continue;
            }
            return ParseFailure{lineNo, "unrecognised line: expected [key], \"name\"=value, @=value or ;comment"};
        }
        for (Section& s : *sections)
            if (auto f = classify(&s)) return f;
        return std::nullopt;
    }

private:
    std::optional<ParseFailure> parseSection(NameView line, unsigned lineNo, Section* s)
    {
        std::size_t close = line.rfind(u']');
        if (close == NameView::npos) return ParseFailure{lineNo, "unterminated key name: missing ']'"};
        if (!onlyTrailer(line.substr(close + 1))) return ParseFailure{lineNo, "unexpected text after ']'"};
        NameView body = line.substr(1, close - 1);
        s->line = lineNo;
        if (!body.empty() && body[0] == u'-') {
            s->remove = true;
            body.remove_prefix(1);
        }
        if (body.empty()) return ParseFailure{lineNo, "empty key name"};
        NameView head = body.substr(0, body.find(u'\\'));
        std::optional<Name> kernel = kernelPath(body);
        if (body[0] == u'\\' || !kernel)
            return ParseFailure{lineNo, "unknown root key \"" + displayUtf8(head) +
                                            "\": use HKEY_LOCAL_MACHINE, HKEY_USERS or HKEY_CLASSES_ROOT"};
        NameView rest = body.substr(head.size());
        while (!rest.empty()) {
            rest.remove_prefix(1);  // the separator
            std::size_t end = rest.find(u'\\');
            NameView part = rest.substr(0, end);
            if (part.empty()) return ParseFailure{lineNo, "empty key name component in path"};
            if (part.size() > kMaxKeyNameChars)
                return ParseFailure{lineNo, "key name component longer than 255 characters"};
            if (auto bad = controlCharacterIn(part, "key name")) return ParseFailure{lineNo, *bad};
            rest = end == NameView::npos ? NameView{} : rest.substr(end);
        }
        // \REGISTRY\<hive>\...: the levels are the components below the hive.
        std::size_t levels = 0;
        for (char16_t c : *kernel) levels += c == u'\\';
        if (levels - 2 > kMaxKeyLevels)
            return ParseFailure{lineNo, "key path deeper than " + std::to_string(kMaxKeyLevels) + " levels"};
        s->path = *kernel;
        return std::nullopt;
    }

    // A quoted string starting at s[0] == '"'; *consumed is the length
    // including both quotes.
    static std::optional<std::string> parseQuoted(NameView s, Name* out, std::size_t* consumed)
    {
        out->clear();
        for (std::size_t i = 1; i < s.size(); ++i) {
            char16_t c = s[i];
            if (c == u'"') {
                *consumed = i + 1;
                return std::nullopt;
            }
            if (c == u'\\') {
                if (i + 1 >= s.size()) break;
                char16_t e = s[++i];
                if (e != u'\\' && e != u'"')
                    return "unknown escape \\" + displayUtf8(NameView(&e, 1)) + " in string (only \\\\ and \\\" are allowed)";
                *out += e;
                continue;
            }
            *out += c;
        }
        return std::string("unterminated string: missing closing '\"'");
    }

    std::optional<ParseFailure> parseValue(NameView line, unsigned lineNo, Entry* e)
    {
        std::size_t pos;
        if (line[0] == u'@') {
            pos = 1;
        } else {
            std::size_t consumed = 0;
            if (auto err = parseQuoted(line, &e->name, &consumed)) return ParseFailure{lineNo, *err};
            if (auto bad = controlCharacterIn(e->name, "value name")) return ParseFailure{lineNo, *bad};
            pos = consumed;
        }
        NameView rest = trimLeft(line.substr(pos));
        if (rest.empty() || rest[0] != u'=') return ParseFailure{lineNo, "expected '=' after the value name"};
        rest = trimLeft(rest.substr(1));
        if (rest.empty()) return ParseFailure{lineNo, "missing value after '='"};

        if (rest[0] == u'-') {
            if (!onlyTrailer(rest.substr(1))) return ParseFailure{lineNo, "unexpected text after '-'"};
            e->remove = true;
            return std::nullopt;
        }
        if (rest[0] == u'"') {
            Name text;
            std::size_t consumed = 0;
            if (auto err = parseQuoted(rest, &text, &consumed)) return ParseFailure{lineNo, *err};
            if (!onlyTrailer(rest.substr(consumed))) return ParseFailure{lineNo, "unexpected text after the string"};
            e->type = REG_SZ;
            text += u'\0';
            for (char16_t c : text) {
                e->data.push_back(std::uint8_t(c & 0xFF));
                e->data.push_back(std::uint8_t(c >> 8));
            }
            return std::nullopt;
        }
        if (startsWithNoCase(rest, u"dword:")) {
            NameView digits = rest.substr(6);
            std::size_t n = 0;
            std::uint64_t v = 0;
            while (n < digits.size() && hexDigit(digits[n]) >= 0) v = v * 16 + std::uint64_t(hexDigit(digits[n++]));
            if (n == 0) return ParseFailure{lineNo, "dword value needs 1 to 8 hex digits"};
            if (!onlyTrailer(digits.substr(n))) return ParseFailure{lineNo, "bad dword value: not a hex number"};
            if (n > 8) return ParseFailure{lineNo, "dword value out of range: more than 8 hex digits"};
            e->type = REG_DWORD;
            for (int k = 0; k < 4; ++k) e->data.push_back(std::uint8_t(v >> (8 * k)));
            return std::nullopt;
        }
        if (startsWithNoCase(rest, u"hex")) {
            NameView after = rest.substr(3);
            ULONG type = REG_BINARY;
            if (!after.empty() && after[0] == u'(') {
                std::size_t close = after.find(u')');
                if (close == NameView::npos || close == 1 || close > 9)
                    return ParseFailure{lineNo, "bad value type in hex(...): expected 1 to 8 hex digits"};
                type = 0;
                for (std::size_t k = 1; k < close; ++k) {
                    int d = hexDigit(after[k]);
                    if (d < 0) return ParseFailure{lineNo, "bad value type in hex(...): expected 1 to 8 hex digits"};
                    type = type * 16 + ULONG(d);
                }
                after = after.substr(close + 1);
            }
            if (after.empty() || after[0] != u':') return ParseFailure{lineNo, "expected ':' after hex"};
            e->type = type;
            return parseHexList(after.substr(1), lineNo, &e->data);
        }
        return ParseFailure{lineNo, "unknown value format: expected \"string\", dword:, hex:, hex(N): or -"};
    }

    // A comma-separated byte list, continued on the following lines while a
    // line ends with a backslash.
    std::optional<ParseFailure> parseHexList(NameView first, unsigned lineNo, std::vector<std::uint8_t>* out)
    {
        NameView segment = first;
        unsigned segmentLine = lineNo;
        bool expectByte = false;  // after a comma another byte must follow
        for (;;) {
            NameView body = trimRight(segment);
            bool continued = false;
            std::size_t semicolon = body.find(u';');
            if (semicolon != NameView::npos) {
                body = trimRight(body.substr(0, semicolon));
            } else if (!body.empty() && body.back() == u'\\') {
                continued = true;
                body.remove_suffix(1);
            }
            std::size_t i = 0;
            for (;;) {
                while (i < body.size() && isSpace(body[i])) ++i;
                if (i == body.size()) break;
                int hi = hexDigit(body[i]);
                int lo = i + 1 < body.size() ? hexDigit(body[i + 1]) : -1;
                if (hi < 0) return ParseFailure{segmentLine, "bad hex byte: \"" + displayUtf8(body.substr(i, 2)) + "\""};
                std::size_t width = lo < 0 ? 1 : 2;
                out->push_back(std::uint8_t(lo < 0 ? hi : hi * 16 + lo));
                i += width;
                while (i < body.size() && isSpace(body[i])) ++i;
                expectByte = false;
                if (i == body.size()) break;
                if (body[i] != u',') return ParseFailure{segmentLine, "bad hex byte list: expected ',' between bytes"};
                ++i;
                expectByte = true;
            }
            if (!continued) break;
            if (next_ >= lines_.size()) return ParseFailure{segmentLine, "line continuation at the end of the file"};
            segmentLine = unsigned(next_ + 1);
            segment = trimLeft(lines_[next_++]);
        }
        if (expectByte) return ParseFailure{segmentLine, "bad hex byte list: trailing ','"};
        return std::nullopt;
    }

    static std::optional<ParseFailure> classify(Section* s)
    {
        for (const Entry& e : s->entries)
            if (!e.remove && e.type == REG_LINK && namesEqual(e.name, kLinkValueName)) s->isLink = true;
        if (!s->isLink) return std::nullopt;
        for (const Entry& e : s->entries)
            if (!namesEqual(e.name, kLinkValueName) || e.remove || e.type != REG_LINK)
                return ParseFailure{e.line, "a symbolic-link key holds only \"SymbolicLinkValue\"=hex(6):..."};
        const Entry& target = s->entries.back();
        if (target.data.empty() || target.data.size() % 2 != 0 || target.data[0] != '\\' || target.data[1] != 0)
            return ParseFailure{target.line, "link target must be an absolute path (\\Registry\\...) in UTF-16LE"};
        return std::nullopt;
    }

    std::vector<Name> lines_;
    std::size_t next_ = 0;
};

// ---- Applying -----------------------------------------------------------

// "HKEY_LOCAL_MACHINE\..." for a kernel path of the hive.
std::string exportName(NameView kernel)
{
    constexpr NameView kMachine = u"\\REGISTRY\\MACHINE", kUser = u"\\REGISTRY\\USER";
    if (startsWithNoCase(kernel, kMachine)) return "HKEY_LOCAL_MACHINE" + displayUtf8(kernel.substr(kMachine.size()));
    if (startsWithNoCase(kernel, kUser)) return "HKEY_USERS" + displayUtf8(kernel.substr(kUser.size()));
    return displayUtf8(kernel);
}

std::optional<ParseFailure> applySection(const std::shared_ptr<Key>& root, const Section& s)
{
    OpenOptions options;
    options.openLink = s.remove || s.isLink;
    if (s.remove) {
        OpenResult r = openPath(root, nullptr, s.path, options);
        if (r.status == STATUS_OBJECT_NAME_NOT_FOUND) return std::nullopt;  // nothing to remove
        if (!NT_SUCCESS(r.status))
            return ParseFailure{s.line, "cannot open key " + exportName(s.path) + " to remove it: " + openFailureText(r.status)};
        if (!r.key->parent || !r.key->parent->parent) return ParseFailure{s.line, "a root key cannot be removed"};
        deleteTree(*r.key);
        return std::nullopt;
    }
    // Every missing component is created, following links on the way; a
    // link section's own key is opened as the link itself.
    options.createAll = true;
    OpenResult r = openPath(root, nullptr, s.path, options);
    if (!NT_SUCCESS(r.status))
        return ParseFailure{s.line, "cannot create key " + exportName(s.path) + ": " + openFailureText(r.status)};
    Key& key = *r.key;
    if (s.isLink) {
        if (!key.link) {
            if (!key.subkeys.empty() || !key.values.empty())
                return ParseFailure{s.line, "key exists with subkeys or values and cannot become a symbolic link"};
            if (!key.parent || !key.parent->parent)
                return ParseFailure{s.line, "a root key cannot become a symbolic link"};
            key.link = true;
        }
    } else if (!key.parent) {
        return ParseFailure{s.line, "\\Registry itself holds no values"};
    }
    for (const Entry& e : s.entries) {
        if (e.remove)
            deleteValue(key, e.name);
        else
            setValue(key, e.name, e.type, e.data.data(), e.data.size());
    }
    return std::nullopt;
}

std::optional<ParseFailure> applyAll(const std::shared_ptr<Key>& root, const std::vector<Section>& sections)
{
    for (const Section& s : sections)
        if (auto f = applySection(root, s)) return f;
    return std::nullopt;
}

// ---- Writing ------------------------------------------------------------

struct Writer {
    std::string out;
    std::string error;

    bool put(NameView text, const char* what)
    {
        std::optional<std::string> utf8 = toUtf8(text);
        if (!utf8) {
            error = std::string(what) + " \"" + displayUtf8(text) + "\" is not valid Unicode";
            return false;
        }
        out += *utf8;
        return true;
    }

    static bool printable(NameView text)
    {
        for (char16_t c : text)
            if (c < 0x20 || c == 0x7F) return false;
        return true;
    }

    bool putQuoted(NameView text, const char* what)
    {
        if (!printable(text)) {
            error = std::string(what) + " \"" + displayUtf8(text) + "\" holds a control character";
            return false;
        }
        Name escaped;
        for (char16_t c : text) {
            if (c == u'\\' || c == u'"') escaped += u'\\';
            escaped += c;
        }
        out += '"';
        if (!put(escaped, what)) return false;
        out += '"';
        return true;
    }

    // REG_SZ data that a quoted string reproduces exactly: UTF-16 text with
    // one terminating zero, printable and valid Unicode.
    static std::optional<Name> stringForm(const ValueEntry& v)
    {
        if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return std::nullopt;
        Name text;
        for (std::size_t i = 0; i < v.data.size(); i += 2) text += char16_t(v.data[i] | (v.data[i + 1] << 8));
        if (text.back() != u'\0') return std::nullopt;
        text.pop_back();
        if (!printable(text) || !toUtf8(text)) return std::nullopt;
        return text;
    }

    void putHex(const std::vector<std::uint8_t>& data, std::size_t column)
    {
        static const char kDigits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (column + 3 > 78 && i != 0) {
                out += "\\\n  ";
                column = 2;
            }
            out += kDigits[data[i] >> 4];
            out += kDigits[data[i] & 15];
            column += 2;
            if (i + 1 != data.size()) {
                out += ',';
                ++column;
            }
        }
    }

    bool putValue(const ValueEntry& v)
    {
        std::size_t lineStart = out.size();
        if (v.name.empty()) {
            out += '@';
        } else if (!putQuoted(v.name, "value name")) {
            return false;
        }
        out += '=';
        if (std::optional<Name> text = stringForm(v)) {
            putQuoted(*text, "string");
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            char buffer[16];
            ULONG d = ULONG(v.data[0]) | ULONG(v.data[1]) << 8 | ULONG(v.data[2]) << 16 | ULONG(v.data[3]) << 24;
            std::snprintf(buffer, sizeof buffer, "dword:%08lx", static_cast<unsigned long>(d));
            out += buffer;
        } else {
            if (v.type == REG_BINARY) {
                out += "hex:";
            } else {
                char buffer[24];
                std::snprintf(buffer, sizeof buffer, "hex(%lx):", static_cast<unsigned long>(v.type));
                out += buffer;
            }
            putHex(v.data, out.size() - lineStart);
        }
        out += '\n';
        return true;
    }

    // The section of one key: its path and its values.
    bool putSection(const Key& key, const Name& exportPath, const std::optional<Name>& target)
    {
        if (!printable(exportPath)) {
            error = "key \"" + displayUtf8(exportPath) + "\" holds a control character";
            return false;
        }
        out += '[';
        if (!put(exportPath, "key")) return false;
        out += "]\n";
        if (target) {
            putValue(*key.findValue(kLinkValueName));
        } else {
            for (const ValueEntry& v : key.values)
                if (!putValue(v)) return false;
        }
        out += '\n';
        return true;
    }

    // A key and the keys below it. A key without values whose subkeys are
    // written gets no section of its own: loading the subkeys creates it.
    // So the file grows with what the hive holds, not with its depth times
    // the length of its paths. `exportPath` is the key's path in export form,
    // extended and restored on the way down; *wrote tells whether any section
    // was written.
    bool putKey(const Key& key, Name& exportPath, bool isHiveRoot, bool* wrote)
    {
        *wrote = false;
        if (key.isVolatile) return true;
        std::optional<Name> target = key.link ? key.linkTarget() : std::nullopt;
        if (target || !key.values.empty()) {
            if (!putSection(key, exportPath, target)) return false;
            *wrote = true;
        }
        if (target) return true;  // a link's own section is all there is of it
        for (const auto& [upper, child] : key.subkeys) {
            std::size_t length = exportPath.size();
            exportPath += u'\\';
            exportPath += child->name;
            bool below = false;
            bool ok = putKey(*child, exportPath, false, &below);
            exportPath.resize(length);
            if (!ok) return false;
            *wrote = *wrote || below;
        }
        if (!*wrote && !isHiveRoot) {
            if (!putSection(key, exportPath, target)) return false;
            *wrote = true;
        }
        return true;
    }
};

// The export-form path of a hive key, or nothing for \REGISTRY itself.
std::optional<Name> exportPath(const Key& key)
{
    Name path = fullPath(key);  // \REGISTRY\MACHINE\...
    std::size_t hiveStart = path.find(u'\\', 1);
    if (hiveStart == Name::npos) return std::nullopt;
    std::size_t hiveEnd = path.find(u'\\', hiveStart + 1);
    NameView hiveName = NameView(path).substr(hiveStart + 1, hiveEnd == Name::npos ? Name::npos : hiveEnd - hiveStart - 1);
    Name root = namesEqual(hiveName, u"MACHINE") ? u"HKEY_LOCAL_MACHINE" : u"HKEY_USERS";
    return root + (hiveEnd == Name::npos ? Name() : path.substr(hiveEnd));
}

}  // namespace

std::string LoadError::message() const
{
    return line == 0 ? file + ": " + reason : file + ":" + std::to_string(line) + ": " + reason;
}

std::optional<LoadError> loadText(std::string_view bytes, std::string_view sourceName)
{
    Name text;
    if (auto f = decode(bytes, &text)) return LoadError{std::string(sourceName), f->line, f->reason};
    std::vector<Section> sections;
    if (auto f = Parser(splitLines(text)).run(&sections)) return LoadError{std::string(sourceName), f->line, f->reason};

    Hive& h = hive();
    std::lock_guard guard(h.lock);
    std::shared_ptr<Key> trial = cloneTree(*h.root);
    if (auto f = applyAll(trial, sections)) return LoadError{std::string(sourceName), f->line, f->reason};
    // The same sections on the same tree: this cannot fail where the trial did not.
    applyAll(h.root, sections);
    return std::nullopt;
}

std::optional<LoadError> loadFile(const std::filesystem::path& file)
{
    // Opened without waiting, so a FIFO or a device cannot block the load,
    // and read only when it is a regular file.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return LoadError{file.string(), 0, std::string("cannot open the file: ") + std::strerror(errno)};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return LoadError{file.string(), 0, "not a regular file"};
    }
    std::string bytes;
    bytes.reserve(std::size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            ::close(fd);
            return LoadError{file.string(), 0, std::string("cannot read the file: ") + std::strerror(error)};
        }
        if (got == 0) break;
        bytes.append(buffer, std::size_t(got));
    }
    ::close(fd);
    return loadText(bytes, file.string());
}

SaveResult saveText(std::string_view root)
{
    SaveResult result;
    std::optional<Name> wide = fromUtf8(root);
    std::optional<Name> kernel = wide ? kernelPath(*wide) : std::nullopt;
    if (!kernel) {
        result.error = "bad registry path \"" + std::string(root) + "\"";
        return result;
    }
    Writer w;
    w.out = "Windows Registry Editor Version 5.00\n\n";
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    OpenOptions options;
    options.openLink = true;
    OpenResult r = openPath(h.root, nullptr, *kernel, options);
    if (!NT_SUCCESS(r.status)) {
        result.error = "no key \"" + std::string(root) + "\"";
        return result;
    }
    bool ok = true, wrote = false;
    if (std::optional<Name> path = exportPath(*r.key)) {
        bool hiveRoot = r.key->parent && !r.key->parent->parent;
        ok = w.putKey(*r.key, *path, hiveRoot, &wrote);
    } else {
        for (const auto& [upper, hiveKey] : r.key->subkeys) {
            Name path = *exportPath(*hiveKey);
            if (ok) ok = w.putKey(*hiveKey, path, true, &wrote);
        }
    }
    if (!ok) {
        result.error = w.error;
        return result;
    }
    result.text = std::move(w.out);
    return result;
}

std::optional<std::string> saveFile(const std::filesystem::path& file, std::string_view root)
{
    SaveResult saved = saveText(root);
    if (!saved) return saved.error;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot create " + file.string();
    out << saved.text;
    out.close();
    if (!out) return "cannot write " + file.string();
    return std::nullopt;
}

}  // namespace platform::registry
