#include "zelko/api/tavi3_motor.hpp"

#include <utility>

#include "modbus/device_ctx.hpp"
#include "zelko/api/collision_guard.hpp"
#include "zelko/api/tavi3_block_addresses.hpp"
#include "zelko/api/tavi3_status_decode.hpp"

namespace kx::zelko {

namespace {

Status hand_mit_command_with(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                             bool retry, const rt::StopToken& token) {
    KX_TRY(check_mit_list_lengths(lists));
    if (!mit_lists_apply_no_force(lists)) {
        KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    }
    return write_hand_mit_block(state, slave_id, lists, retry, token);
}

}  // namespace

Result<Tavi3MotorStatusData> read_all_motor_status(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token) {
    auto words = modbus::read_input_registers(state.bus, slave_id, kMotorSpeedBaseRegister,
                                              kMotorStatusWindowWords, token);
    if (!words.ok()) {
        if (words.error().is_cancelled()) return std::move(words).error();
        return Error::runtime(std::string(kMotorStatusReadFailed));
    }
    auto status = decode_motor_status_window(*words);
    if (!status.ok()) return std::move(status).error();
    store_motor_status(state, slave_id, *status);
    return status;
}

Status write_joint_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                             const MitParamSet& set, const rt::StopToken& token) {
    const JointMitBlock block = joint_mit_block(joint_id, set);
    return modbus::write_multiple_registers(state.bus, slave_id, kJointMitCommandRegister, block,
                                            /*retry=*/false, token);
}

Status write_finger_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t finger_index,
                              std::span<const float, kFingerMitValues> values,
                              const rt::StopToken& token) {
    auto block = finger_mit_block(finger_index, values);
    if (!block.ok()) return std::move(block).error();
    return modbus::write_multiple_registers(state.bus, slave_id, kFingerMitCommandRegister, *block,
                                            /*retry=*/false, token);
}

Status write_thumb_mit_block(DeviceState& state, std::uint8_t slave_id,
                             std::span<const float, kThumbMitValues> values,
                             const rt::StopToken& token) {
    const ThumbMitBlock block = thumb_mit_block(values);
    return modbus::write_multiple_registers(state.bus, slave_id, kThumbMitCommandRegister, block,
                                            /*retry=*/false, token);
}

Status write_hand_mit_block(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                            bool retry, const rt::StopToken& token) {
    auto block = hand_mit_block(lists);
    if (!block.ok()) return std::move(block).error();
    return modbus::write_multiple_registers(state.bus, slave_id, kHandMitBlockRegister, *block,
                                            retry, token);
}

Status hand_mit_command(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                        const rt::StopToken& token) {
    return hand_mit_command_with(state, slave_id, lists, /*retry=*/true, token);
}

Status hand_mit_command_without_retry(DeviceState& state, std::uint8_t slave_id,
                                      const MitLists& lists, const rt::StopToken& token) {
    return hand_mit_command_with(state, slave_id, lists, /*retry=*/false, token);
}

}  // namespace kx::zelko
