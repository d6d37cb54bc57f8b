// Host-side settings of the emulated machine.
#pragma once
#include <nt/ntdef.h>

#include <string>
#include <vector>

namespace platform {

// The version PsGetVersion answers (default 5.1, build 2600).
void setOsVersion(ULONG major, ULONG minor, ULONG build = 2600);

// The processors KeQueryActiveProcessors answers (bit n: processor n).
// Default: one per host core, up to 32. A DPC worker exists per processor
// that has had a DPC queued to it.
void setActiveProcessors(ULONG mask);
ULONG activeProcessors();
// Waits until no DPC is queued or running on any processor; false when
// that has not happened within the time. PASSIVE_LEVEL, outside DPCs.
bool waitForIdleDpcs(unsigned timeoutMilliseconds = 10000);

// What drivers printed with DbgPrint since the last call, one entry per
// call, oldest first; the record is emptied.
std::vector<std::string> takeDebugOutput();

}  // namespace platform
