// The kit's text renderings of values in messages and log records: floats in their shortest,
// literal and fixed-point forms, quoted text with escapes, hex byte lists, value lists and
// durations.
//
// Users compare the kit's messages as text, and their number forms follow rules of their own that
// neither fmt nor printf has (no exponent in the shortest form, "NaN" and "inf", an integral
// float literal keeps its ".0", the sign of zero), so every number, quoted text, list or duration
// that goes into a message is rendered here and handed to fmt as a ready string.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kx::text {

// Shortest form of f32 / f64: the shortest text that reads back as the same value, never in
// exponent form
// ("15", "0.1", "100000000000000000000", "0.0000001", "-0", "NaN", "inf", "-inf").
std::string shortest_f32(float v);
std::string shortest_f64(double v);

// Float literal of f32 / f64: like the shortest form, but an integral value keeps ".0" ("15.0",
// "-0.0"), and a magnitude below 1e-4 (but not zero) or from 1e16 up is written in exponent form
// ("1e-7", "1.5e-5", "1e16", "3.4028235e38").
std::string float_literal_f32(float v);
std::string float_literal_f64(double v);

// Fixed-point form of f32 / f64: the exact binary value rounded to `decimals` places, ties to even
// ("0.12" for 0.125), the sign kept for negative zero and for negatives that round to zero
// ("-0.00"), "NaN", "inf", "-inf". A negative `decimals` counts as 0.
std::string fixed_f32(float v, int decimals);
std::string fixed_f64(double v, int decimals);

// Quoted text: double-quoted; \" \\ \n \r \t \0 escaped with a backslash; every character that
// is not printed as it stands (controls, format characters, unassigned code points,
// separators other than the space, combining marks, ...) as \u{hex} (lower case, no leading
// zeros); everything else as it stands. Bytes that are not valid UTF-8 show as U+FFFD, one per
// maximal ill-formed sequence.
std::string quoted_text(std::string_view utf8);

// Bytes as a list of two-digit upper-case hex numbers: "[7E, 03]".
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// A duration: the largest unit among s, ms, µs and ns whose integer part is
// non-zero (ns for zero), the rest as a decimal fraction without trailing zeros ("1s", "1.5s",
// "120ms", "250µs", "0ns"). `nanos` of a second or more carries into `secs` (saturating).
std::string duration_text(std::uint64_t secs, std::uint32_t nanos);

// A duration is rendered as a length of time: a negative one renders as "0ns".
template <class Rep, class Period>
requires std::integral<Rep> std::string duration_text(std::chrono::duration<Rep, Period> d) {
    using namespace std::chrono;
    if (d <= d.zero()) return duration_text(0, 0);
    const auto whole = duration_cast<seconds>(d);
    const auto rest = duration_cast<nanoseconds>(d - whole);
    return duration_text(static_cast<std::uint64_t>(whole.count()),
                         static_cast<std::uint32_t>(rest.count()));
}

// One value as a literal (floats with their point, text quoted), the building block of `list`.
// Declared before `list` so that nested sequences find each other.
inline std::string literal(float v) {
    return float_literal_f32(v);
}
inline std::string literal(double v) {
    return float_literal_f64(v);
}
inline std::string literal(std::string_view s) {
    return quoted_text(s);
}
inline std::string literal(const std::string& s) {
    return quoted_text(s);
}
inline std::string literal(const char* s) {
    return quoted_text(s);
}

// Constrained so that pointers and numbers never decay into a bool.
template <class B>
requires std::same_as<B, bool> std::string literal(B b) {
    return b ? "true" : "false";
}

// Integers in decimal. Plain `char` is excluded: whether it is a number or a letter is unclear.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(!std::same_as<T, char>)std::string
    literal(T v) {
    if constexpr (sizeof(T) < sizeof(int)) {
        return std::to_string(static_cast<int>(v));
    } else {
        return std::to_string(v);
    }
}

template <class T>
std::string literal(const std::vector<T>& items);

// A list of literals: "[1, 2]", "[1.0, 2.5]", "[\"a\", \"b\"]", "[[1.0], []]".
template <std::ranges::input_range R>
std::string list(const R& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += literal(item);
    }
    out += ']';
    return out;
}

template <class T>
std::string literal(const std::vector<T>& items) {
    return list(items);
}

}  // namespace kx::text
