// Renderings of values exactly as Rust's formatting machinery prints them.
//
// The kit's messages and log records were defined with Rust format semantics ("{}", "{:?}",
// "{:.2}", "{:02X?}"), and users compare them as text. fmt and printf differ from Rust in many
// small ways (exponents, "nan", "1e+20", the ".0" of Debug, the sign of zero), so every number,
// quoted text, list or duration that goes into a message is rendered here and handed to fmt as a
// ready string.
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

namespace kx::rust {

// `{}` of f32 / f64: the shortest text that reads back as the same value, never in exponent form
// ("15", "0.1", "100000000000000000000", "0.0000001", "-0", "NaN", "inf", "-inf").
std::string display_f32(float v);
std::string display_f64(double v);

// `{:?}` of f32 / f64: like `{}` but an integral value keeps ".0" ("15.0", "-0.0"), and a
// magnitude below 1e-4 (but not zero) or from 1e16 up is written in exponent form ("1e-7",
// "1.5e-5", "1e16", "3.4028235e38").
std::string debug_f32(float v);
std::string debug_f64(double v);

// `{:.N}` of f32 / f64: the exact binary value rounded to `decimals` places, ties to even
// ("0.12" for 0.125), the sign kept for negative zero and for negatives that round to zero
// ("-0.00"), "NaN", "inf", "-inf". A negative `decimals` counts as 0.
std::string fixed_f32(float v, int decimals);
std::string fixed_f64(double v, int decimals);

// `{:?}` of str: double-quoted; \" \\ \n \r \t \0 escaped with a backslash; every character that
// Rust does not print as it stands (controls, format characters, unassigned code points,
// separators other than the space, combining marks, ...) as \u{hex} (lower case, no leading
// zeros); everything else as it stands. Bytes that are not valid UTF-8 show as U+FFFD, one per
// maximal ill-formed sequence.
std::string debug_str(std::string_view utf8);

// `{:02X?}` of a byte slice: "[7E, 03]".
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// `{:?}` of std::time::Duration: the largest unit among s, ms, µs and ns whose integer part is
// non-zero (ns for zero), the rest as a decimal fraction without trailing zeros ("1s", "1.5s",
// "120ms", "250µs", "0ns"). `nanos` of a second or more carries into `secs` (saturating).
std::string debug_duration(std::uint64_t secs, std::uint32_t nanos);

// A Rust Duration is never negative; a negative C++ duration renders as "0ns".
template <class Rep, class Period>
requires std::integral<Rep> std::string debug_duration(std::chrono::duration<Rep, Period> d) {
    using namespace std::chrono;
    if (d <= d.zero()) return debug_duration(0, 0);
    const auto whole = duration_cast<seconds>(d);
    const auto rest = duration_cast<nanoseconds>(d - whole);
    return debug_duration(static_cast<std::uint64_t>(whole.count()),
                          static_cast<std::uint32_t>(rest.count()));
}

// `{:?}` of one value, the building block of `list`. Declared before `list` so that nested
// sequences find each other.
inline std::string debug(float v) {
    return debug_f32(v);
}
inline std::string debug(double v) {
    return debug_f64(v);
}
inline std::string debug(std::string_view s) {
    return debug_str(s);
}
inline std::string debug(const std::string& s) {
    return debug_str(s);
}
inline std::string debug(const char* s) {
    return debug_str(s);
}

// Constrained so that pointers and numbers never decay into a bool.
template <class B>
requires std::same_as<B, bool> std::string debug(B b) {
    return b ? "true" : "false";
}

// Integers in decimal. Plain `char` is excluded: Rust has no type that prints like it.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(!std::same_as<T, char>)std::string
    debug(T v) {
    if constexpr (sizeof(T) < sizeof(int)) {
        return std::to_string(static_cast<int>(v));
    } else {
        return std::to_string(v);
    }
}

template <class T>
std::string debug(const std::vector<T>& items);

// `{:?}` of a slice or Vec: "[1, 2]", "[1.0, 2.5]", "[\"a\", \"b\"]", "[[1.0], []]".
template <std::ranges::input_range R>
std::string list(const R& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += debug(item);
    }
    out += ']';
    return out;
}

template <class T>
std::string debug(const std::vector<T>& items) {
    return list(items);
}

}  // namespace kx::rust
