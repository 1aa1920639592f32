/*
 * Builds MIT requests with a guard in front that is left out when the values apply no force.
 * Joint, finger and thumb commands end in the block functions, which make one attempt. The
 * parameter writes go to a joint's own slot or to the grouped registers and are repeated on
 * failure, except that the whole set leaves this to the caller. Nothing is sent from here.
 */
#include "zelko/api/tavi3_motor_mit_commands.hpp"

#include <utility>

#include "modbus/device_ctx.hpp"
#include "zelko/api/collision_guard.hpp"
#include "zelko/api/tavi3_block_addresses.hpp"
#include "zelko/api/tavi3_motor.hpp"

namespace kx::zelko {

namespace {

// Position and velocity targets alone drive a joint only through the gains already on the hand,
// so their arrays are guarded whatever they hold.
bool array_carries_force(MitColumn column, std::span<const float> values) {
    if (column == MitColumn::Position || column == MitColumn::Velocity) return true;
    // For the remaining columns, an array whose values all count as zero goes unguarded; one value
    // that does not is enough to require the guard.
    return !all_count_as_zero(values);
}

}  // namespace

modbus::CommandCall joint_mit_command_call(DeviceState& state, std::uint8_t slave_id,
                                           std::uint16_t joint_id, const MitParamSet& set) {
    // The held-joint check applies only to a set with force, so a set without it can still reach a
    // joint that is held.
    if (!applies_no_force(set)) KX_TRY(ensure_joint_not_held(state, slave_id, joint_id));
    return joint_mit_block_call(slave_id, joint_id, set);
}

modbus::CommandCall set_joint_mit_params_call(DeviceState& state, std::uint8_t slave_id,
                                              std::uint16_t joint_id, const MitParamSet& set) {
    // The slot lookup comes first, so a joint id without a slot is refused even when the set
    // applies no force and the guard is skipped.
    auto slot = hand_mit_slot_register(joint_id);
    if (!slot.ok()) return std::move(slot).error();
    if (!applies_no_force(set)) KX_TRY(ensure_joint_not_held(state, slave_id, joint_id));
    return modbus::write_multiple_call(slave_id, *slot, mit_set_words(set), /*retry=*/true);
}

modbus::CommandCall finger_mit_control_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t finger_index,
                                            std::span<const float, kFingerMitValues> values) {
    // The index is resolved even when the guard will be skipped, so a bad finger index fails the
    // same way for every set of values.
    auto joints = finger_joints(finger_index);
    if (!joints.ok()) return std::move(joints).error();
    if (!mit_sets_apply_no_force(values)) {
        KX_TRY(ensure_no_active_collision(state, slave_id, *joints));
    }
    return finger_mit_block_call(slave_id, finger_index, values);
}

modbus::CommandCall thumb_mit_control_call(DeviceState& state, std::uint8_t slave_id,
                                           std::span<const float, kThumbMitValues> values) {
    if (!mit_sets_apply_no_force(values)) {
        KX_TRY(ensure_no_active_collision(state, slave_id, kThumbJoints));
    }
    return thumb_mit_block_call(slave_id, values);
}

modbus::CommandCall set_all_mit_array_call(DeviceState& state, std::uint8_t slave_id,
                                           MitColumn column, std::span<const float> values) {
    if (array_carries_force(column, values)) {
        KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    }
    // The length or content of the array is judged here, after the guard, so a collision error
    // comes first when both apply.
    auto words = grouped_mit_array(column, values);
    if (!words.ok()) return std::move(words).error();
    // The register is chosen by the same column that shaped the words. The two must stay matched,
    // or one parameter's values would land in another's registers.
    return modbus::write_multiple_call(slave_id, grouped_mit_array_register(column), *words,
                                       /*retry=*/true);
}

modbus::CommandCall set_all_mit_params_call(DeviceState& state, std::uint8_t slave_id,
                                            const MitLists& lists, bool retry) {
    // The order is that of hand_mit_command_call: lengths, then force, then guard. Only the block
    // layout and its start register differ.
    KX_TRY(check_mit_list_lengths(lists));
    if (!mit_lists_apply_no_force(lists)) {
        KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    }
    auto block = grouped_mit_block(lists);
    if (!block.ok()) return std::move(block).error();
    return modbus::write_multiple_call(slave_id, kGroupedMitKpRegister, *block, retry);
}

}  // namespace kx::zelko
