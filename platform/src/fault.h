// The low-resource simulation's hook for the platform's allocators.
#pragma once
#include <platform/verifier.h>

namespace platform::detail {

// Counts an allocation attempt of `kind` and answers whether a failure rule
// makes it fail. `length` is the size in bytes (memory) or descriptors (pools).
bool injectFailure(verifier::Allocation kind, std::size_t length, ULONG tag = 0);

}  // namespace platform::detail
