#include "utils/text_render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>

#include "utils/text_escape_table.hpp"

namespace kx::text {

namespace {

// The shortest round-trip digits of a finite value: value = 0.DIGITS x 10^point.
struct Shortest {
    std::string digits;  // no leading zeros, at least one digit ("0" for zero)
    int point = 0;
};

// Splits to_chars' scientific form "d[.ddd]e[+-]XX" into its digits and decimal exponent.
Shortest parse_scientific(std::string_view text) {
    const auto e = text.find('e');
    Shortest s;
    for (char c : text.substr(0, e)) {
        if (c != '.') s.digits += c;
    }
    int exp = 0;
    const auto exp_text = text.substr(e + 1);
    const char* first = exp_text.data();
    if (*first == '+') ++first;
    std::from_chars(first, exp_text.data() + exp_text.size(), exp);
    s.point = exp + 1;
    return s;
}

// Scientific form of `v` with `precision` digits after the first, rounded from the exact value.
Shortest scientific_digits(double v, int precision) {
    // An f64 has at most 767 significant decimal digits.
    std::array<char, 800> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                   std::chars_format::scientific, precision);
    return parse_scientific(std::string_view(buf.data(), res.ptr));
}

// std::to_chars without a precision gives the shortest round-trip digits, the candidate closest
// to the exact value. When the exact value lies exactly halfway between two shortest candidates
// it takes the even one, while the kit's texts take the upper one; that case is detected and
// corrected.
template <class F>
Shortest shortest_digits(F abs_value) {
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), abs_value,
                                   std::chars_format::scientific);
    Shortest s = parse_scientific(std::string_view(buf.data(), res.ptr));

    const int n = static_cast<int>(s.digits.size());
    const char last = s.digits.back();
    if (abs_value == F(0) || (last - '0') % 2 != 0) return s;
    // A tie means the exact value is the digits followed by a single 5.
    const std::string tie = s.digits + '5';
    const Shortest rounded = scientific_digits(static_cast<double>(abs_value), n);
    if (rounded.digits != tie || rounded.point != s.point) return s;
    const Shortest exact = scientific_digits(static_cast<double>(abs_value), 780);
    const auto significant = exact.digits.find_last_not_of('0');
    if (exact.point != s.point || exact.digits.substr(0, significant + 1) != tie) return s;
    // The last digit is even and below 9, so this never carries.
    s.digits.back() = static_cast<char>(last + 1);
    return s;
}

// Plain decimal layout with at least `min_frac` fractional digits (0 for `{}`, 1 for `{:?}`).
std::string decimal_layout(const Shortest& s, int min_frac) {
    const int n = static_cast<int>(s.digits.size());
    std::string out;
    if (s.point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-s.point), '0');
        out += s.digits;
    } else if (s.point >= n) {
        out = s.digits;
        out.append(static_cast<std::size_t>(s.point - n), '0');
        if (min_frac > 0) {
            out += '.';
            out.append(static_cast<std::size_t>(min_frac), '0');
        }
    } else {
        out = s.digits.substr(0, static_cast<std::size_t>(s.point));
        out += '.';
        out += s.digits.substr(static_cast<std::size_t>(s.point));
    }
    return out;
}

// "d[.ddd]e<exp>" with a bare negative sign and no sign for positive exponents.
std::string exponent_layout(const Shortest& s) {
    std::string out(1, s.digits[0]);
    if (s.digits.size() > 1) {
        out += '.';
        out += s.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(s.point - 1);
    return out;
}

// NaN is written without a sign, whatever its sign bit.
template <class F>
bool non_finite(F v, std::string& out) {
    if (std::isnan(v)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out = v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

template <class F>
std::string display_impl(F v) {
    std::string out;
    if (non_finite(v, out)) return out;
    if (std::signbit(v)) out = "-";
    out += decimal_layout(shortest_digits(std::fabs(v)), 0);
    return out;
}

template <class F>
std::string debug_impl(F v) {
    std::string out;
    if (non_finite(v, out)) return out;
    if (std::signbit(v)) out = "-";
    const F abs = std::fabs(v);
    // The thresholds are compared in the value's own type, so f32 and f64 switch at their own
    // values.
    const bool exponent = (abs != F(0) && abs < F(1e-4)) || abs >= F(1e16);
    const Shortest s = shortest_digits(abs);
    out += exponent ? exponent_layout(s) : decimal_layout(s, 1);
    return out;
}

// A double's exact value has at most 1074 fractional digits; every digit past them is 0.
constexpr int kMaxExactDecimals = 1074;
// A precision is at most 65535 places.
constexpr int kMaxDecimals = std::numeric_limits<std::uint16_t>::max();

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at `pos` and advances past it. An ill-formed sequence yields U+FFFD and
// advances past its maximal well-formed prefix (at least one byte), as lossy UTF-8 decoders do.
char32_t next_char(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacement;
    }
    ++pos;
    for (int i = 1; i < len; ++i) {
        if (pos >= s.size()) return kReplacement;
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b < lo || b > hi) return kReplacement;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    return cp;
}

bool escaped_as_unicode(char32_t c) {
    using detail::EscapedRange;
    using detail::kEscapedRanges;
    // The first range whose end is not below c.
    const auto it = std::lower_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                                     [](const EscapedRange& r, char32_t x) { return r.hi < x; });
    return it != std::end(kEscapedRanges) && it->lo <= c;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// One decimal fraction part of a Duration: integer, then the remainder's digits without
// trailing zeros. `divisor` is a tenth of the unit in nanoseconds.
std::string duration_decimal(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                             std::string_view unit) {
    std::string out = std::to_string(integer);
    if (fraction > 0) {
        out += '.';
        while (fraction > 0 && divisor > 0) {
            out += static_cast<char>('0' + fraction / divisor);
            fraction %= divisor;
            divisor /= 10;
        }
    }
    out += unit;
    return out;
}

}  // namespace

std::string shortest_f32(float v) {
    return display_impl(v);
}
std::string shortest_f64(double v) {
    return display_impl(v);
}
std::string float_literal_f32(float v) {
    return debug_impl(v);
}
std::string float_literal_f64(double v) {
    return debug_impl(v);
}

// Every f32 is exactly a double, so the same exact rounding serves both.
std::string fixed_f32(float v, int decimals) {
    return fixed_f64(static_cast<double>(v), decimals);
}

std::string fixed_f64(double v, int decimals) {
    std::string out;
    if (non_finite(v, out)) return out;
    decimals = std::clamp(decimals, 0, kMaxDecimals);
    const int exact = std::min(decimals, kMaxExactDecimals);
    // std::to_chars with a precision rounds the exact binary value half to even and keeps the
    // sign of zero; unlike printf it ignores the locale.
    std::array<char, 310 + 2 + kMaxExactDecimals + 8> buf{};
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, exact);
    if (res.ec != std::errc{}) return "NaN";  // cannot happen: the buffer holds every double
    out.assign(buf.data(), res.ptr);
    out.append(static_cast<std::size_t>(decimals - exact), '0');
    return out;
}

std::string quoted_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t c = next_char(utf8, pos);
        switch (c) {
            case U'\0':
                out += "\\0";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (escaped_as_unicode(c)) {
            std::array<char, 16> hex{};
            const auto res = std::to_chars(hex.data(), hex.data() + hex.size(),
                                           static_cast<std::uint32_t>(c), 16);
            out += "\\u{";
            out.append(hex.data(), res.ptr);
            out += '}';
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    // Sized once: a frame's dump goes into a record on every frame.
    std::string out(bytes.empty() ? 2 : 4 * bytes.size(), ' ');
    char* at = out.data();
    *at++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            *at++ = ',';
            *at++ = ' ';
        }
        *at++ = kUpperHex[bytes[i] >> 4];
        *at++ = kUpperHex[bytes[i] & 0x0F];
    }
    *at = ']';
    return out;
}

std::string duration_text(std::uint64_t secs, std::uint32_t nanos) {
    constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
    constexpr std::uint32_t kNanosPerMilli = 1'000'000;
    constexpr std::uint32_t kNanosPerMicro = 1'000;
    if (nanos >= kNanosPerSec) {
        const std::uint64_t carry = nanos / kNanosPerSec;
        nanos %= kNanosPerSec;
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        if (secs > max - carry) {
            secs = max;
            nanos = kNanosPerSec - 1;
        } else {
            secs += carry;
        }
    }
    if (secs > 0) return duration_decimal(secs, nanos, kNanosPerSec / 10, "s");
    if (nanos >= kNanosPerMilli) {
        return duration_decimal(nanos / kNanosPerMilli, nanos % kNanosPerMilli, kNanosPerMilli / 10,
                                "ms");
    }
    if (nanos >= kNanosPerMicro) {
        return duration_decimal(nanos / kNanosPerMicro, nanos % kNanosPerMicro, kNanosPerMicro / 10,
                                "\u00B5s");
    }
    return duration_decimal(nanos, 0, 1, "ns");
}

}  // namespace kx::text
