/*
 * Builds the MIT impedance commands sent on a host's behalf. The joint, finger and thumb blocks
 * are handed on to the shared block writers with CommandOrigin::Host, which is what makes them
 * subject to the collision guard. The hand-slot and grouped-array writes call command_call
 * directly and work out for themselves whether the values carry force, passing that as the second
 * argument of DrivenJoints.
 */
#include "zelko/api/motor/tavi3_motor_mit_commands.hpp"

#include <utility>

#include "zelko/api/motor/command_writer.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"

namespace kx::zelko {

namespace {

// Position and velocity targets alone drive a joint only through the gains already on the hand,
// so their arrays are guarded whatever they hold.
bool array_carries_force(MitColumn column, std::span<const float> values) {
    if (column == MitColumn::Position || column == MitColumn::Velocity) return true;
    // One value that does not count as zero is enough to have the whole array guarded, over all 21
    // joints.
    return !all_count_as_zero(values);
}

}  // namespace

modbus::CommandCall joint_mit_command_call(DeviceState& state, std::uint8_t slave_id,
                                           std::uint16_t joint_id, const MitParamSet& set) {
    return joint_mit_block_call(state, slave_id, joint_id, set, CommandOrigin::Host);
}

modbus::CommandCall set_joint_mit_params_call(DeviceState& state, std::uint8_t slave_id,
                                              std::uint16_t joint_id, const MitParamSet& set) {
    // The slot lookup doubles as the range check, so the guard below only sees ids 0 to 20. Joint
    // 7, for example, gives 1100 + 5 x 7 = 1135.
    auto slot = hand_mit_slot_register(joint_id);
    if (!slot.ok()) return std::move(slot).error();
    return command_call(state, slave_id, DrivenJoints::joint(joint_id, !applies_no_force(set)),
                        CommandBlock{*slot, /*retry=*/true}, [&] { return mit_set_words(set); });
}

modbus::CommandCall finger_mit_control_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t finger_index,
                                            std::span<const float, kFingerMitValues> values) {
    return finger_mit_block_call(state, slave_id, finger_index, values, CommandOrigin::Host);
}

modbus::CommandCall thumb_mit_control_call(DeviceState& state, std::uint8_t slave_id,
                                           std::span<const float, kThumbMitValues> values) {
    return thumb_mit_block_call(state, slave_id, values, CommandOrigin::Host);
}

modbus::CommandCall set_all_mit_array_call(DeviceState& state, std::uint8_t slave_id,
                                           MitColumn column, std::span<const float> values) {
    // The force test reads the list before its length has been checked, so it must cope with a
    // list of any length; grouped_mit_array checks the length later, when the words are built.
    return command_call(state, slave_id,
                        DrivenJoints::joints(kAllJoints, array_carries_force(column, values)),
                        CommandBlock{grouped_mit_array_register(column), /*retry=*/true},
                        [&] { return grouped_mit_array(column, values); });
}

modbus::CommandCall set_all_mit_params_call(DeviceState& state, std::uint8_t slave_id,
                                            const MitLists& lists, bool retry) {
    // Returns the length error at once, so a kp list of 20 values fails even while a joint is
    // held, unlike in set_all_mit_array_call.
    KX_TRY(check_mit_list_lengths(lists));
    // Force is judged over the lists together: with kp, kd and torques all zero, position targets
    // of 30 degrees pass unguarded here, though the same positions sent alone through
    // set_all_mit_array_call would be guarded. The write starts at the kp array and runs through
    // all five, 5 x 21 = 105 words.
    return command_call(
        state, slave_id, DrivenJoints::joints(kAllJoints, !mit_lists_apply_no_force(lists)),
        CommandBlock{kGroupedMitKpRegister, retry}, [&] { return grouped_mit_block(lists); });
}

}  // namespace kx::zelko
