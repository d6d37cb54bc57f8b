// Tests of assertions that only checked builds make (every build but
// Release, where they vanish).
#pragma once
#include <gtest/gtest.h>

// Ends the calling test as skipped in a Release build: what follows it
// tests an assertion that only checked builds make.
#if defined(VOK_CHECKED)
#define SKIP_UNLESS_CHECKED() static_cast<void>(0)
#else
#define SKIP_UNLESS_CHECKED() GTEST_SKIP() << "tests an assertion that only checked builds make"
#endif
