/*
 * Converts motor values between floats and 16-bit register words, and clamps floats to joint
 * limits. Scaled values travel as hundredths, and signed ones as the two's complement bits of an
 * int16. The list functions apply the single-value ones to each element in order, so both give the
 * same words. Encoding bounds a value only to its register type; joint limits are a separate step
 * on the floats.
 */
#include "zelko/api/motor/motor_scaling.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/saturating_cast.hpp"
#include "utils/text_render.hpp"

namespace kx::zelko {

namespace {

constexpr float kRegisterScale = 100.0f;

// A float, not a double: the product must be rounded to single precision before the truncation,
// which is what makes 0.53 land on 52.
float centi(float value) {
    return value * kRegisterScale;
}

// Saturates to the int16 range first, then keeps the bits: -100 becomes the word 65436.
std::uint16_t signed_word(float value) {
    return static_cast<std::uint16_t>(saturating_cast<std::int16_t>(value));
}

// The int16 cast restores the sign before widening: 65436 gives -100, where a direct conversion
// would give 65436.
float signed_value(std::uint16_t word) {
    return static_cast<float>(static_cast<std::int16_t>(word));
}

template <class Convert>
std::vector<std::uint16_t> words_of(std::span<const float> values, Convert convert) {
    std::vector<std::uint16_t> out;
    out.reserve(values.size());
    for (float v : values) out.push_back(convert(v));
    return out;
}

template <class Convert>
std::vector<float> values_of(std::span<const std::uint16_t> words, Convert convert) {
    std::vector<float> out;
    out.reserve(words.size());
    for (std::uint16_t w : words) out.push_back(convert(w));
    return out;
}

}  // namespace

std::uint16_t i16_word(float value) {
    return signed_word(value);
}

std::uint16_t centi_i16_word(float value) {
    return signed_word(centi(value));
}

// Unsigned words reach 655.35: 400.0 becomes 40000 here, while centi_i16_word would stop at 32767.
// Negative values end at 0.
std::uint16_t centi_u16_word(float value) {
    return saturating_cast<std::uint16_t>(centi(value));
}

// In current mode the value goes out unscaled, so 150 stays 150; with any other mode word it
// becomes 15000.
std::uint16_t mode_scaled_word(float value, std::uint16_t mode) {
    return mode == kCurrentModeWord ? i16_word(value) : centi_i16_word(value);
}

float i16_word_to_f32(std::uint16_t word) {
    return signed_value(word);
}

float centi_i16_word_to_f32(std::uint16_t word) {
    return signed_value(word) / kRegisterScale;
}

std::vector<std::uint16_t> to_i16_registers(std::span<const float> values) {
    return words_of(values, i16_word);
}

std::vector<std::uint16_t> to_centi_i16_registers(std::span<const float> values) {
    return words_of(values, centi_i16_word);
}

// Appends, keeping the words already in `out`, so that a block can be built up in parts.
void to_centi_u16_registers(std::vector<std::uint16_t>& out, std::span<const float> values) {
    out.reserve(out.size() + values.size());
    for (float v : values) out.push_back(centi_u16_word(v));
}

void to_mode_scaled_registers(std::vector<std::uint16_t>& out, std::span<const float> values,
                              std::uint16_t mode) {
    out.reserve(out.size() + values.size());
    for (float v : values) out.push_back(mode_scaled_word(v, mode));
}

std::vector<float> i16_registers_to_f32(std::span<const std::uint16_t> words) {
    return values_of(words, i16_word_to_f32);
}

std::vector<float> centi_i16_registers_to_f32(std::span<const std::uint16_t> words) {
    return values_of(words, centi_i16_word_to_f32);
}

bool counts_as_zero(float value) {
    // False for NaN, whose comparisons all fail.
    return std::fabs(value) <= kZeroThreshold;
}

Result<float> clamp_to_joint_limit(float value, JointLimit limit) {
    // Negated so that a NaN bound is refused too; a plain min > max would be false for it and let
    // it through.
    if (!(limit.min <= limit.max)) {
        return Error::runtime(fmt::format("min > max, or either was NaN. min = {}, max = {}",
                                          text::shortest_f32(limit.min),
                                          text::shortest_f32(limit.max)));
    }
    // Written out rather than with fmaxf/fminf, which would turn a NaN value into a bound.
    if (value < limit.min) return limit.min;
    if (value > limit.max) return limit.max;
    // A NaN value fails both comparisons and is returned as NaN with an ok result, so the caller
    // cannot take success as proof of a number in range.
    return value;
}

Error no_joint_limits_error(std::uint8_t slave_id) {
    return Error::runtime(fmt::format(
        "slave_id {} has no joint position limits: joint commands need a slave id in 0..247",
        slave_id));
}

Result<std::vector<float>> clamp_to_joint_limits(const JointLimitRow* limits, std::uint8_t slave_id,
                                                 std::span<const float> values) {
    std::vector<float> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The row has no entry past kJointCount, so further values pass through unclamped instead
        // of being looked up out of bounds.
        if (i >= kJointCount) {
            out.push_back(values[i]);
            continue;
        }
        // Tested per value and not up front, so an empty list succeeds even without a limit row.
        if (!limits) return no_joint_limits_error(slave_id);
        Result<float> clamped = clamp_to_joint_limit(values[i], (*limits)[i]);
        // One bad limit fails the whole list, and the values clamped so far are dropped.
        if (!clamped) return std::move(clamped).error();
        out.push_back(*clamped);
    }
    return out;
}

}  // namespace kx::zelko
