/*
 * Turns raw input-register words into motor and system status values. The decoders of fixed-size
 * replies first compare the word count with what they need and return the shared insufficient-data
 * error when it is short, so the indexing that follows stays inside the reply. Nothing here keeps
 * state or talks to the bus: callers do the read and pass the words in.
 */
#include "zelko/api/motor/tavi3_status_decode.hpp"

#include <fmt/format.h>

#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/api/motor/tavi3_reply_checks.hpp"

namespace kx::zelko {

namespace {

// Offsets of the blocks inside the motor status window, from their register distances.
constexpr std::size_t kVelocityOffset = 0;
constexpr std::size_t kPositionOffset = kMotorPositionBaseRegister - kMotorSpeedBaseRegister;
constexpr std::size_t kCurrentOffset = kMotorCurrentBaseRegister - kMotorSpeedBaseRegister;
constexpr std::size_t kErrorCodeOffset = kMotorErrorCodeBaseRegister - kMotorSpeedBaseRegister;
// The error codes must be the last block and end exactly with the window: 90 + 21 = 111. If a base
// register moves without the window size following, the build stops here.
static_assert(kErrorCodeOffset + kJointCount == kMotorStatusWindowWords);

constexpr std::size_t kOnlineMaskWords = 2;

}  // namespace

Result<Tavi3MotorStatusData> decode_motor_status_window(std::span<const std::uint16_t> reply) {
    if (reply.size() < kMotorStatusWindowWords) {
        return insufficient_reply_error("Bulk read", kMotorStatusWindowWords, reply.size());
    }
    // Relies on the size check above, because subspan does not check its bounds.
    const auto block = [&](std::size_t offset) { return reply.subspan(offset, kJointCount); };
    const std::span<const std::uint16_t> codes = block(kErrorCodeOffset);
    Tavi3MotorStatusData data;
    data.statuses.assign(codes.begin(), codes.end());
    data.velocities = centi_i16_registers_to_f32(block(kVelocityOffset));
    data.positions = centi_i16_registers_to_f32(block(kPositionOffset));
    data.currents = i16_registers_to_f32(block(kCurrentOffset));
    data.errors.assign(codes.begin(), codes.end());
    return data;
}

Result<std::uint16_t> motor_temperature_register(std::uint16_t joint_id) {
    KX_TRY(check_joint_id(joint_id));
    // The sum is computed as int, hence the cast back to a register address.
    return static_cast<std::uint16_t>(kMotorTemperatureBaseRegister + joint_id);
}

Result<std::uint32_t> decode_motor_online_mask(std::span<const std::uint16_t> reply) {
    if (reply.size() < kOnlineMaskWords) {
        return insufficient_reply_error("Motor online status read", kOnlineMaskWords, reply.size());
    }
    // Each word is widened before the shift, since a 16-bit word would be promoted to signed int.
    // Words 0xFFFF and 0x001F give 0x001FFFFF, the low 21 bits set.
    return static_cast<std::uint32_t>(reply[0]) | (static_cast<std::uint32_t>(reply[1]) << 16);
}

std::string motor_fw_version_text(std::uint16_t word) {
    return fmt::format("{}.{}", word >> 8, word & 0xFF);
}

std::vector<std::string> motor_fw_version_texts(std::span<const std::uint16_t> words) {
    std::vector<std::string> texts;
    texts.reserve(words.size());
    for (std::uint16_t w : words) texts.push_back(motor_fw_version_text(w));
    return texts;
}

Result<Tavi3SystemStatus> decode_system_status(std::span<const std::uint16_t> reply) {
    if (reply.size() < kSystemStatusWords) {
        return insufficient_reply_error("System status read", kSystemStatusWords, reply.size());
    }
    Tavi3SystemStatus status;
    // A first word of 0x0203 gives state 2 and error code 3.
    status.system_state = static_cast<std::uint8_t>(reply[0] >> 8);
    status.error_code = static_cast<std::uint8_t>(reply[0] & 0xFF);
    status.current_ma = reply[1];
    status.voltage_v = reply[2];
    status.power_w = reply[3];
    status.temperature_c = reply[4];
    return status;
}

}  // namespace kx::zelko
