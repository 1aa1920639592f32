// Text helpers. Device text: a hand stores serial numbers and version strings as 8-bit
// characters packed two to a 16-bit register, high byte first, padded with zeros. UTF-8: names
// the system gives (device files, interfaces) are bytes, while Python and JSON take only UTF-8.
// Numbers in text: the system's own files and the port names the kit makes hold plain decimals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// Registers of an identity text (serial number, firmware and hardware version): 20 characters.
inline constexpr std::size_t kDeviceTextRegisters = 10;

// Reads each byte as the character of the same code point (Latin-1), cuts at the first zero
// byte and strips control characters (U+0000..U+001F, U+007F..U+009F) from both ends only.
// The result is UTF-8.
std::string registers_to_string(std::span<const std::uint16_t> registers);

// Packs the UTF-8 bytes of `text` two to a register, high byte first, a lone last byte in the
// high half. Bytes past 2 * count are dropped (a multi-byte character may be cut through), and
// zero registers pad the result to exactly `count` registers.
std::vector<std::uint16_t> string_to_registers(std::string_view text,
                                               std::size_t count = kDeviceTextRegisters);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with each ill-formed UTF-8 sequence (each maximal subpart of one) replaced by U+FFFD;
// well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view text);

// `text` without the ASCII white space (space, tab, line feed, carriage return, vertical tab,
// form feed) at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

// An optional '+' and then one or more decimal digits, nothing else (no white space, no sign
// '-'), whose value fits 32 bits; anything else gives nothing.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace kx
