// Plugin notifications.
#include "notify.h"

const ULONG CallbackMinimumVersion[CallbackCount] = {
    1, 1, 1, 1, 1, 1, 0x10003, 1, 0x10003, 0x10003, 0x20000, 0x20000,
};

// Any IRQL.
StatusCode PluginOffersCallback(const PluginRegistration* plugin, ULONG entry)
{
    const PluginCharacteristics* characteristics = plugin->characteristics;
    if (characteristics == NULL) return StatusNoCharacteristics;
    if (entry >= CallbackCount) return StatusNoCallback;
    if (characteristics->version < CallbackMinimumVersion[entry]) return StatusNoCallback;
    if (characteristics->callbacks[entry] == NULL) return StatusNoCallback;
    return StatusSuccess;
}
