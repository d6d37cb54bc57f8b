// Frame summaries of any bytes: whatever the frame claims, the dissector
// reads only within it (libFuzzer hands each input in a buffer of its exact
// size) and always answers a summary.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dissect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (vokhost::frameSummary(std::span<const std::uint8_t>(data, size)).empty()) __builtin_trap();
    return 0;
}
