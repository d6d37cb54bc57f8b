// Whether a plugin offers a callback.
#include <gtest/gtest.h>

#include "notify.h"

TEST(PluginOffersCallback, VersionAndEntryDecide)
{
    PluginCharacteristics chars{};
    PluginRegistration plugin{};
    EXPECT_EQ(PluginOffersCallback(&plugin, CallbackNotify), StatusNoCharacteristics);
    plugin.characteristics = &chars;
    auto handler = reinterpret_cast<PVOID>(0x1234);
    const struct {
        ULONG version;
        ULONG entry;
        bool present;
        StatusCode expected;
    } cases[] = {
        {1, CallbackFilterSend, true, StatusSuccess},
        {1, CallbackFilterSend, false, StatusNoCallback},
        {0x10002, CallbackNotify, true, StatusNoCallback},  // below 1.3
        {0x10003, CallbackNotify, true, StatusSuccess},
        {0x10003, CallbackRequest, true, StatusNoCallback},  // below 2.0
        {0x20000, CallbackRequestResult, true, StatusSuccess},
        {0x20005, CallbackAttach, true, StatusSuccess},
        {0x20005, CallbackCount, true, StatusNoCallback},  // no such entry
    };
    for (const auto& c : cases) {
        chars = {};
        chars.version = c.version;
        if (c.present && c.entry < CallbackCount) chars.callbacks[c.entry] = handler;
        EXPECT_EQ(PluginOffersCallback(&plugin, c.entry), c.expected) << "version " << c.version << " entry " << c.entry;
    }
}
