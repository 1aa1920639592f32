// The motor operations that the commands, the real-time servo, the motions and the collector
// build on: the bulk status read that refreshes the status cache, and the writers of the MIT
// impedance blocks with the whole-hand MIT command.
//
// Each runs while its caller holds the context's lock and takes no lock itself. A command's call
// (modbus::CommandCall) is made apart from sending it, so that a method can send it on an event
// loop's thread (python/binding/exchange_row.hpp). The block writers go through the command writer
// (command_writer.hpp) and clamp nothing. A block sent on a host's behalf (CommandOrigin::Host)
// meets the collision guard over the joints the block drives, unless every kp, kd and torque it
// carries counts as zero; the protection command and the kit's own loops send theirs as
// CommandOrigin::KitMotion, unguarded.
#pragma once

#include <cstdint>
#include <span>

#include "modbus/device_ctx.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/command_writer.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"
#include "zelko/device.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// Velocities, positions, currents and error codes of all motors in one read of 111 input
// registers from 2030. A failed read fails with "CommError: Failed to perform bulk read for motor
// status", a reply of fewer than 111 words with "CommError: Bulk read returned insufficient data,
// expected 111, got {}"; a stopped read stays a cancellation. On success a copy is stored in the
// slave's status cache with a new sequence number (dropped for a slave id above 247); on failure
// the cache keeps what it had.
Result<Tavi3MotorStatusData> read_all_motor_status(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token);

// The single-joint MIT block at 1050, without retry; the joint id goes out as given, and one above
// 20 is not guarded.
modbus::CommandCall joint_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                         std::uint16_t joint_id, const MitParamSet& set,
                                         CommandOrigin origin);
Status write_joint_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                             const MitParamSet& set, CommandOrigin origin,
                             const rt::StopToken& token);

// The finger MIT block at 1520 (finger index, then four sets in the caller's order), without
// retry. Fails with "finger_index must be 1..4" before the guard and any traffic.
modbus::CommandCall finger_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                          std::uint16_t finger_index,
                                          std::span<const float, kFingerMitValues> values,
                                          CommandOrigin origin);
Status write_finger_mit_block(DeviceState& state, std::uint8_t slave_id, std::uint16_t finger_index,
                              std::span<const float, kFingerMitValues> values, CommandOrigin origin,
                              const rt::StopToken& token);

// The thumb MIT block at 1550 (the caller's sets for joints 16..20 placed as 20, 19, 16, 17, 18),
// without retry.
modbus::CommandCall thumb_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                         std::span<const float, kThumbMitValues> values,
                                         CommandOrigin origin);
Status write_thumb_mit_block(DeviceState& state, std::uint8_t slave_id,
                             std::span<const float, kThumbMitValues> values, CommandOrigin origin,
                             const rt::StopToken& token);

// The interleaved hand block at 1100 (105 words, one request). Fails with "{list} must have 21
// elements" for the first list, in the order kp, kd, positions, velocities, torques, that does not
// hold 21 values; the lengths come before the guard.
modbus::CommandCall hand_mit_block_call(DeviceState& state, std::uint8_t slave_id,
                                        const MitLists& lists, bool retry, CommandOrigin origin);
Status write_hand_mit_block(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                            bool retry, CommandOrigin origin, const rt::StopToken& token);

// The whole-hand MIT command: the hand block on a host's behalf, with retry (hand_mit_command) or
// without (for high-rate streaming, which must never wait for a second attempt).
modbus::CommandCall hand_mit_command_call(DeviceState& state, std::uint8_t slave_id,
                                          const MitLists& lists, bool retry);
Status hand_mit_command(DeviceState& state, std::uint8_t slave_id, const MitLists& lists,
                        const rt::StopToken& token);
Status hand_mit_command_without_retry(DeviceState& state, std::uint8_t slave_id,
                                      const MitLists& lists, const rt::StopToken& token);

}  // namespace kx::zelko
