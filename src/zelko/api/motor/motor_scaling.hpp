// The one place where a motor quantity meets its register word.
//
// A hand carries every motor value as one 16-bit word: positions, velocities, limits and zero
// offsets as value x 100 in a signed word; kp and kd as value x 100 in an unsigned word; currents
// and torques unscaled in a signed word. Words are returned as the register layer moves them: a
// signed value as its two's-complement bit pattern (-1 is 0xFFFF).
//
// Encoding: multiply by 100 as a single-precision product (so 0.29 gives 29 and 0.53 gives 52),
// then truncate toward zero, saturating at the word's range; NaN gives 0. No rounding anywhere.
// Decoding: the word read as signed, converted exactly, and for the centi form divided by 100.
//
// Also here: the clamp of joint targets to a slave's joint position limits, and the test that
// decides whether a gain or torque counts as zero. Nothing in this file does I/O.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// The mode word of ControlMode.Current: its parameters are mA and travel unscaled. Every other
// mode number, known or not, scales by 100.
inline constexpr auto kCurrentModeWord = static_cast<std::uint16_t>(proto::ControlMode::Current);

// Single-precision epsilon: a gain or torque at most this far from zero counts as zero.
inline constexpr float kZeroThreshold = 1.1920929e-7f;

// One value to one word.
std::uint16_t i16_word(float value);                              // currents, torques
std::uint16_t centi_i16_word(float value);                        // positions, velocities
std::uint16_t centi_u16_word(float value);                        // kp, kd
std::uint16_t mode_scaled_word(float value, std::uint16_t mode);  // parameter of a mode command

// One word back to its value.
float i16_word_to_f32(std::uint16_t word);
float centi_i16_word_to_f32(std::uint16_t word);

// Unscaled, signed (currents, torques).
std::vector<std::uint16_t> to_i16_registers(std::span<const float> values);
// x 100, signed (positions, velocities, limits, zero offsets).
std::vector<std::uint16_t> to_centi_i16_registers(std::span<const float> values);
// x 100, unsigned (kp, kd); appends to `out`, which usually already holds the block's head.
void to_centi_u16_registers(std::vector<std::uint16_t>& out, std::span<const float> values);
// Unscaled when `mode` is the current mode, else x 100; signed; appends to `out`.
void to_mode_scaled_registers(std::vector<std::uint16_t>& out, std::span<const float> values,
                              std::uint16_t mode);

// Each word as signed (0xFFFF is -1.0).
std::vector<float> i16_registers_to_f32(std::span<const std::uint16_t> words);
// Each word as signed hundredths (0xFFFF is -0.01, 12345 is 123.45).
std::vector<float> centi_i16_registers_to_f32(std::span<const std::uint16_t> words);

// Magnitude at most kZeroThreshold; NaN never counts as zero.
bool counts_as_zero(float value);

// `value` limited to [limit.min, limit.max]; a NaN value stays NaN (the encoders turn it into
// 0). Fails with "min > max, or either was NaN. min = {}, max = {}" when the pair is unordered or
// holds a NaN: such a pair can reach the cache from a hand.
Result<float> clamp_to_joint_limit(float value, JointLimit limit);

// The refusal of a slave id that has no row of joint position limits (248..255).
Error no_joint_limits_error(std::uint8_t slave_id);

// Values 0..20 clamped to the pair of the joint with their index, later values copied unchanged.
// `limits` is the slave's row, null when the slave has none; `slave_id` only names it in the
// refusal. An empty input gives an empty output without looking at the row. The first pair that
// clamp_to_joint_limit refuses fails the whole call.
Result<std::vector<float>> clamp_to_joint_limits(const JointLimitRow* limits, std::uint8_t slave_id,
                                                 std::span<const float> values);

}  // namespace kx::zelko
