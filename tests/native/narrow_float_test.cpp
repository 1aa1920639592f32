/*
 * Checks the narrowing of a double to a float against a table of exact pairs, each run as its own
 * test. NaN is tested apart, because it compares unequal even to itself and would fail the table's
 * equality check.
 */
#include "utils/narrow_float.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
    double in;
    float out;
};

class NarrowToF32 : public ::testing::TestWithParam<Case> {};

TEST_P(NarrowToF32, RoundsToNearestAndSaturatesToInfinityBeyondTheRange) {
    const Case c = GetParam();
    EXPECT_EQ(kx::narrow_to_f32(c.in), c.out) << c.in;
}

// The largest floats lie 2^104 apart, so 2^102 more is a quarter step and rounds back, while 2^103
// is exactly half and goes to the even neighbour, 2^128, which is infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, NarrowToF32,
    ::testing::Values(Case{1.0, 1.0F}, Case{0.1, 0.1F}, Case{-2.5, -2.5F},
                      Case{double(kFloatMax), kFloatMax},
                      // Just past the largest float, still nearer to it than to the next step.
                      Case{double(kFloatMax) + 0x1p102, kFloatMax},
                      Case{-(double(kFloatMax) + 0x1p102), -kFloatMax},
                      // The tie and beyond round to infinity.
                      Case{double(kFloatMax) + 0x1p103, kInf}, Case{1e40, kInf}, Case{-1e40, -kInf},
                      Case{1e308, kInf}, Case{std::numeric_limits<double>::infinity(), kInf},
                      Case{-std::numeric_limits<double>::infinity(), -kInf}));

TEST(NarrowToF32Nan, StaysNan) {
    EXPECT_TRUE(std::isnan(kx::narrow_to_f32(std::nan(""))));
}

}  // namespace
