// What vokhost tells its user: the driver's state in plain terms, and the
// verifier's findings.
#pragma once
#include <nt/ntdef.h>

#include <string>
#include <vector>

namespace vokhost {

// "STATUS_SUCCESS (0x00000000)" and the like, for the statuses a load meets.
std::string statusText(NTSTATUS status);

// The parameters the driver put in force, name and value, in reading order.
std::vector<std::pair<std::string, ULONG>> parametersInForce();

}  // namespace vokhost
