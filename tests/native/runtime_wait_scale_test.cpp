// The factor by which tests shorten the kit's long waits: only a factor in (0, 1] counts.
#include <gtest/gtest.h>

#include "utils/runtime/wait_scale.hpp"

namespace {

using kx::rt::parse_wait_scale;

TEST(WaitScale, TakesAFactorThatShortensWaits) {
    EXPECT_DOUBLE_EQ(parse_wait_scale("0.1"), 0.1);
    EXPECT_DOUBLE_EQ(parse_wait_scale("1"), 1.0);
    EXPECT_DOUBLE_EQ(parse_wait_scale("1e-3"), 1e-3);
}

TEST(WaitScale, LeavesWaitsAsTheyAreForAnythingElse) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "0", "-0.5", "2", "nan", "inf",
                              "0.5s", "fast", "1e999"}) {
        EXPECT_DOUBLE_EQ(parse_wait_scale(value), 1.0) << (value ? value : "(null)");
    }
}

}  // namespace
