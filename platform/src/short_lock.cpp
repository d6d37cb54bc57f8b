// The contended wait of platform::ShortLock.
#include <platform/short_lock.h>

#include "host.h"

namespace platform {

void ShortLock::contended()
{
    for (unsigned spins = 0;; ++spins) {
        if (try_lock()) return;
        // Threads are processors the host may preempt: after a short spin,
        // give the holder a chance to run.
        if (spins < 64) {
            platform::host::spinPause();
        } else {
            platform::host::yieldProcessor();
        }
    }
}

}  // namespace platform
