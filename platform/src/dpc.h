// The DPC queues inside the platform, for the verifier's list of held objects.
#pragma once
#include <nt/ke.h>

#include <vector>

namespace platform::detail {

struct QueuedDpc {
    const void* dpc;
    ULONG processor;
    const void* routine;
};
// Every DPC now queued, processor by processor in queue order.
std::vector<QueuedDpc> queuedDpcs();

}  // namespace platform::detail
