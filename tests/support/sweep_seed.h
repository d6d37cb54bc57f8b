// The seed of a random failure sweep: VOK_SWEEP_SEED when set (to repeat a
// failing run), otherwise one from the system; printed and recorded with the
// test either way.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace vok_test {

inline std::uint32_t sweepSeed(const char* sweep)
{
    std::uint32_t seed = std::random_device{}();
    if (const char* given = std::getenv("VOK_SWEEP_SEED")) seed = std::uint32_t(std::strtoul(given, nullptr, 0));
    std::printf("%s seed %u (set VOK_SWEEP_SEED to repeat)\n", sweep, seed);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

}  // namespace vok_test
