// Decoding of the hand's status input registers: the motor status window, the per-motor
// telemetry and identity blocks, and the system block. Every decode takes the words a read
// returned and never reads past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"
#include "zelko/records.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// --- motor status window -----------------------------------------------------------------------

// One read of 111 input registers from kMotorSpeedBaseRegister takes velocities, positions,
// currents and error codes of all motors at once, the 9-word gaps between the blocks included.
inline constexpr std::uint16_t kMotorStatusWindowWords = 111;

// Outermost message of a failed window read; the read's own error is its cause.
inline constexpr std::string_view kMotorStatusReadFailed =
    "CommError: Failed to perform bulk read for motor status";

// velocities from words 0..20 (rpm x 100), positions from 30..50 (degrees x 100), currents from
// 60..80 (mA), statuses and errors both from 90..110 (each motor's error-code word, unsigned).
// Words past 110 are ignored; a shorter reply fails with
// "CommError: Bulk read returned insufficient data, expected 111, got {}".
Result<Tavi3MotorStatusData> decode_motor_status_window(std::span<const std::uint16_t> reply);

// --- per-motor blocks --------------------------------------------------------------------------
// The 21-word lists (speeds, positions, currents, error codes, temperatures) decode with the
// encoders' inverses in motor_scaling, one value per word received.

// Input register of one motor's temperature; fails with "joint_id must be 0..20".
Result<std::uint16_t> motor_temperature_register(std::uint16_t joint_id);

// The 32-bit online mask of the motors: first word the low half, second word the high half.
// Fails with "CommError: Motor online status read returned insufficient data, expected 2, got {}"
// when the reply holds fewer than two words.
Result<std::uint32_t> decode_motor_online_mask(std::span<const std::uint16_t> reply);

// "{high byte}.{low byte}" of a motor firmware word: 0x0A05 is "10.5", 0 is "0.0".
std::string motor_fw_version_text(std::uint16_t word);
// One text per word received.
std::vector<std::string> motor_fw_version_texts(std::span<const std::uint16_t> words);

// --- system block ------------------------------------------------------------------------------

inline constexpr std::uint16_t kSystemStatusWords = 5;

// The system-status read replaces any read failure by this text; the read's error is its cause.
inline constexpr std::string_view kSystemStatusReadFailed =
    "CommError: Failed to read system status";

// Word 0 holds the system state in its high byte and the error code in its low byte; words 1..4
// are current (mA), voltage (V), power (W) and temperature (degrees C), unscaled. Words past the
// fifth are ignored; a shorter reply fails with
// "CommError: System status read returned insufficient data, expected 5, got {}".
Result<Tavi3SystemStatus> decode_system_status(std::span<const std::uint16_t> reply);

}  // namespace kx::zelko
