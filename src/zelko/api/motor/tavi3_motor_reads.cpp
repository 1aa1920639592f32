/*
 * Reads motor telemetry and identity from the hand. A read that takes one exchange is split in
 * two: a function that makes the register call, and a reply function that passes a failure on or
 * converts the words. The reply functions depend only on the word format, so velocities and
 * positions share one, as do status codes and temperatures. The last two functions do their own
 * exchanges, and so take the device state and a stop token.
 */
#include "zelko/api/motor/tavi3_motor_reads.hpp"

#include <utility>

#include "modbus/device_ctx.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_reply_checks.hpp"
#include "zelko/api/motor/tavi3_status_decode.hpp"

namespace kx::zelko {

namespace {

// The register call takes a 16-bit word count, hence the cast; 21 fits.
constexpr auto kMotorBlockWords = static_cast<std::uint16_t>(kJointCount);

modbus::RegisterCall motor_block_call(std::uint8_t slave_id, std::uint16_t address) {
    return modbus::read_input_call(slave_id, address, kMotorBlockWords);
}

}  // namespace

modbus::RegisterCall motor_velocities_read_call(std::uint8_t slave_id) {
    return motor_block_call(slave_id, kMotorSpeedBaseRegister);
}
modbus::RegisterCall motor_positions_read_call(std::uint8_t slave_id) {
    return motor_block_call(slave_id, kMotorPositionBaseRegister);
}
modbus::RegisterCall motor_currents_read_call(std::uint8_t slave_id) {
    return motor_block_call(slave_id, kMotorCurrentBaseRegister);
}
modbus::RegisterCall motor_status_codes_read_call(std::uint8_t slave_id) {
    return motor_block_call(slave_id, kMotorErrorCodeBaseRegister);
}
modbus::RegisterCall motor_temperatures_read_call(std::uint8_t slave_id) {
    return motor_block_call(slave_id, kMotorTemperatureBaseRegister);
}
modbus::RegisterCall motor_fw_versions_read_call(std::uint8_t slave_id) {
    return motor_block_call(slave_id, kMotorFwVersionBaseRegister);
}

// Pairs with the velocity and position calls. Words are read as signed before scaling: 65336 is
// -200 and becomes -2.0. The slave id is unused and only completes the signature of outcome
// followed by call arguments.
Result<std::vector<float>> motor_centi_values_reply(MotorReply reply, const std::uint8_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return centi_i16_registers_to_f32(*reply);
}

// Signed like the centi values but not divided: the word 65336 becomes -200 mA.
Result<std::vector<float>> motor_currents_reply(MotorReply reply, const std::uint8_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return i16_registers_to_f32(*reply);
}

// The words need no conversion, so the outcome is returned whole, error or list.
Result<std::vector<std::uint16_t>> motor_words_reply(MotorReply reply, const std::uint8_t&) {
    return reply;
}

// A word with high byte 1 and low byte 2 becomes "1.2".
Result<std::vector<std::string>> motor_fw_versions_reply(MotorReply reply, const std::uint8_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return motor_fw_version_texts(*reply);
}

Result<std::uint16_t> get_motor_temperature(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t joint_id, const rt::StopToken& token) {
    // The lookup rejects ids above 20, so no request goes out for them; joint 4 gives 2150 + 4 =
    // 2154.
    auto address = motor_temperature_register(joint_id);
    if (!address.ok()) return std::move(address).error();
    auto words = modbus::read_input_registers(state.bus, slave_id, *address, 1, token);
    if (!words.ok()) return std::move(words).error();
    // A read can succeed and still carry no words, so the first word is not indexed directly;
    // address and slave id are passed for the error text.
    return first_reply_word(*words, *address, slave_id);
}

Result<std::vector<std::string>> get_all_motor_sns(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token) {
    std::vector<std::string> sns;
    sns.reserve(kJointCount);
    // One serial number is read per pass, up to 21 reads in all, with the same stop token given to
    // each. Index in the list equals motor id, which holds only because a failure returns instead
    // of skipping the motor.
    for (std::uint16_t motor = 0; motor < kJointCount; ++motor) {
        auto sn = read_motor_serial_number(state, slave_id, motor, token);
        if (!sn.ok()) return std::move(sn).error();
        sns.push_back(std::move(*sn));
    }
    return sns;
}

}  // namespace kx::zelko
