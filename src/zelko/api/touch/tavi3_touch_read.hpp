// The reads of one part of a slave's tactile data and settings: the summary, one module's array,
// the data mode and the enable mask. Each is also a building block of the full read
// (tavi3_touch_full_read.hpp). They run while the caller holds the context's lock; a register
// error is returned as the register layer made it, and a failed read changes no cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modbus/register_link.hpp"
#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/touch/tavi3_touch_access.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The 42 summary values: input registers 4100..4141, one attempt, for every sensor kind. Needs no
// record of the slave, so slave ids 248..255 are read too.
modbus::RegisterCall touch_summary_read_call(std::uint8_t slave_id);
Result<TouchWords> touch_summary_reply(TouchReply reply, std::uint8_t slave_id);
Result<TouchWords> read_touch_summary(DeviceState& state, std::uint8_t slave_id,
                                      const rt::StopToken& token);

// One module's tactile array, as the register layer returned it. Pressure (and Unknown): the
// module's pressure array. Matrix: as many registers from the module's data block as its point
// count, taken from the cache, else from a fresh read of the 11 point counts (kept when the reply
// holds exactly 11; a reply too short for the module fails the read).
Result<TouchWords> read_touch_module_data(DeviceState& state, std::uint8_t slave_id,
                                          std::uint8_t module_id, const rt::StopToken& token);

// Register 4023 for every sensor kind; the mode read is remembered for the full read.
Result<proto::TouchDataMode> read_touch_data_type(DeviceState& state, std::uint8_t slave_id,
                                                  const rt::StopToken& token);

// The 11 enable switches of the sensor kind as a mask (bit m: module m on). On a matrix hand the
// mask is remembered for the full read. The values read are logged at Debug.
Result<std::uint16_t> get_all_touch_modules_enabled(DeviceState& state, std::uint8_t slave_id,
                                                    const rt::StopToken& token);

// The 11 point-count registers of a matrix hand, fresh from the hand (the retrying read).
TouchReply read_matrix_point_count_registers(DeviceState& state, std::uint8_t slave_id,
                                             const rt::StopToken& token);

// The refusal of a point-count reply too short to give every module its count.
Error short_point_count_reply(std::size_t got);

// The counts of a matrix slave that are cached, or nothing.
const TouchModuleCounts* cached_point_counts(const SlaveState& slave);

// Keeps a point-count reply when it holds exactly 11 values.
void remember_point_counts(SlaveState& slave, const TouchWords& reply);

}  // namespace kx::zelko
