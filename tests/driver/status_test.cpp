// The two tests of a StatusCode: success, and a fault charged to a plugin.
#include <gtest/gtest.h>
#include <vok/status.h>

#include <cstdio>
#include <string>

namespace {

struct StatusCase {
    StatusCode code;
    bool success;
    bool pluginFault;
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, Classification)
{
    const StatusCase& c = GetParam();
    EXPECT_EQ(StatusIsSuccess(c.code), c.success) << std::hex << c.code;
    EXPECT_EQ(StatusIsPluginFault(c.code), c.pluginFault) << std::hex << c.code;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StatusTest,
    ::testing::Values(StatusCase{0, true, false}, StatusCase{StatusSuccess, true, false},
                      StatusCase{StatusDrop, true, false},
                      StatusCase{0x61230002UL, false, false},  // informational
                      StatusCase{0xA1230003UL, false, false},  // warning
                      StatusCase{0xE1230008UL, false, false},  // error, not the plugin's
                      StatusCase{0xE1230001UL, false, false}, StatusCase{0xE1238001UL, false, true},
                      StatusCase{0xE1238003UL, false, true}, StatusCase{0xE123800DUL, false, true},
                      StatusCase{0xE1248003UL, false, false},  // another facility
                      StatusCase{0xC0000005UL, false, false}),
    [](const auto& info) {
        char name[16];
        std::snprintf(name, sizeof name, "x%08lX", info.param.code);
        return std::string(name);
    });

}  // namespace
