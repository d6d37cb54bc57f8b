// The kernel handle table and ZwClose.
#include "handles.h"

#include "internal.h"

#include <nt/zw.h>
#include <platform/verifier.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace platform::detail {
namespace {

// Kernel handles carry the top bit, as on Windows.
constexpr std::uint32_t kKernelHandleBit = 0x80000000u;
constexpr std::uint32_t kSlotMask = 0x0FFFFFFFu;

struct Table {
    std::mutex lock;  // guards everything below
    std::unordered_map<std::uint32_t, HandleEntry> entries;
    std::uint32_t next = 1;  // next slot number to hand out
};

Table& table()
{
    static Table* t = new Table;  // never destroyed: handles may be closed at exit
    return *t;
}

std::uint32_t key(HANDLE handle) { return static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(handle)); }

}  // namespace

HANDLE insertHandle(std::shared_ptr<KernelObject> object, ACCESS_MASK grantedAccess)
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    std::uint32_t value;
    do {
        std::uint32_t slot = t.next;
        t.next = (t.next & kSlotMask) == kSlotMask ? 1 : t.next + 1;
        value = kKernelHandleBit | ((slot & kSlotMask) << 2);
    } while (t.entries.count(value) != 0);
    t.entries.emplace(value, HandleEntry{std::move(object), grantedAccess});
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

HandleEntry lookupHandle(HANDLE handle)
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.entries.find(key(handle));
    return it == t.entries.end() ? HandleEntry{} : it->second;
}

bool removeHandle(HANDLE handle)
{
    Table& t = table();
    HandleEntry entry;
    {
        std::lock_guard guard(t.lock);
        auto it = t.entries.find(key(handle));
        if (it == t.entries.end()) return false;
        entry = std::move(it->second);
        t.entries.erase(it);
    }
    // Outside the table lock: the object's own close work may take its locks.
    entry.object->handleClosed();
    return true;
}

std::size_t countHandles(const std::type_info& kind)
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    std::size_t n = 0;
    for (const auto& [value, entry] : t.entries) {
        const KernelObject& object = *entry.object;
        if (typeid(object) == kind) ++n;
    }
    return n;
}

}  // namespace platform::detail

// PASSIVE_LEVEL. Closing a handle that is not open is a driver bug: Windows
// stops the machine for a kernel handle; here the verifier reports it.
NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    platform::detail::requirePassive("ZwClose");
    if (!platform::detail::removeHandle(Handle)) {
        platform::verifier::report("ZwClose", "closing a handle that is not open");
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}
