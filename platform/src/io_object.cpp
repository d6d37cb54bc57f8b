// The object manager's part of the I/O manager: reference-counted driver,
// device and file objects, the routines that take and drop references, and
// object-name helpers.
//
// Each object is a hidden header followed by the body drivers see. The
// header is found by address; a table of live bodies lets the verifier
// reject a pointer that is not (or no longer) an object instead of reading
// through it.
#include "internal.h"
#include "io_internal.h"

#include <platform/text.h>
#include <platform/verifier.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

using platform::detail::ObjectDestructor;
using platform::detail::ObjectKind;

struct alignas(8) ObjectHeader {
    ObjectKind kind;
    LONG pointerCount;  // guarded by Objects::lock
    ObjectDestructor destroy;
};

struct Objects {
    std::mutex lock;
    std::unordered_map<const void*, ObjectHeader*> live;  // body -> header; guarded by lock
};

Objects& objects()
{
    static Objects* o = new Objects;  // never destroyed: drivers may release late
    return *o;
}

void destroyObject(void* body, ObjectHeader* header)
{
    if (header->destroy != nullptr) header->destroy(body);
    std::free(header);
}

}  // namespace

namespace platform::detail {

void* createObject(ObjectKind kind, std::size_t bodySize, ObjectDestructor destroy)
{
    auto* header = static_cast<ObjectHeader*>(std::calloc(1, sizeof(ObjectHeader) + bodySize));
    if (header == nullptr) return nullptr;
    header->kind = kind;
    header->pointerCount = 1;
    header->destroy = destroy;
    void* body = header + 1;
    Objects& o = objects();
    std::lock_guard guard(o.lock);
    o.live.emplace(body, header);
    return body;
}

bool isLiveObject(const void* body, ObjectKind kind)
{
    Objects& o = objects();
    std::lock_guard guard(o.lock);
    auto it = o.live.find(body);
    return it != o.live.end() && it->second->kind == kind;
}

PDRIVER_OBJECT currentDriver() { return workingFor; }

std::u16string toU16(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string toU16(const std::string& s)
{
    // UTF-8; a byte that does not begin a well-formed sequence is taken as
    // Latin-1, so no name is lost.
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned char b = byte(i);
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            ok = (byte(i + k) & 0xC0) == 0x80;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!ok) {
            out.push_back(b);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

std::string toUtf8(const std::u16string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = s[i];
        // A surrogate pair is one character; an unpaired surrogate is written
        // as it stands.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::u16string nameKey(const std::u16string& name)
{
    std::u16string key = name;
    for (char16_t& c : key) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    for (const std::u16string prefix : {u"\\DOSDEVICES\\", u"\\GLOBAL??\\"}) {
        if (key.compare(0, prefix.size(), prefix) == 0) {
            key = u"\\??\\" + key.substr(prefix.size());
            break;
        }
    }
    return key;
}

}  // namespace platform::detail

extern "C" LONG_PTR FASTCALL ObfReferenceObject(PVOID object)
{
    platform::detail::requireIrqlAtMost("ObfReferenceObject", DISPATCH_LEVEL);
    Objects& o = objects();
    std::lock_guard guard(o.lock);
    auto it = o.live.find(object);
    if (it == o.live.end()) {
        platform::verifier::report("ObfReferenceObject", "referenced a pointer that is not a live object");
        return 0;
    }
    return ++it->second->pointerCount;
}

extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID object)
{
    platform::detail::requireIrqlAtMost("ObfDereferenceObject", DISPATCH_LEVEL);
    ObjectHeader* header = nullptr;
    {
        Objects& o = objects();
        std::lock_guard guard(o.lock);
        auto it = o.live.find(object);
        if (it == o.live.end()) {
            platform::verifier::report("ObfDereferenceObject",
                                       "dereferenced a pointer that is not a live object (released once too often?)");
            return 0;
        }
        LONG left = --it->second->pointerCount;
        if (left > 0) return left;
        header = it->second;
        o.live.erase(it);
    }
    // The last reference. A file object's close request must run at
    // PASSIVE_LEVEL; from a raised level it is handed to a worker, as the
    // object manager defers deletion to a system thread.
    if (header->kind == ObjectKind::File && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        std::thread([object, header] { destroyObject(object, header); }).detach();
    } else {
        destroyObject(object, header);
    }
    return 0;
}

std::u16string platform::utf16(const std::string& text) { return platform::detail::toU16(text); }
std::string platform::utf8(const std::u16string& text) { return platform::detail::toUtf8(text); }
