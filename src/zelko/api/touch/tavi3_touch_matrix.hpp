// Maintenance of the matrix tactile modules: serial numbers, point counts, restart, output mode,
// tare commands and tare statuses, each for one module and for all of them.
//
// These operations address the matrix registers whatever touch vendor the slave is recorded with,
// never look at the slave's record and never touch the caches of the full read: they serve slave
// ids 248..255 too. Every write is one register with retry; every read the retrying holding read.
// The operations with a module id check it first, before any traffic.
//
// Those that are one register exchange are also given as their register call and the reading of
// its reply, so that a method can be declared as that exchange.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/register_link.hpp"
#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/touch/tavi3_touch_access.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// --- one exchange each: calls and replies ----------------------------------------------------

modbus::RegisterCall matrix_restart_all_call(std::uint8_t slave_id);
modbus::RegisterCall matrix_output_mode_write_call(std::uint8_t slave_id,
                                                   proto::MatrixTouchOutputMode mode);
modbus::RegisterCall matrix_tare_write_call(std::uint8_t slave_id,
                                            proto::MatrixTouchTareCommand command);

modbus::RegisterCall matrix_output_mode_read_call(std::uint8_t slave_id);
Result<proto::MatrixTouchOutputMode> matrix_output_mode_reply(TouchReply reply,
                                                              std::uint8_t slave_id);

modbus::RegisterCall matrix_tare_status_read_call(std::uint8_t slave_id);
Result<proto::MatrixTouchTareStatus> matrix_tare_status_reply(TouchReply reply,
                                                              std::uint8_t slave_id);

// The 11 statuses from 5227 in one request: one status per value the reply holds.
modbus::RegisterCall matrix_tare_statuses_read_call(std::uint8_t slave_id);
Result<std::vector<proto::MatrixTouchTareStatus>> matrix_tare_statuses_reply(TouchReply reply,
                                                                             std::uint8_t slave_id);

// The 11 point counts from 5191 in one request, as read.
modbus::RegisterCall matrix_point_counts_read_call(std::uint8_t slave_id);
Result<TouchWords> matrix_point_counts_reply(TouchReply reply, std::uint8_t slave_id);

// --- operations --------------------------------------------------------------------------------

// The module's 16 serial-number registers as device text.
Result<std::string> read_matrix_touch_module_serial_number(DeviceState& state,
                                                           std::uint8_t slave_id,
                                                           std::uint8_t module_id,
                                                           const rt::StopToken& token);
// Modules 0..10 one after the other; the first failure is the whole read's, with no partial list.
Result<std::vector<std::string>> read_all_matrix_touch_module_serial_numbers(
    DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token);

Status restart_matrix_touch_modules(DeviceState& state, std::uint8_t slave_id,
                                    const rt::StopToken& token);
Status restart_matrix_touch_module(DeviceState& state, std::uint8_t slave_id,
                                   std::uint8_t module_id, const rt::StopToken& token);

// Read afresh on every call: these counts are not the ones the full read remembers.
Result<std::uint16_t> read_matrix_touch_module_point_count(DeviceState& state,
                                                           std::uint8_t slave_id,
                                                           std::uint8_t module_id,
                                                           const rt::StopToken& token);
Result<TouchWords> read_all_matrix_touch_module_point_counts(DeviceState& state,
                                                             std::uint8_t slave_id,
                                                             const rt::StopToken& token);

Status write_matrix_touch_output_mode(DeviceState& state, std::uint8_t slave_id,
                                      proto::MatrixTouchOutputMode mode,
                                      const rt::StopToken& token);
Status write_matrix_touch_module_output_mode(DeviceState& state, std::uint8_t slave_id,
                                             std::uint8_t module_id,
                                             proto::MatrixTouchOutputMode mode,
                                             const rt::StopToken& token);
Result<proto::MatrixTouchOutputMode> read_matrix_touch_output_mode(DeviceState& state,
                                                                   std::uint8_t slave_id,
                                                                   const rt::StopToken& token);
Result<proto::MatrixTouchOutputMode> read_matrix_touch_module_output_mode(
    DeviceState& state, std::uint8_t slave_id, std::uint8_t module_id, const rt::StopToken& token);

Status write_matrix_touch_tare(DeviceState& state, std::uint8_t slave_id,
                               proto::MatrixTouchTareCommand command, const rt::StopToken& token);
Status write_matrix_touch_module_tare(DeviceState& state, std::uint8_t slave_id,
                                      std::uint8_t module_id, proto::MatrixTouchTareCommand command,
                                      const rt::StopToken& token);
Result<proto::MatrixTouchTareStatus> read_matrix_touch_tare_status(DeviceState& state,
                                                                   std::uint8_t slave_id,
                                                                   const rt::StopToken& token);
Result<proto::MatrixTouchTareStatus> read_matrix_touch_module_tare_status(
    DeviceState& state, std::uint8_t slave_id, std::uint8_t module_id, const rt::StopToken& token);
Result<std::vector<proto::MatrixTouchTareStatus>> read_all_matrix_touch_module_tare_statuses(
    DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token);

}  // namespace kx::zelko
