// Zero calibration and force tare of the tactile sensors: each is one register write with retry,
// after checks that cost no traffic, in this order: the module id, the slave's record and sensor
// kind, the command. The sensor kind is the one recorded for the slave; the hand is never asked.
// They are commands: nothing waits for the hand to finish (the matrix tare statuses report it).
#pragma once

#include <cstdint>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// By sensor kind: a matrix hand gets the tare command Tare (5214, or 5215 + module), every other
// hand the pressure zero calibration (4011, or 4012 + module).
Status calibrate_touch_zero(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token);
Status calibrate_touch_zero_single(DeviceState& state, std::uint8_t slave_id,
                                   std::uint8_t module_id, const rt::StopToken& token);

// Pressure hands only ("Operation requires Pressure Touch device" for any other vendor, Unknown
// included).
Status calibrate_pressure_touch_zero(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token);
Status calibrate_pressure_touch_module_zero(DeviceState& state, std::uint8_t slave_id,
                                            std::uint8_t module_id, const rt::StopToken& token);
// Pressure hands only; the command Invalid is refused.
Status write_pressure_touch_force_tare(DeviceState& state, std::uint8_t slave_id,
                                       proto::PressureTouchForceTareCommand command,
                                       const rt::StopToken& token);
Status write_pressure_touch_module_force_tare(DeviceState& state, std::uint8_t slave_id,
                                              std::uint8_t module_id,
                                              proto::PressureTouchForceTareCommand command,
                                              const rt::StopToken& token);

}  // namespace kx::zelko
