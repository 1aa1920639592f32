/*
 * Reads the motor status window into the device state, and builds and sends the MIT block writes
 * for a joint, a finger, the thumb or the whole hand. Building and sending are split: a call
 * function encodes the request or returns an error in its place, and the matching write function
 * hands that result to send_command. The block functions make no collision check themselves, so
 * their callers must do it first. Only the whole-hand commands at the end add the length check and
 * the guard.
 */
#include "zelko/api/tavi3_motor.hpp"

#include <utility>

#include "modbus/device_ctx.hpp"
#include "zelko/api/collision_guard.hpp"
#include "zelko/api/tavi3_block_addresses.hpp"
#include "zelko/api/tavi3_status_decode.hpp"

namespace kx::zelko {

// The whole window is fetched in one request, decoded, stored for the slave and then returned.
// Storing comes last, so a failed read or decode leaves the stored status as it was.
Result<Tavi3MotorStatusData> read_all_motor_status(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token) {
    auto words = modbus::read_input_registers(state.bus, slave_id, kMotorSpeedBaseRegister,
                                              kMotorStatusWindowWords, token);
    if (!words.ok()) {
        // A cancel keeps its own error so that callers can tell it from a failure. Other bus
        // errors are replaced by one fixed text, and their detail is dropped.
        if (words.error().is_cancelled()) return std::move(words).error();
        return Error::runtime(std::string(kMotorStatusReadFailed));
    }
    auto status = decode_motor_status_window(*words);
    if (!status.ok()) return std::move(status).error();
    store_motor_status(state, slave_id, *status);
    return status;
}

// Returns a plain request because encoding a joint block has no error path. The id is not checked
// here; servo_joint_call, for one, checks it before coming here.
modbus::RegisterCall joint_mit_block_call(std::uint8_t slave_id, std::uint16_t joint_id,
                                          const MitParamSet& set) {
    const JointMitBlock block = joint_mit_block(joint_id, set);
    return modbus::write_multiple_call(slave_id, kJointMitCommandRegister, block, /*retry=*/false);
}

modbus::CommandCall finger_mit_block_call(std::uint8_t slave_id, std::uint16_t finger_index,
                                          std::span<const float, kFingerMitValues> values) {
    auto block = finger_mit_block(finger_index, values);
    // The finger block can be refused, so the result type carries either the request or that
    // error.
    if (!block.ok()) return std::move(block).error();
    return modbus::write_multiple_call(slave_id, kFingerMitCommandRegister, *block,
                                       /*retry=*/false);
}

modbus::RegisterCall thumb_mit_block_call(std::uint8_t slave_id,
                                          std::span<const float, kThumbMitValues> values) {
    const ThumbMitBlock block = thumb_mit_block(values);
    return modbus::write_multiple_call(slave_id, kThumbMitCommandRegister, block, /*retry=*/false);
}

// The caller picks the retry: servo_hand_call passes false, hand_mit_command passes true.
modbus::CommandCall hand_mit_block_call(std::uint8_t slave_id, const MitLists& lists, bool retry) {
    auto block = hand_mit_block(lists);
    if (!block.ok()) return std::move(block).error();
    return modbus::write_multiple_call(slave_id, kHandMitBlockRegister, *block, retry);
}

Status write_joint_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                             const MitParamSet& set, const rt::StopToken& token) {
    return modbus::send_command(state.bus, joint_mit_block_call(slave_id, joint_id, set), token);
}

Status write_finger_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t finger_index,
                              std::span<const float, kFingerMitValues> values,
                              const rt::StopToken& token) {
    return modbus::send_command(state.bus, finger_mit_block_call(slave_id, finger_index, values),
                                token);
}

Status write_thumb_mit_block(DeviceState& state, std::uint8_t slave_id,
                             std::span<const float, kThumbMitValues> values,
                             const rt::StopToken& token) {
    return modbus::send_command(state.bus, thumb_mit_block_call(slave_id, values), token);
}

Status write_hand_mit_block(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                            bool retry, const rt::StopToken& token) {
    return modbus::send_command(state.bus, hand_mit_block_call(slave_id, lists, retry), token);
}

modbus::CommandCall hand_mit_command_call(DeviceState& state, std::uint8_t slave_id,
                                          const MitLists& lists, bool retry) {
    // Lengths come first, so the force test and the encoding work on lists that passed the check,
    // and a wrong length is reported even while a collision is active.
    KX_TRY(check_mit_list_lengths(lists));
    // Lists that apply no force skip the guard, so such a command can still be built while a
    // collision is active. Everything else is checked against all joints, because the block writes
    // the whole hand.
    if (!mit_lists_apply_no_force(lists)) {
        KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    }
    return hand_mit_block_call(slave_id, lists, retry);
}

Status hand_mit_command(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                        const rt::StopToken& token) {
    return modbus::send_command(state.bus, hand_mit_command_call(state, slave_id, lists, true),
                                token);
}

// Same checks and block as hand_mit_command; only the retry flag differs.
Status hand_mit_command_without_retry(DeviceState& state, std::uint8_t slave_id,
                                      const MitLists& lists, const rt::StopToken& token) {
    return modbus::send_command(state.bus, hand_mit_command_call(state, slave_id, lists, false),
                                token);
}

}  // namespace kx::zelko
