/*
 * Checks the text helpers: packing text into 16-bit registers and back, repairing ill-formed
 * UTF-8, parsing decimals and trimming white space. Most tests walk a local table of inputs and
 * expected results, with SCOPED_TRACE naming the row that failed. The two register conversions are
 * tested apart and then chained, where the decoder's cut at the first zero byte undoes the
 * encoder's zero padding. The tests share no state and can run in any order.
 */
#include "utils/string_utils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using kx::registers_to_string;
using kx::string_to_registers;
using Regs = std::vector<std::uint16_t>;

// Bytes are taken high half first, cut at the first zero, stripped of control characters at both
// ends and read as Latin-1. So 0x7F85, 0x4142, 0x9F1F gives 7F 85 41 42 9F 1F, of which "AB" is
// left. Some expected texts are split into two literals because a hex escape would otherwise
// swallow a following letter such as B.
TEST(RegistersToString, DecodesCutsAndTrims) {
    const struct {
        const char* name;
        Regs regs;
        std::string expected;
    } cases[] = {
        {"serial number padded with zeros", {0x4B58, 0x5542, 0, 0, 0, 0, 0, 0, 0, 0}, "KXUB"},
        {"leading zero byte empties the text", {0x0041, 0x4243}, ""},
        {"empty sequence", {}, ""},
        {"cut at the first zero byte, in a low half", {0x4142, 0x4300, 0x4445}, "ABC"},
        {"blanks at both ends stay", {0x2041, 0x4220}, " AB "},
        {"control characters at both ends go", {0x0141, 0x4202}, "AB"},
        {"DEL and C1 controls at the ends go", {0x7F85, 0x4142, 0x9F1F}, "AB"},
        {"control characters inside stay",
         {0x4101, 0x4200},
         "A\x01"
         "B"},
        {"only control characters", {0x0102, 0x7F9F}, ""},
        {"Latin-1 byte becomes a two-byte UTF-8 character",
         {0xE941},
         "\xC3\xA9"
         "A"},
        {"0xA0 is no control character",
         {0xA041},
         "\xC2\xA0"
         "A"},
        {"0xFF", {0x41FF}, "A\xC3\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registers_to_string(c.regs), c.expected);
    }
}

// Without a count the result is ten registers, or 20 bytes. "abc" becomes 0x6162, 0x6300 and eight
// zeros. The limit counts bytes and not characters, so 19 letters and a two-byte character end in
// 0x53C3, with the second byte lost.
TEST(StringToRegisters, PacksHighByteFirstAndPads) {
    const struct {
        const char* name;
        // A std::string, because the row with a zero byte inside needs its length carried along.
        std::string text;
        Regs expected;
    } cases[] = {
        {"odd length", "abc", {0x6162, 0x6300, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty", "", Regs(10, 0)},
        {"exactly 20 bytes",
         "ABCDEFGHIJKLMNOPQRST",
         {0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C, 0x4D4E, 0x4F50, 0x5152, 0x5354}},
        {"21st byte dropped",
         "ABCDEFGHIJKLMNOPQRSTU",
         {0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C, 0x4D4E, 0x4F50, 0x5152, 0x5354}},
        {"UTF-8 bytes, not code points", "\xC3\xA9", {0xC3A9, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // A two-byte character straddling the 20th byte is cut through.
        {"character cut at the limit",
         "ABCDEFGHIJKLMNOPQRS\xC3\xA9",
         {0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C, 0x4D4E, 0x4F50, 0x5152, 0x53C3}},
        {"zero byte inside is kept",
         std::string("A\0B", 3),
         {0x4100, 0x4200, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(string_to_registers(c.text), c.expected);
    }
}

// The count fixes the size of the result whatever the text: two registers hold "abcd" and drop the
// "e", while zero registers give an empty vector.
TEST(StringToRegisters, HonoursTheRegisterCount) {
    EXPECT_EQ(string_to_registers("abcde", 2), (Regs{0x6162, 0x6364}));
    EXPECT_EQ(string_to_registers("abc", 0), Regs{});
    EXPECT_EQ(string_to_registers("a", 16).size(), 16u);
}

// Holds for ASCII text of at most 20 bytes with no zero byte and no control characters at its
// ends. Other text may change: the UTF-8 bytes C3 A9 would come back as two Latin-1 characters.
TEST(StringToRegisters, RoundTripsThroughTheDecoder) {
    for (const std::string text : {"KXUTR0001", "V1.2.3", "ABCDEFGHIJKLMNOPQRST", "x"}) {
        EXPECT_EQ(registers_to_string(string_to_registers(text)), text);
    }
}

// Each ill-formed sequence (its maximal subpart) becomes one U+FFFD; well-formed text stays.
TEST(Utf8Lossy, ReplacesWhatIsNotUtf8) {
    // U+FFFD encoded in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // The number of replacements depends on how far a sequence was still possible. E2 82 is a
    // proper start of a three-byte character, so it yields one; E0 cannot be followed by 80, so E0
    // 80 80 yields three, one for each byte.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "ttyUSB0", "ttyUSB0"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"the replacement itself", r, r},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + r + "b"},
        {"invalid lead", "\xFF\xC0\xC1", r + r + r},
        {"cut short at the end", "x\xE2\x82", "x" + r},
        {"cut short by ascii", "\xE2\x82z", r + "z"},
        {"overlong", "\xE0\x80\x80", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"nul is text", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kx::utf8_lossy(c.in), c.out);
        // Text is valid exactly when the repair leaves it unchanged, which includes text that
        // already holds U+FFFD.
        EXPECT_EQ(kx::is_valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(kx::is_valid_utf8(kx::utf8_lossy(c.in)));
    }
}

// One leading plus and leading zeros are accepted; the whole text must otherwise be digits. White
// space is refused here, so padded input has to be trimmed first.
TEST(DecimalText, ParsesPlainDecimalsThatFit32Bits) {
    const struct {
        const char* text;
        // Empty means refused, which keeps a parsed 0 apart from a failure.
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"280", 280},
        {"+280", 280},
        {"0", 0},
        {"007", 7},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", {}},
        {"99999999999999999999", {}},
        {"", {}},
        {"+", {}},
        {"-1", {}},
        {"++1", {}},
        {" 1", {}},
        {"1\n", {}},
        {"12a", {}},
        {"0x10", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kx::parse_decimal_u32(c.text), c.value);
    }
}

TEST(DecimalText, TrimmingTakesAsciiWhiteSpaceFromBothEndsOnly) {
    EXPECT_EQ(kx::trim_ascii_whitespace(" \t+280\n\r\v\f"), "+280");
    EXPECT_EQ(kx::trim_ascii_whitespace("up"), "up");
    EXPECT_EQ(kx::trim_ascii_whitespace("a b"), "a b");
    EXPECT_EQ(kx::trim_ascii_whitespace(" \n "), "");
    EXPECT_EQ(kx::trim_ascii_whitespace("\xA0x\xA0"), "\xA0x\xA0");  // not ASCII white space
}

}  // namespace
