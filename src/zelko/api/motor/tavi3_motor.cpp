/*
 * Reads the status of all motors and sends MIT commands to one joint, a finger, the thumb or the
 * whole hand. Each command has a function that builds a CommandCall, combining the joints it
 * drives, whether it applies force, its target register and the builder of its words, and a write
 * function that passes this call to modbus::send_command with the stop token. Finger indexes and
 * list lengths are checked before the call is put together. Status goes from one register read
 * through the decoder into the device state.
 */
#include "zelko/api/motor/tavi3_motor.hpp"

#include <utility>

#include "modbus/device_ctx.hpp"
#include "zelko/api/motor/command_writer.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_status_decode.hpp"

namespace kx::zelko {

Result<Tavi3MotorStatusData> read_all_motor_status(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token) {
    // One read covers the whole window, so a single failure check serves all of its values.
    auto words = modbus::read_input_registers(state.bus, slave_id, kMotorSpeedBaseRegister,
                                              kMotorStatusWindowWords, token);
    if (!words.ok()) {
        // A cancellation keeps its own error so callers can tell a stop request from a failed
        // read; any other read error is replaced by one fixed message.
        if (words.error().is_cancelled()) return std::move(words).error();
        return Error::runtime(std::string(kMotorStatusReadFailed));
    }
    auto status = decode_motor_status_window(*words);
    if (!status.ok()) return std::move(status).error();
    // Reached only after both the read and the decoding succeeded, so a failure in either stores
    // nothing.
    store_motor_status(state, slave_id, *status);
    return status;
}

modbus::CommandCall joint_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                         std::uint16_t joint_id, const MitParamSet& set,
                                         CommandOrigin origin) {
    // The force flag comes from kp, kd and torque alone: a set with only a position and a velocity
    // is passed on as applying none. The joint id is not range-checked here, unlike the finger
    // index below.
    return command_call(state, slave_id, DrivenJoints::of(origin, joint_id, !applies_no_force(set)),
                        CommandBlock::once(kJointMitCommandRegister),
                        [&] { return joint_mit_block(joint_id, set); });
}

modbus::CommandCall finger_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                          std::uint16_t finger_index,
                                          std::span<const float, kFingerMitValues> values,
                                          CommandOrigin origin) {
    auto joints = finger_joints(finger_index);
    // The joint range is needed for DrivenJoints, so a bad index such as 5 returns its error here
    // and command_call is not reached.
    if (!joints.ok()) return std::move(joints).error();
    return command_call(state, slave_id,
                        DrivenJoints::of(origin, *joints, !mit_sets_apply_no_force(values)),
                        CommandBlock::once(kFingerMitCommandRegister),
                        [&] { return finger_mit_block(finger_index, values); });
}

modbus::CommandCall thumb_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                         std::span<const float, kThumbMitValues> values,
                                         CommandOrigin origin) {
    // The thumb is always joints 16..20, so there is no index to check and the span's fixed extent
    // of 25 settles the length. The block order matters only to the builder, not to the range
    // given here.
    return command_call(
        state, slave_id, DrivenJoints::of(origin, kThumbJoints, !mit_sets_apply_no_force(values)),
        CommandBlock::once(kThumbMitCommandRegister), [&] { return thumb_mit_block(values); });
}

modbus::CommandCall hand_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                        const MitLists& lists, bool retry, CommandOrigin origin) {
    // Must come before the force test, which ignores lengths: five empty lists would otherwise
    // pass as a command without force before hand_mit_block refused them.
    KX_TRY(check_mit_list_lengths(lists));
    // All 21 joints count as driven, and one non-zero gain or torque on a single joint marks the
    // whole command as applying force.
    return command_call(
        state, slave_id, DrivenJoints::of(origin, kAllJoints, !mit_lists_apply_no_force(lists)),
        CommandBlock{kHandMitBlockRegister, retry}, [&] { return hand_mit_block(lists); });
}

Status write_joint_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                             const MitParamSet& set, CommandOrigin origin,
                             const rt::StopToken& token) {
    // The call is built first and passed on as it is, so a refusal found while building it travels
    // inside the CommandCall. The finger and hand writers below rely on this.
    return modbus::send_command(
        state.bus, joint_mit_block_call(state, slave_id, joint_id, set, origin), token);
}

Status write_finger_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t finger_index,
                              std::span<const float, kFingerMitValues> values, CommandOrigin origin,
                              const rt::StopToken& token) {
    return modbus::send_command(
        state.bus, finger_mit_block_call(state, slave_id, finger_index, values, origin), token);
}

Status write_thumb_mit_block(DeviceState& state, std::uint8_t slave_id,
                             std::span<const float, kThumbMitValues> values, CommandOrigin origin,
                             const rt::StopToken& token) {
    return modbus::send_command(state.bus, thumb_mit_block_call(state, slave_id, values, origin),
                                token);
}

Status write_hand_mit_block(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                            bool retry, CommandOrigin origin, const rt::StopToken& token) {
    return modbus::send_command(state.bus,
                                hand_mit_block_call(state, slave_id, lists, retry, origin), token);
}

modbus::CommandCall hand_mit_command_call(DeviceState& state, std::uint8_t slave_id,
                                          const MitLists& lists, bool retry) {
    // Fixes the origin to Host; callers that need another origin use hand_mit_block_call directly.
    return hand_mit_block_call(state, slave_id, lists, retry, CommandOrigin::Host);
}

Status hand_mit_command(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                        const rt::StopToken& token) {
    // The true is the retry flag, which ends up in the CommandBlock next to the register.
    return modbus::send_command(state.bus, hand_mit_command_call(state, slave_id, lists, true),
                                token);
}

Status hand_mit_command_without_retry(DeviceState& state, std::uint8_t slave_id,
                                      const MitLists& lists, const rt::StopToken& token) {
    // Same lists, checks and words as hand_mit_command; only the retry flag differs.
    return modbus::send_command(state.bus, hand_mit_command_call(state, slave_id, lists, false),
                                token);
}

}  // namespace kx::zelko
