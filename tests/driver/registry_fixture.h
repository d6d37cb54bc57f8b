// A driver test that starts from an empty registry (optionally loaded from
// export text) with an allocated, uninitialised context, and checks that the
// driver left no key handle open.
#pragma once
#include <gtest/gtest.h>
#include <platform/registry.h>

#include <string>

#include "context.h"

namespace vok_test {

class DriverRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::registry::reset();
        ASSERT_EQ(DrvAllocateContext(), StatusSuccess);
    }
    void TearDown() override
    {
        EXPECT_EQ(platform::registry::openKeyHandles(), 0u) << "the driver left key handles open";
        if (DrvContext != nullptr) {
            EXPECT_EQ(DrvFreeContext(), StatusSuccess);
        }
        platform::registry::reset();
    }
    // Loads export text (without its header line) into the hive.
    void load(const std::string& body)
    {
        auto error = platform::registry::loadText("Windows Registry Editor Version 5.00\n\n" + body, "test.reg");
        ASSERT_FALSE(error) << error->message();
    }
};

inline constexpr const char* kParametersPath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters";
inline constexpr const char* kServicePath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK";

}  // namespace vok_test
