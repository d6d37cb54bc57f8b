// The registry as the driver reads it: a fuzzed export file loaded as the
// hive, then the driver started and unloaded on it. The start may fail; it
// must not fault, break a platform rule, leave a key open or leave memory
// or objects behind.
#include <platform/loader.h>
#include <platform/registry.h>
#include <platform/verifier.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context.h"
#include "entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    platform::verifier::setSink([](const platform::verifier::Violation&) { std::abort(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::registry::reset();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (platform::registry::loadText(bytes, "fuzz.reg")) return 0;
    PDRIVER_OBJECT driver = nullptr;
    if (NT_SUCCESS(platform::loader::loadDriver("VOK", DriverEntry, &driver))) {
        if (!NT_SUCCESS(platform::loader::unloadDriver(driver))) std::abort();
    }
    if (DrvContext != nullptr) std::abort();
    if (platform::registry::openKeyHandles() != 0) std::abort();
    if (!platform::verifier::outstandingMemory().empty()) std::abort();
    platform::registry::reset();
    return 0;
}
