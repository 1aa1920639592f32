// The plain joint commands a host sends: one motor's position, current or velocity, one joint or
// all joints in a control mode, all motors' positions, velocities or currents, one finger or the
// thumb in a control mode.
//
// Each is made while its caller holds the context's lock, as the command's call
// (modbus::CommandCall), which the caller sends with modbus::send_command, and follows one
// pattern, through the command writer (command_writer.hpp): refuse the command when collision
// protection holds one of the joints it drives, clamp position targets of joints 0..20 to the
// slave's joint position limits, write one register block once without retry. No operation reads
// from the hand or touches the motion session, so a running trajectory is not ended by them. A
// motor id above 20 is neither guarded nor clamped: the hand decides what it means.
#pragma once

#include <cstdint>
#include <span>

#include "modbus/device_ctx.hpp"
#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// `position_deg` clamped to the slave's limits of joint 0..20. A slave id above 247 has no limits
// row and is refused; so is an unordered pair or one holding a NaN ("min > max, or either was
// NaN. min = {}, max = {}").
Result<float> clamp_to_joint_limits_of(const DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t joint_id, float position_deg);

// [motor, position mode, position x 100] at 1000, the position clamped for joints 0..20.
modbus::CommandCall set_motor_position_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t motor_id, float position_deg);
// [motor, current mode, current in mA] at 1000.
modbus::CommandCall set_motor_current_call(DeviceState& state, std::uint8_t slave_id,
                                           std::uint16_t motor_id, float current_ma);
// [motor, speed mode, velocity x 100] at 1000.
modbus::CommandCall set_motor_velocity_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t motor_id, float velocity_rpm);

// [joint, mode, parameter] at 1000: the parameter unscaled in the current mode, else x 100. The
// mode goes out as given, known or not.
modbus::CommandCall single_joint_control_call(DeviceState& state, std::uint8_t slave_id,
                                              std::uint16_t joint_id, std::uint16_t mode,
                                              float param);

// [mode, 21 parameters] at 1010. The guard comes first; then a list of other than 21 values fails
// with "params must have 21 elements".
modbus::CommandCall multi_joint_control_call(DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t mode, std::span<const float> params);

// [mode, the first min(n, 21) values] at 1010 after the guard over all joints: a shorter list
// writes a shorter block, an empty one the mode word alone. Positions are clamped to the limits of
// the joints they go to (refused for a slave without a limits row unless the list is empty).
modbus::CommandCall set_all_motor_positions_call(DeviceState& state, std::uint8_t slave_id,
                                                 std::span<const float> positions_deg);
modbus::CommandCall set_all_motor_velocities_call(DeviceState& state, std::uint8_t slave_id,
                                                  std::span<const float> velocities_rpm);
modbus::CommandCall set_all_motor_currents_call(DeviceState& state, std::uint8_t slave_id,
                                                std::span<const float> currents_ma);

// [finger index, mode, four parameters] at 1500 after the guard over the finger's joints. A
// finger index outside 1..4 fails with "finger_index must be 1..4" before the guard.
modbus::CommandCall finger_control_call(DeviceState& state, std::uint8_t slave_id,
                                        std::uint16_t finger_index, std::uint16_t mode,
                                        std::span<const float, kFingerJointCount> params);

// [mode, the five parameters placed as 4, 3, 0, 1, 2] at 1510 after the guard over joints 16..20.
modbus::CommandCall thumb_control_call(DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t mode,
                                       std::span<const float, kThumbJointCount> params);

}  // namespace kx::zelko
