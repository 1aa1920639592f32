/*
 * Computes the addresses and words of limit and current writes and decodes the matching reads,
 * without touching a bus or any state. Limits pass through the hundredths conversion, while
 * currents keep their scale. Functions that take a joint id check it before adding it to a base
 * address, so their callers can send whatever they get back. The decoders differ in signedness,
 * which is why currents don't share a single one.
 */
#include "zelko/api/settings/tavi3_limit_blocks.hpp"

#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/api/motor/tavi3_reply_checks.hpp"

namespace kx::zelko {

namespace {

// The sum is computed as int, hence the cast back. Callers check the id first: joint 20 on base
// 240 gives 260, the last minimum register.
std::uint16_t joint_register(std::uint16_t base, std::uint16_t joint_id) {
    return static_cast<std::uint16_t>(base + joint_id);
}

Result<LimitPairWrites> centi_pair_writes(std::uint16_t min_base, std::uint16_t max_base,
                                          std::uint16_t joint_id, float min_value,
                                          float max_value) {
    // Returns the error from this function at once, so neither address is formed from an id out of
    // range.
    KX_TRY(check_joint_id(joint_id));
    // The order of the elements is the order of sending; swapping them would write the maximum
    // first.
    return LimitPairWrites{
        RegisterWrite{joint_register(min_base, joint_id), centi_i16_word(min_value)},
        RegisterWrite{joint_register(max_base, joint_id), centi_i16_word(max_value)},
    };
}

// Widens without reading a sign, so 0xFFFF becomes 65535. A float holds every 16-bit value
// exactly.
float unsigned_value(std::uint16_t word) {
    return static_cast<float>(word);
}

}  // namespace

Result<LimitPairWrites> joint_position_limit_writes(std::uint16_t joint_id, float min_deg,
                                                    float max_deg) {
    return centi_pair_writes(kJointMinPositionBaseRegister, kJointMaxPositionBaseRegister, joint_id,
                             min_deg, max_deg);
}

Result<LimitPairWrites> joint_speed_limit_writes(std::uint16_t joint_id, float min_rpm,
                                                 float max_rpm) {
    return centi_pair_writes(kJointMinSpeedBaseRegister, kJointMaxSpeedBaseRegister, joint_id,
                             min_rpm, max_rpm);
}

JointSpeedLimitLists decode_joint_speed_limits(std::span<const std::uint16_t> min_reply,
                                               std::span<const std::uint16_t> max_reply) {
    // The two replies are decoded independently, so the lists may differ in length when one reply
    // is shorter.
    return {centi_i16_registers_to_f32(min_reply), centi_i16_registers_to_f32(max_reply)};
}

RegisterWrite global_protect_current_write(float current_ma) {
    return {kGlobalProtectCurrentRegister, i16_word(current_ma)};
}

RegisterWrite max_continuous_current_write(float current_ma) {
    return {kMaxContinuousCurrentRegister, i16_word(current_ma)};
}

RegisterWrite calibration_current_write(float current_ma) {
    return {kCalibrationCurrentRegister, i16_word(current_ma)};
}

// The word is signed on the way out although decode_joint_protect_currents reads it back unsigned,
// so a negative current does not survive the round trip.
Result<RegisterWrite> joint_protect_current_write(std::uint16_t joint_id, float current_ma) {
    KX_TRY(check_joint_id(joint_id));
    return RegisterWrite{joint_register(kJointProtectCurrentBaseRegister, joint_id),
                         i16_word(current_ma)};
}

Result<float> decode_global_protect_current(std::span<const std::uint16_t> reply,
                                            std::uint8_t slave_id) {
    // The address and slave id are passed along for the error text of an empty reply.
    Result<std::uint16_t> word = first_reply_word(reply, kGlobalProtectCurrentRegister, slave_id);
    if (!word) return std::move(word).error();
    return unsigned_value(*word);
}

std::vector<float> decode_joint_protect_currents(std::span<const std::uint16_t> reply) {
    std::vector<float> currents;
    currents.reserve(reply.size());
    for (std::uint16_t w : reply) currents.push_back(unsigned_value(w));
    return currents;
}

// The signed counterpart of unsigned_value: 0xFFFF gives -1 here, not 65535.
float decode_max_continuous_current(std::uint16_t word) {
    return i16_word_to_f32(word);
}

}  // namespace kx::zelko
