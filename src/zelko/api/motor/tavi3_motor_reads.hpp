// Reads of the motors' telemetry and identity, straight from the hand's input registers: the
// velocities, positions, currents, status codes and temperatures of all motors, one motor's
// temperature, all serial numbers and all firmware versions.
//
// Plain reads of one attempt: none touches the status cache (only the bulk status read of
// tavi3_motor.hpp fills it), none retries, and a failed read fails with the register layer's
// error unchanged. A list read hands back one value per word the reply holds.
//
// A read that is one exchange is given as its call and the reading of its reply, so that a
// method can be declared as that exchange; the reading takes the exchange's outcome followed by
// the call's arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/register_link.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

using MotorReply = Result<std::vector<std::uint16_t>>;

// 21 input registers each: velocities (2030), positions (2060), currents (2090), status codes
// (2120, which are also the error codes), temperatures (2150), firmware versions (3300).
modbus::RegisterCall motor_velocities_read_call(std::uint8_t slave_id);
modbus::RegisterCall motor_positions_read_call(std::uint8_t slave_id);
modbus::RegisterCall motor_currents_read_call(std::uint8_t slave_id);
modbus::RegisterCall motor_status_codes_read_call(std::uint8_t slave_id);
modbus::RegisterCall motor_temperatures_read_call(std::uint8_t slave_id);
modbus::RegisterCall motor_fw_versions_read_call(std::uint8_t slave_id);

// Signed hundredths (velocities in rpm, positions in degrees).
Result<std::vector<float>> motor_centi_values_reply(MotorReply reply, const std::uint8_t& slave_id);
// Signed and unscaled (currents in mA).
Result<std::vector<float>> motor_currents_reply(MotorReply reply, const std::uint8_t& slave_id);
// The words as read (status codes, temperatures in degrees C).
Result<std::vector<std::uint16_t>> motor_words_reply(MotorReply reply,
                                                     const std::uint8_t& slave_id);
// "{high byte}.{low byte}" of each word.
Result<std::vector<std::string>> motor_fw_versions_reply(MotorReply reply,
                                                         const std::uint8_t& slave_id);

// The temperature of joint 0..20, one input register at 2150 + joint. A larger id fails with
// "joint_id must be 0..20" before any traffic; an empty reply with "No values returned when
// reading register at address {} from slave {}".
Result<std::uint16_t> get_motor_temperature(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t joint_id, const rt::StopToken& token);

// The serial numbers of motors 0..20, read one after the other. The first failed read ends the
// operation with its error; the other motors are not read and no partial list is returned.
Result<std::vector<std::string>> get_all_motor_sns(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token);

}  // namespace kx::zelko
