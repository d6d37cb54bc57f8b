// The kernel handle table: handles are opaque values that name referenced
// objects of any kind derived from KernelObject (the registry keys are one).
// ZwClose closes a handle of any kind through this table.
#pragma once
#include <nt/ntdef.h>

#include <cstddef>
#include <memory>
#include <typeinfo>

namespace platform::detail {

// Base of every object a handle can name. The object lives while a handle or
// another reference holds it.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // The kind's name, for messages ("Key", "File").
    virtual const char* kindName() const = 0;
    // Called when a handle to the object is closed (before the reference is
    // dropped); the default does nothing.
    virtual void handleClosed() {}
};

struct HandleEntry {
    std::shared_ptr<KernelObject> object;
    ACCESS_MASK grantedAccess = 0;
};

// Enters a new handle for `object`. Handle values are multiples of four with
// the kernel-handle bit set and are not reused while the table holds fewer
// than 2^28 handles, so a stale handle is recognised as invalid.
HANDLE insertHandle(std::shared_ptr<KernelObject> object, ACCESS_MASK grantedAccess);

// The entry of `handle`, or an empty entry when it is not open.
HandleEntry lookupHandle(HANDLE handle);

// Removes `handle`; FALSE when it was not open.
bool removeHandle(HANDLE handle);

// The number of open handles whose object is of type T.
std::size_t countHandles(const std::type_info& kind);

// Lookup of a handle of a given kind: STATUS_INVALID_HANDLE when not open,
// STATUS_OBJECT_TYPE_MISMATCH when it names another kind, STATUS_ACCESS_DENIED
// when the handle lacks any of `required`.
template <class T>
NTSTATUS referenceHandle(HANDLE handle, ACCESS_MASK required, std::shared_ptr<T>* out,
                         ACCESS_MASK* granted = nullptr)
{
    HandleEntry entry = lookupHandle(handle);
    if (!entry.object) return STATUS_INVALID_HANDLE;
    auto typed = std::dynamic_pointer_cast<T>(entry.object);
    if (!typed) return STATUS_OBJECT_TYPE_MISMATCH;
    if ((entry.grantedAccess & required) != required) return STATUS_ACCESS_DENIED;
    if (granted) *granted = entry.grantedAccess;
    *out = std::move(typed);
    return STATUS_SUCCESS;
}

}  // namespace platform::detail
