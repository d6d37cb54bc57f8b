// Host-side settings of the emulated machine.
#pragma once
#include <nt/ntdef.h>

namespace platform {

// The version PsGetVersion answers (default 5.1, build 2600).
void setOsVersion(ULONG major, ULONG minor, ULONG build = 2600);

}  // namespace platform
