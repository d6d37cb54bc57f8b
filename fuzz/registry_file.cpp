// Registry export files: any bytes either load or are refused with a
// reason, and a loaded hive saves to a file that loads back to the same hive.
#include <platform/registry.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::registry::reset();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto error = platform::registry::loadText(bytes, "fuzz.reg")) {
        if (error->reason.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    auto first = platform::registry::saveText();
    if (!first) return 0;
    platform::registry::reset();
    if (platform::registry::loadText(first.text, "saved.reg")) std::abort();  // our own output must load
    auto second = platform::registry::saveText();
    if (!second || second.text != first.text) std::abort();  // and round-trip exactly
    platform::registry::reset();
    return 0;
}
