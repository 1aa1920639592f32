/*
 * Reads a hand's identity texts and its side, and sends the write that clears its motor errors,
 * with one register exchange per operation. The version and side reads are split into a function
 * that builds the call and one that turns the reply into a value; the read functions join such a
 * pair through modbus::carry. The texts share one call shape and one reply reader and differ only
 * in their start address. Of DeviceState only the bus is used.
 */
#include "zelko/api/device_info/tavi3_device_regs.hpp"

#include "modbus/device_ctx.hpp"
#include "utils/string_utils.hpp"
#include "zelko/api/motor/tavi3_reply_checks.hpp"

namespace kx::zelko {

namespace {

constexpr auto kTextCount = static_cast<std::uint16_t>(kDeviceTextRegisters);

modbus::RegisterCall device_text_call(std::uint8_t slave_id, std::uint16_t address) {
    return modbus::read_input_call(slave_id, address, kTextCount);
}

Result<std::string> read_device_text(DeviceState& state, std::uint8_t slave_id,
                                     std::uint16_t address, const rt::StopToken& token) {
    return device_text_reply(modbus::carry(state.bus, device_text_call(slave_id, address), token),
                             slave_id);
}

}  // namespace

modbus::RegisterCall hardware_version_read_call(std::uint8_t slave_id) {
    return device_text_call(slave_id, kHardwareVersionRegister);
}

modbus::RegisterCall firmware_version_read_call(std::uint8_t slave_id) {
    return device_text_call(slave_id, kFirmwareVersionRegister);
}

// Takes the same parameters as hand_type_reply, so both fit where a reply reader is expected; the
// slave id stays unnamed because the text does not need it.
Result<std::string> device_text_reply(RegisterReply reply, const std::uint8_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return registers_to_string(*reply);
}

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
    // Id 21 would give 3270, the first register past motor 20's text at 3260..3269.
    if (motor_id > kMaxMotorId) return Error::runtime("motor_id must be 0..20");
    // The sum is computed as int, hence the cast; motor 3 gives 3060 + 10 * 3 = 3090.
    const auto address = static_cast<std::uint16_t>(kMotor0SnRegister + 10 * motor_id);
    return read_device_text(state, slave_id, address, token);
}

Result<std::uint16_t> read_hand_type(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token) {
    return hand_type_reply(modbus::carry(state.bus, hand_type_read_call(slave_id), token),
                           slave_id);
}

modbus::RegisterCall hand_type_read_call(std::uint8_t slave_id) {
    return modbus::read_holding_call(slave_id, kHandTypeRegister, 1, modbus::Delivery::Once);
}

Result<std::uint16_t> hand_type_reply(RegisterReply reply, const std::uint8_t& slave_id) {
    if (!reply.ok()) return std::move(reply).error();
    Result<std::uint16_t> word = first_reply_word(*reply, kHandTypeRegister, slave_id);
    if (!word.ok()) return std::move(word).error();
    // A word other than 1, 0 included, counts as left, so an unexpected value is not reported as
    // an error.
    return *word == 1 ? kHandRight : kHandLeft;
}

Status clear_motor_errors(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    // An ok status does not prove that the errors were cleared, since a lost answer can also end
    // in ok.
    return modbus::write_single_register_unconfirmed(state.bus, slave_id, kClearMotorErrorRegister,
                                                     1, token);
}

}  // namespace kx::zelko
