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

thread_local PDRIVER_OBJECT workingFor = nullptr;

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

DriverScope::DriverScope(PDRIVER_OBJECT driver) : saved_(workingFor) { workingFor = driver; }

DriverScope::~DriverScope() { workingFor = saved_; }

std::u16string toU16(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string toU16(const std::string& s)
{
    // Object names are ASCII in practice; other bytes are widened as Latin-1.
    std::u16string out;
    out.reserve(s.size());
    for (unsigned char c : s) out.push_back(c);
    return out;
}

std::string toUtf8(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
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
