/*
 * Reads a hand's identity texts and its left or right type, and sends the write that clears motor
 * errors. The text reads go through one helper that fetches a fixed run of input registers and
 * turns the words into a string, while the hand type comes from a single holding register. Errors
 * of the register layer are passed on unchanged. The clear takes either the register layer's path
 * or a direct call on the RTU client, and the direct call has to keep state.slave_id in step with
 * the slave the client is set to.
 */
#include "zelko/api/tavi3_device_regs.hpp"

#include <fmt/format.h>

#include "modbus/device_ctx.hpp"
#include "modbus/host_slots.hpp"
#include "modbus/op_text.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/rtu_frame.hpp"
#include "utils/logging/log.hpp"
#include "utils/string_utils.hpp"

namespace kx::zelko {

namespace {

// The clear write's attempt is recorded as the register layer records its own writes.
constexpr const char* kRegisterLogTarget = "kx_tavi3_sdk::modbus::device_ctx";

constexpr auto kTextCount = static_cast<std::uint16_t>(kDeviceTextRegisters);

// The words are converted only after a good read; a failed one returns its own error, so callers
// never get a partly filled text.
Result<std::string> read_device_text(DeviceState& state, std::uint8_t slave_id,
                                     std::uint16_t address, const rt::StopToken& token) {
    auto words = modbus::read_input_registers(state, slave_id, address, kTextCount, token);
    if (!words.ok()) return std::move(words).error();
    return registers_to_string(*words);
}

}  // namespace

Result<std::string> read_firmware_version(DeviceState& state, std::uint8_t slave_id,
                                          const rt::StopToken& token) {
    return read_device_text(state, slave_id, kFirmwareVersionRegister, token);
}

Result<std::string> read_hardware_version(DeviceState& state, std::uint8_t slave_id,
                                          const rt::StopToken& token) {
    return read_device_text(state, slave_id, kHardwareVersionRegister, token);
}

Result<std::string> read_serial_number(DeviceState& state, std::uint8_t slave_id,
                                       const rt::StopToken& token) {
    return read_device_text(state, slave_id, kSerialNumberRegister, token);
}

Result<std::string> read_motor_serial_number(DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t motor_id, const rt::StopToken& token) {
    if (motor_id > kMaxMotorId) return Error::runtime("motor_id must be 0..20");
    // The texts lie 10 registers apart: motor 3 is read at the base plus 30 and motor 20, the last
    // one accepted, at the base plus 200. The check above runs first, so a bad id causes no bus
    // traffic.
    const auto address = static_cast<std::uint16_t>(kMotor0SnRegister + 10 * motor_id);
    return read_device_text(state, slave_id, address, token);
}

Result<std::uint16_t> read_hand_type(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token) {
    auto words = modbus::read_holding_registers(state, slave_id, kHandTypeRegister, 1, token);
    if (!words.ok()) return std::move(words).error();
    // front() on an empty vector is undefined, so a read that succeeds without delivering a word
    // has to end here.
    if (words->empty()) {
        return Error::runtime(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        kHandTypeRegister, slave_id));
    }
    // Only the value 1 means right. Zero, 2 or anything else is taken as left, without an error.
    return words->front() == 1 ? kHandRight : kHandLeft;
}

Status clear_motor_errors(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    // The host callable and CAN FD carry the write by the register layer's rules, and a context
    // without a client fails there.
    if (host::modbus_write_slot().is_set() || state.is_canfd || !state.modbus_client) {
        return modbus::write_single_register(state, slave_id, kClearMotorErrorRegister, 1, false,
                                             token);
    }
    // Over Modbus RTU a clear whose answer is lost (time-out, garbled reply) counts as done, while
    // an exception reply still refuses it. The layer's single-register write fails on both, so
    // the one attempt is made here.
    const std::string text = modbus::write_single_text(slave_id, kClearMotorErrorRegister, 1);
    KX_TRACE(kRegisterLogTarget, "{}", text);
    // The client is switched before the call, and only when the slave differs. Recording the id is
    // what lets the next request to the same slave skip the switch.
    if (state.slave_id != slave_id) {
        state.modbus_client->set_slave(slave_id);
        state.slave_id = slave_id;
    }
    using Kind = modbus::RtuOutcome::Kind;
    const modbus::RtuOutcome out =
        state.modbus_client->call(modbus::WriteSingleRegister{kClearMotorErrorRegister, 1},
                                  modbus::kRtuAttemptTimeout, token);
    switch (out.kind) {
        case Kind::Reply:
            return {};
        // Cancelling is an error here, unlike a time-out, so a caller that asked to stop is not
        // told that the clear was done.
        case Kind::Cancelled:
            return Error::cancelled();
        case Kind::Exception:
            KX_WARN(kRegisterLogTarget, "{} failed with exception: {}", text,
                    modbus::exception_log_name(out.exception_code));
            return Error::runtime(modbus::exception_message(out.exception_code));
        case Kind::Transport:
            KX_WARN(kRegisterLogTarget, "{} failed: {}", text, out.error.debug());
            // Success here means that the hand did not refuse, not that it confirmed; the warning
            // is the only trace of the difference.
            return {};
        case Kind::TimedOut:
            KX_WARN(kRegisterLogTarget, "{} timeout", text);
            return {};
    }
    // Reached only for a kind outside the cases above, which then counts as done too.
    return {};
}

}  // namespace kx::zelko
