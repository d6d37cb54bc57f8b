// Helpers shared by the platform's own modules; not part of its interface.
#pragma once
#include <nt/ke.h>

#include <string>

namespace platform::detail {

// Reports a verifier violation against `routine` unless the caller runs at
// PASSIVE_LEVEL. Answers whether the level was right.
bool requirePassive(const char* routine);
// The same for routines callable up to `maxIrql`.
bool requireIrqlAtMost(const char* routine, KIRQL maxIrql);

}  // namespace platform::detail

namespace platform::detail {
// TRUE when the byte at `address` can be read without a fault.
bool probeRead(const void* address);
}  // namespace platform::detail
