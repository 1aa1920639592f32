// Float to integer conversions at the edges of each integer's range.
#include "utils/saturating_cast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using kx::saturating_cast;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(SaturatingCast, TruncatesTowardZeroInsideTheRange) {
    EXPECT_EQ(saturating_cast<std::int16_t>(-1.9f), -1);
    EXPECT_EQ(saturating_cast<std::int16_t>(1.9f), 1);
    // The fraction is cut before the sign matters: -0.9 becomes 0, which is within the unsigned
    // range.
    EXPECT_EQ(saturating_cast<std::uint16_t>(-0.9f), 0);
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967040.0f), 4294967040u);  // largest below 2^32
    // The literal rounds to 2^64 - 2^40, the largest float below 2^64, so it must convert exactly
    // and not saturate.
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446743e19f), 18446742974197923840ull);
}

TEST(SaturatingCast, OutOfRangeGivesTheNearestBoundAndNanGivesZero) {
    EXPECT_EQ(saturating_cast<std::int16_t>(32768.0f), 32767);
    EXPECT_EQ(saturating_cast<std::int16_t>(-32769.0f), -32768);
    EXPECT_EQ(saturating_cast<std::uint16_t>(65536.0f), 65535);
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0f), 4294967295u);
    // As a float, kU64Max rounds up to 2^64, so a check for values greater than that bound would
    // let this input through to an undefined conversion.
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744e19f), kU64Max);  // 2^64
    EXPECT_EQ(saturating_cast<std::uint64_t>(kInf), kU64Max);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-kInf), 0u);
    EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
    // NaN compares false with every bound, so range checks alone do not catch it; its sign must
    // not matter either.
    for (float nan : {kNan, -kNan}) {
        EXPECT_EQ(saturating_cast<std::int16_t>(nan), 0);
        EXPECT_EQ(saturating_cast<std::uint64_t>(nan), 0u);
    }
}

}  // namespace
