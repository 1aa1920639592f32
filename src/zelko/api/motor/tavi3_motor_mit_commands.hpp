// The MIT impedance commands a host sends: one joint (its command block, or its slot of the
// interleaved hand block), one finger, the thumb, and the grouped block of five arrays of 21
// values, one array at a time or all five in one request.
//
// Each is made while its caller holds the context's lock, as the command's call
// (modbus::CommandCall), which the caller sends with modbus::send_command: its argument check, then
// the command writer (command_writer.hpp) with the collision guard over the joints it drives, then
// one write. A command whose kp, kd and feed-forward torques all count as zero applies no force and
// is let through the guard (a NaN never counts as zero); position and velocity arrays always meet
// it. Nothing here is clamped to the joint limits, and the motion session is left alone.
#pragma once

#include <cstdint>
#include <span>

#include "modbus/device_ctx.hpp"
#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The single-joint block at 1050 without retry; the joint id goes out as given, and one above 20
// is not guarded.
modbus::CommandCall joint_mit_command_call(DeviceState& state, std::uint8_t slave_id,
                                           std::uint16_t joint_id, const MitParamSet& set);

// The joint's five words at 1100 + 5 x joint, with retry. Fails with "joint_id must be 0..20"
// before the guard.
modbus::CommandCall set_joint_mit_params_call(DeviceState& state, std::uint8_t slave_id,
                                              std::uint16_t joint_id, const MitParamSet& set);

// The finger block at 1520 without retry. Fails with "finger_index must be 1..4" before the guard.
modbus::CommandCall finger_mit_control_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t finger_index,
                                            std::span<const float, kFingerMitValues> values);

// The thumb block at 1550 without retry.
modbus::CommandCall thumb_mit_control_call(DeviceState& state, std::uint8_t slave_id,
                                           std::span<const float, kThumbMitValues> values);

// One array of the grouped block, with retry. The guard comes before the length check ("{list}
// must have 21 elements"): a list of the wrong length meets the guard first when it carries
// force, or is a position or velocity list.
modbus::CommandCall set_all_mit_array_call(DeviceState& state, std::uint8_t slave_id,
                                           MitColumn column, std::span<const float> values);

// The whole grouped block at 1300 in one request. Here the five length checks come first, in the
// order kp, kd, positions, velocities, torques, then the guard.
modbus::CommandCall set_all_mit_params_call(DeviceState& state, std::uint8_t slave_id,
                                            const MitLists& lists, bool retry);

}  // namespace kx::zelko
