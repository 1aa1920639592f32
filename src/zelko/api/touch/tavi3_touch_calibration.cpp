/*
 * Starts zero calibration and force tare by writing one command word to a register. The general
 * calibrations ask matrix_route for the sensor kind and go to the matrix tare writes or to the
 * pressure clear registers. The pressure operations pass require_pressure_touch instead, which
 * refuses instead of rerouting. Checks come before the write, so a refused call sends nothing.
 */
#include "zelko/api/touch/tavi3_touch_calibration.hpp"

#include <fmt/format.h>

#include <utility>

#include "zelko/api/touch/tavi3_touch_access.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/api/touch/tavi3_touch_matrix.hpp"

namespace kx::zelko {

using proto::PressureTouchForceTareCommand;

namespace {

// Whether the slave is recorded with matrix sensors; a slave id without record is refused.
Result<bool> matrix_route(DeviceState& state, std::uint8_t slave_id) {
    // A missing record stays an error and is not folded into false, which would send the slave
    // down the pressure route.
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    return has_matrix_touch(**slave);
}

// Stricter than the general route: a slave whose vendor is Unknown is refused here, though
// calibrate_touch_zero would treat it as a pressure hand.
Status require_pressure_touch(DeviceState& state, std::uint8_t slave_id) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    if ((*slave)->slave_settings.touch_vendor != proto::TouchVendor::Pressure) {
        return Error::runtime("Operation requires Pressure Touch device");
    }
    return {};
}

// Only the member Invalid is refused; any other value goes out as its integer.
Status check_force_tare_command(PressureTouchForceTareCommand command) {
    if (command == PressureTouchForceTareCommand::Invalid) {
        return Error::runtime(
            fmt::format("Invalid Pressure Touch force tare command: {}", touch_word(command)));
    }
    return {};
}

}  // namespace

Status calibrate_touch_zero(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    Result<bool> matrix = matrix_route(state, slave_id);
    if (!matrix.ok()) return std::move(matrix).error();
    if (*matrix) {
        return write_matrix_touch_tare(state, slave_id, proto::MatrixTouchTareCommand::Tare, token);
    }
    return write_touch(state, slave_id, kTouchClearAll, kTriggerWord, token);
}

Status calibrate_touch_zero_single(DeviceState& state, std::uint8_t slave_id,
                                   std::uint8_t module_id, const rt::StopToken& token) {
    // The id is added to a base register, so it must be checked before the address is formed:
    // module 10 gives 4012 + 10 = 4022, but 11 would give 4023, past the row of module registers.
    KX_TRY(check_module_id(module_id));
    Result<bool> matrix = matrix_route(state, slave_id);
    if (!matrix.ok()) return std::move(matrix).error();
    if (*matrix) {
        return write_matrix_touch_module_tare(state, slave_id, module_id,
                                              proto::MatrixTouchTareCommand::Tare, token);
    }
    return write_touch(state, slave_id, module_register(kTouchClearBase, module_id), kTriggerWord,
                       token);
}

// Sends the same write as the pressure branch of calibrate_touch_zero, but a matrix hand gets an
// error here instead of a matrix tare.
Status calibrate_pressure_touch_zero(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token) {
    KX_TRY(require_pressure_touch(state, slave_id));
    return write_touch(state, slave_id, kTouchClearAll, kTriggerWord, token);
}

Status calibrate_pressure_touch_module_zero(DeviceState& state, std::uint8_t slave_id,
                                            std::uint8_t module_id, const rt::StopToken& token) {
    KX_TRY(check_module_id(module_id));
    KX_TRY(require_pressure_touch(state, slave_id));
    return write_touch(state, slave_id, module_register(kTouchClearBase, module_id), kTriggerWord,
                       token);
}

Status write_pressure_touch_force_tare(DeviceState& state, std::uint8_t slave_id,
                                       PressureTouchForceTareCommand command,
                                       const rt::StopToken& token) {
    // The sensor kind is tested before the command, so Invalid sent to a matrix hand reports the
    // wrong device and not the wrong command.
    KX_TRY(require_pressure_touch(state, slave_id));
    KX_TRY(check_force_tare_command(command));
    return write_touch(state, slave_id, kPressureTouchForceTareAll, touch_word(command), token);
}

Status write_pressure_touch_module_force_tare(DeviceState& state, std::uint8_t slave_id,
                                              std::uint8_t module_id,
                                              PressureTouchForceTareCommand command,
                                              const rt::StopToken& token) {
    // The first failing check decides the error: module id, then record and vendor, then command.
    KX_TRY(check_module_id(module_id));
    KX_TRY(require_pressure_touch(state, slave_id));
    KX_TRY(check_force_tare_command(command));
    return write_touch(state, slave_id, module_register(kPressureTouchForceTareBase, module_id),
                       touch_word(command), token);
}

}  // namespace kx::zelko
