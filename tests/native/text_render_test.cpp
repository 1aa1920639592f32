// Expected texts are the kit's renderings as its messages show them, tabulated.
#include "utils/text_render.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kx::text;

// The tables also negate these constants. Negating a NaN flips only its sign bit, and the expected
// text stays "NaN", while a negated infinity reads "-inf".
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNanD = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfD = std::numeric_limits<double>::infinity();

struct F32Case {
    float value;
    const char* display;
    // Doubles as the trace label of the row, so a failure names the value it belongs to.
    const char* debug;
};

// 0.29f * 100 in f32 arithmetic: the register scaling the kit relies on.
float f32_product(float a, float b) {
    // The volatile read stops the product from being folded at compile time, so the multiplication
    // runs on a real float operand. 0.29f is about 0.28999999166, and a hundred times that is
    // 28.999999166, which lies nearer to 29 than to the next float below, 28.9999981. The result
    // is therefore exactly 29.
    volatile float x = a;
    return x * b;
}

TEST(TextRenderF32, ShortestAndLiteralForms) {
    // The display column never uses an exponent and pads with zeros instead. The debug column adds
    // ".0" to whole numbers and changes to an exponent from 1e16 upwards and below 1e-4. Only
    // digits needed to identify the float are kept: 123456789.0f is stored as 123456792, the
    // digits 12345679 already single it out, and the last place is filled with 0.
    const F32Case cases[] = {
        {0.0f, "0", "0.0"},
        {-0.0f, "-0", "-0.0"},
        {15.0f, "15", "15.0"},
        {-2.5f, "-2.5", "-2.5"},
        {0.1f, "0.1", "0.1"},
        {0.3f, "0.3", "0.3"},
        {1.0f / 3.0f, "0.33333334", "0.33333334"},
        {f32_product(0.29f, 100.0f), "29", "29.0"},
        {65535.0f, "65535", "65535.0"},
        {16777217.0f, "16777216", "16777216.0"},  // not representable: rounds to 2^24
        {123456789.0f, "123456790", "123456790.0"},
        // Exactly halfway between the shortest candidates .2 and .3: the upper one is taken.
        {3456268.25f, "3456268.3", "3456268.3"},
        {1e20f, "100000000000000000000", "1e20"},
        {1e16f, "10000000000000000", "1e16"},
        {9.999999e15f, "9999999000000000", "9999999000000000.0"},
        {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38"},
        {1e-4f, "0.0001", "0.0001"},
        {9.9999e-5f, "0.000099999", "9.9999e-5"},
        {1.5e-5f, "0.000015", "1.5e-5"},
        {1e-7f, "0.0000001", "1e-7"},
        {1.17549435e-38f, "0.000000000000000000000000000000000000011754944", "1.1754944e-38"},
        {1e-45f, "0.000000000000000000000000000000000000000000001", "1e-45"},
        {kNanF, "NaN", "NaN"},
        {-kNanF, "NaN", "NaN"},
        {kInfF, "inf", "inf"},
        {-kInfF, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(shortest_f32(c.value), c.display);
        EXPECT_EQ(float_literal_f32(c.value), c.debug);
    }
}

struct F64Case {
    double value;
    // A std::string rather than a pointer, because the extreme rows build their text at run time:
    // 5e-324 needs 323 zeros between the point and its 5.
    std::string display;
    std::string debug;
};

TEST(TextRenderF64, ShortestAndLiteralForms) {
    // Doubles change to an exponent at the same places as floats, 1e16 and 1e-4, but need up to 17
    // digits. The largest double shows 17 digits and then 292 zeros, 309 in all.
    const F64Case cases[] = {
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {2.0 / 3.0, "0.6666666666666666", "0.6666666666666666"},
        {0.1f, "0.10000000149011612", "0.10000000149011612"},  // the f32 0.1 seen as f64
        {1e15, "1000000000000000", "1000000000000000.0"},
        {1e16, "10000000000000000", "1e16"},
        {1e21, "1000000000000000000000", "1e21"},
        {1e-4, "0.0001", "0.0001"},
        {1e-5, "0.00001", "1e-5"},
        {5e-324, "0." + std::string(323, '0') + "5", "5e-324"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0'),
         "1.7976931348623157e308"},
        {-1.5e300, "-15" + std::string(299, '0'), "-1.5e300"},
        {-0.0, "-0", "-0.0"},
        {kNanD, "NaN", "NaN"},
        {-kInfD, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(shortest_f64(c.value), c.display);
        EXPECT_EQ(float_literal_f64(c.value), c.debug);
    }
}

// The shortest form must read back as the same value.
TEST(TextRenderF32, ShortestRoundTripsAcrossBinades) {
    // The walk starts at the smallest subnormal and has a fixed seed, so each run tests the same
    // values and a failure can be repeated.
    std::uint32_t bits = 0x00000001;
    for (int i = 0; i < 4000; ++i) {
        float v;
        // Copying the bytes reinterprets the bit pattern as a float without breaking the aliasing
        // rules, which a pointer cast would do.
        std::memcpy(&v, &bits, sizeof v);
        const std::string text = shortest_f32(v);
        // Checks the plain notation for arbitrary values, where the table above covers only chosen
        // ones.
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the overflow of this
        // congruential step is intended and well defined.
        bits = bits * 1664525u + 1013904223u;
        // The mask clears the sign bit and the lowest exponent bit. The exponent field then stays
        // at 254 or less, and 255, which would mean infinity or NaN, cannot occur. NaN would fail
        // the comparison above, since it never equals itself.
        bits &= 0x7F7FFFFF;  // finite, positive
    }
}

struct FixedCase {
    double value;
    int decimals;
    const char* expected;
};

TEST(TextRenderFixed, F64RoundsExactValueHalfToEven) {
    // Rounding looks at the stored binary value, not at the decimal written here. 0.125 is stored
    // exactly, so it is a true tie and goes to the even digit 2, and 0.375 goes to 8. 2.675 is
    // stored as 2.67499999999999982, which is no tie and rounds down.
    const FixedCase cases[] = {
        {0.125, 2, "0.12"},  // exact ties go to even
        {0.375, 2, "0.38"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {-1.5, 0, "-2"},
        {1.005, 2, "1.00"},  // 1.00499999999999989...: below the tie
        {2.675, 2, "2.67"},
        {0.045, 2, "0.04"},
        {-0.005, 2, "-0.01"},  // 0.005000000000000000104...: above the tie
        {123.456, 1, "123.5"},
        {0.1, 20, "0.10000000000000000555"},
        {1e21, 2, "1000000000000000000000.00"},
        {5e-324, 3, "0.000"},
        {0.0, 0, "0"},
        {-0.0, 2, "-0.00"},
        {-0.001, 2, "-0.00"},  // rounds to zero, keeps the sign
        {-0.004, 2, "-0.00"},
        {kNanD, 2, "NaN"},
        {-kNanD, 2, "NaN"},
        {kInfD, 2, "inf"},
        {-kInfD, 2, "-inf"},
        {3.7, -1, "4"},  // a negative precision counts as none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(fixed_f64(c.value, c.decimals), c.expected);
    }
}

TEST(TextRenderFixed, F32UsesTheExactF32Value) {
    // The float must not be replaced by the decimal it was written as: 0.1f is 0.10000000149, so
    // ten decimals end in 15, where a double 0.1 would end in 00. The largest float likewise shows
    // all 39 exact digits, while shortest_f32 fills up with zeros after eight.
    const struct {
        float value;
        int decimals;
        const char* expected;
    } cases[] = {
        {0.1f, 2, "0.10"},
        {0.1f, 10, "0.1000000015"},
        {f32_product(0.29f, 100.0f), 2, "29.00"},
        {0.125f, 2, "0.12"},
        {0.375f, 2, "0.38"},
        {1.005f, 2, "1.00"},
        {16777217.0f, 1, "16777216.0"},
        {3.4028235e38f, 0, "340282346638528859811704183484516925440"},
        {1e-45f, 3, "0.000"},
        {-0.0f, 2, "-0.00"},
        {kNanF, 2, "NaN"},
        {-kInfF, 0, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(fixed_f32(c.value, c.decimals), c.expected);
    }
}

TEST(TextRenderFixed, PrecisionBeyondTheExactDigitsPadsWithZeros) {
    // 5e-324 is 2^-1074, whose exact decimal expansion has 1074 places. Asking for 1100 leaves 26
    // places with no digit of their own.
    const std::string text = fixed_f64(5e-324, 1100);
    // The 2 stands for the leading "0.". This has to be an ASSERT because substr throws when its
    // start lies past the end of a shorter text.
    ASSERT_EQ(text.size(), 2u + 1100u);
    EXPECT_EQ(text.substr(0, 5), "0.000");
    EXPECT_EQ(text.substr(2 + 1074 - 16, 16), "8265533447265625");  // last exact digits
    EXPECT_EQ(text.substr(2 + 1074), std::string(26, '0'));
}

TEST(TextRenderStr, QuotedTextEscapes) {
    // Printable text such as é, µ and the emoji passes through unchanged; the other code points
    // are escaped in lower-case hex without leading zeros. A truncated e2 82 is one valid
    // beginning and gives one U+FFFD, but a0 may not follow ed, so ed a0 80 gives three. The
    // literals holding \xff are split before the b because a hex escape would otherwise swallow
    // that letter as another digit.
    const struct {
        // A std::string, so that a row can hold an embedded NUL: "x\0y" is built with its length
        // 3, where a plain pointer would end after the x.
        std::string input;
        const char* expected;
    } cases[] = {
        {"", R"("")"},
        {"COM3", R"("COM3")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"'single'", R"("'single'")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},  // C1 controls
        {"\xc2\xa0|\xc2\xad|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u{a0}|\u{ad}|\u{200b}|\u{feff}")"},
        {"\xe2\x80\xa8\xee\x80\x80", R"("\u{2028}\u{e000}")"},  // line separator, private use
        {"e\xcc\x81|\xcd\xb8", R"("e\u{301}|\u{378}")"},        // combining mark, unassigned
        {"caf\xc3\xa9 \xc2\xb5s \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xc2\xb5s \xf0\x9f\x98\x80\""},
        // Not UTF-8: each maximal ill-formed sequence becomes U+FFFD.
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xe2\x82", "\"\xef\xbf\xbd\""},                              // truncated 3-byte sequence
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(quoted_text(c.input), c.expected);
    }
}

TEST(TextRenderList, ElementsUseTheirLiteralForm) {
    EXPECT_EQ(list(std::vector<int>{1, 2}), "[1, 2]");
    EXPECT_EQ(list(std::vector<std::int16_t>{-1, 300}), "[-1, 300]");
    EXPECT_EQ(list(std::vector<std::uint8_t>{0, 255}), "[0, 255]");  // numbers, not characters
    EXPECT_EQ(list(std::vector<std::int8_t>{-128}), "[-128]");
    // The largest unsigned 64-bit value would come out as -1 if an element passed through a signed
    // type.
    EXPECT_EQ(list(std::vector<std::uint64_t>{18446744073709551615u}), "[18446744073709551615]");
    EXPECT_EQ(list(std::vector<float>{1.0f, 2.5f, 1e20f}), "[1.0, 2.5, 1e20]");
    EXPECT_EQ(list(std::vector<double>{0.1 + 0.2}), "[0.30000000000000004]");
    EXPECT_EQ(list(std::vector<std::string>{"a", "b\n"}), R"(["a", "b\n"])");
    // vector<bool> hands out proxy objects instead of real bools, so its elements need to be
    // recognised as booleans too.
    EXPECT_EQ(list(std::vector<bool>{true, false}), "[true, false]");
    // The element form applies recursively, and an empty inner list still shows its brackets.
    EXPECT_EQ(list(std::vector<std::vector<float>>{{1.0f}, {}}), "[[1.0], []]");
    EXPECT_EQ(list(std::vector<float>{}), "[]");
    const std::array<std::uint16_t, 2> words{7, 65535};
    EXPECT_EQ(list(words), "[7, 65535]");
    // A pointer converts to bool by a standard conversion, which overload resolution prefers to
    // building a std::string. Text literals therefore need handling of their own.
    EXPECT_EQ(literal("abc"), R"("abc")");  // a string literal is text, not a bool
}

TEST(TextRenderList, HexBytesAreUpperCaseTwoDigits) {
    const std::uint8_t bytes[] = {0x7E, 0x03, 0xFF, 0x00, 0xa5};
    // 03 and 00 keep their leading zero, a5 is raised to A5, and there is neither a 0x prefix nor
    // quotes around an element.
    EXPECT_EQ(hex_bytes(bytes), "[7E, 03, FF, 00, A5]");
    EXPECT_EQ(hex_bytes({}), "[]");
}

TEST(TextRenderDuration, PicksTheLargestNonZeroUnit) {
    // The value is divided by the chosen unit and trailing zeros are dropped: 1500 ns become
    // 1.5µs, and 1'001'000 ns become 1.001ms. In the last row the 4 s carried over from the
    // nanoseconds would overflow the seconds, so the result stops at the largest representable
    // duration instead of wrapping to a small one.
    const struct {
        std::uint64_t secs;
        std::uint32_t nanos;
        const char* expected;
    } cases[] = {
        {0, 0, "0ns"},
        {0, 999, "999ns"},
        {0, 1500, "1.5\u00B5s"},
        {0, 250'000, "250\u00B5s"},
        {0, 1'001'000, "1.001ms"},
        {0, 10'100'000, "10.1ms"},
        {0, 120'000'000, "120ms"},
        {1, 0, "1s"},
        {1, 500'000'000, "1.5s"},
        {1, 1, "1.000000001s"},
        {3600, 0, "3600s"},
        {18446744073709551615u, 999'999'999, "18446744073709551615.999999999s"},
        {0, 2'500'000'000u, "2.5s"},  // nanoseconds past a second carry over
        {18446744073709551615u, 4'000'000'000u, "18446744073709551615.999999999s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(duration_text(c.secs, c.nanos), c.expected);
    }
}

TEST(TextRenderDuration, ChronoDurationsConvert) {
    using namespace std::chrono_literals;
    EXPECT_EQ(duration_text(120ms), "120ms");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(250us), "250\u00B5s");
    EXPECT_EQ(duration_text(0ns), "0ns");
    // Seconds are the largest unit, so hours are not shortened any further.
    EXPECT_EQ(duration_text(std::chrono::hours(2)), "7200s");
    // A negative duration has no form of its own and is shown as zero.
    EXPECT_EQ(duration_text(-5ms), "0ns");
    // This many seconds would overflow a signed 64-bit nanosecond count, so the conversion has to
    // keep whole seconds apart from the remainder.
    EXPECT_EQ(duration_text(std::chrono::seconds::max()), "9223372036854775807s");
}

}  // namespace
