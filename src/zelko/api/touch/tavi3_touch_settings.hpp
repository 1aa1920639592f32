// Switching tactile modules on and off, and the two data settings of the hand: the data mode
// (register 4023, for every sensor kind) and the value type of the module data (register 4024 on a
// pressure hand, the output mode of all modules on a matrix hand). They run while the caller holds
// the context's lock and keep the caches of the full read in step with what they wrote or read;
// a failed access changes no cache.
#pragma once

#include <cstdint>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The 11 switches of the sensor kind in one write, switch m on when bit m is set. A matrix hand
// remembers all 16 bits as its mask.
Status set_all_touch_modules_enabled(DeviceState& state, std::uint8_t slave_id, std::uint16_t bits,
                                     const rt::StopToken& token);

// One switch, on when its whole word is not 0. A remembered matrix mask follows what was read.
Result<bool> get_touch_module_enabled(DeviceState& state, std::uint8_t slave_id,
                                      std::uint8_t module_id, const rt::StopToken& token);

// One switch written 1 or 0. A remembered matrix mask follows what was written.
Status set_touch_module_enabled(DeviceState& state, std::uint8_t slave_id, std::uint8_t module_id,
                                bool enabled, const rt::StopToken& token);

// Register 4023; the mode written is remembered for the full read.
Status write_touch_data_type(DeviceState& state, std::uint8_t slave_id,
                             proto::TouchDataMode data_type, const rt::StopToken& token);

Status write_touch_module_value_type(DeviceState& state, std::uint8_t slave_id,
                                     proto::TouchModuleValueType data_type,
                                     const rt::StopToken& token);

// A matrix hand never reports RawValue.
Result<proto::TouchModuleValueType> read_touch_module_value_type(DeviceState& state,
                                                                 std::uint8_t slave_id,
                                                                 const rt::StopToken& token);

}  // namespace kx::zelko
