// The network configuration value that the fixed-binding mark walks: any
// blob is walked without reading outside it (AddressSanitizer watches), and
// is changed at most in the one flags word.
#include <platform/registry.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 4096) return 0;
    platform::registry::reset();
    HANDLE key = nullptr;
    if (DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Network", &key) != 0) std::abort();
    DrvRegSetValue(key, "config", REG_BINARY, data, static_cast<ULONG>(size));
    DrvRegCloseKey(key);
    DrvApplyBindingLock(size & 1);
    auto after = platform::registry::readValue("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Network", "config");
    if (!after || after->data.size() != size) std::abort();
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i) changed += after->data[i] != data[i];
    if (changed > 4) std::abort();
    platform::registry::reset();
    return 0;
}
