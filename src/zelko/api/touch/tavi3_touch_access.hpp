// How the touch operations reach a hand and the slave's record: the register calls of every touch
// access, the lookup of the slave's record with its sensor kind, and the carrying of one call.
//
// Every touch write is one call with retry. Holding reads of settings go through the retrying
// reads (read_register for one register); the summary, module arrays and matrix data blocks are
// read with one attempt.
#pragma once

#include <cstdint>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

using TouchReply = modbus::RegisterReply;

// --- calls -----------------------------------------------------------------------------------

// One holding register written with retry.
modbus::RegisterCall touch_write_call(std::uint8_t slave_id, std::uint16_t address,
                                      std::uint16_t value);
// Several holding registers written in one request with retry.
modbus::RegisterCall touch_block_write_call(std::uint8_t slave_id, std::uint16_t address,
                                            const TouchWords& values);
// One holding register, read as read_register reads it (decode with register_reply_word).
modbus::RegisterCall touch_setting_read_call(std::uint8_t slave_id, std::uint16_t address);
// Several holding registers with the retrying read.
modbus::RegisterCall touch_settings_read_call(std::uint8_t slave_id, std::uint16_t address,
                                              std::uint16_t count);
// Data registers, one attempt.
modbus::RegisterCall touch_data_read_call(std::uint8_t slave_id, std::uint16_t address,
                                          std::uint16_t count);
modbus::RegisterCall touch_input_read_call(std::uint8_t slave_id, std::uint16_t address,
                                           std::uint16_t count);

// touch_write_call carried: the write of one register with retry.
Status write_touch(DeviceState& state, std::uint8_t slave_id, std::uint16_t address,
                   std::uint16_t value, const rt::StopToken& token);

// --- the slave's record ----------------------------------------------------------------------

// The record of a slave id 0..247; ids 248..255 have none and are refused with "slave_id {} has
// no touch settings: touch operations need a slave id in 0..247".
Result<SlaveState*> touch_slave(DeviceState& state, std::uint8_t slave_id);

// Matrix sensors answer in the matrix registers; every other vendor, Unknown included, in the
// pressure registers.
bool has_matrix_touch(const SlaveState& slave);

}  // namespace kx::zelko
