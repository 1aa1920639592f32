/*
 * Wraps the register words of the current limits into Modbus calls and turns replies into
 * milliamps. Addresses, encoding and signedness come from the limit block functions, so this layer
 * adds the slave id, the delivery mode and the passing on of transport errors. Most functions only
 * build a call or decode a reply; setting one joint's current also carries out its call, because
 * its joint id can be refused first.
 */
#include "zelko/api/settings/tavi3_currents.hpp"

#include <utility>

#include "modbus/device_ctx.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/api/settings/tavi3_limit_blocks.hpp"

namespace kx::zelko {

namespace {

// The shared path of the current writes here, which keeps them all at a single attempt.
modbus::RegisterCall write_call(std::uint8_t slave_id, const RegisterWrite& write) {
    return modbus::write_single_call(slave_id, write.address, write.word, modbus::Delivery::Once);
}

constexpr auto kJointProtectCurrentCount = static_cast<std::uint16_t>(kJointCount);

}  // namespace

modbus::RegisterCall global_protect_current_write_call(std::uint8_t slave_id, float current_ma) {
    return write_call(slave_id, global_protect_current_write(current_ma));
}

modbus::RegisterCall max_continuous_current_write_call(std::uint8_t slave_id, float current_ma) {
    return write_call(slave_id, max_continuous_current_write(current_ma));
}

modbus::RegisterCall calibration_current_write_call(std::uint8_t slave_id, float current_ma) {
    return write_call(slave_id, calibration_current_write(current_ma));
}

Status set_joint_protect_current(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                                 float current_ma, const rt::StopToken& token) {
    // The id check happens while the write is being built, so joint 21 returns here before the bus
    // is used.
    Result<RegisterWrite> write = joint_protect_current_write(joint_id, current_ma);
    if (!write.ok()) return std::move(write).error();
    // carry returns the reply of a register call, and write_outcome reduces it to the Status this
    // function reports.
    return write_outcome(modbus::carry(state.bus, write_call(slave_id, *write), token));
}

modbus::RegisterCall global_protect_current_read_call(std::uint8_t slave_id) {
    return modbus::read_holding_call(slave_id, kGlobalProtectCurrentRegister, 1,
                                     modbus::Delivery::Once);
}

// The slave id serves the error text for a reply that succeeded but holds no words.
Result<float> global_protect_current_reply(RegisterReply reply, const std::uint8_t& slave_id) {
    if (!reply.ok()) return std::move(reply).error();
    return decode_global_protect_current(*reply, slave_id);
}

modbus::RegisterCall joint_protect_currents_read_call(std::uint8_t slave_id) {
    return modbus::read_holding_call(slave_id, kJointProtectCurrentBaseRegister,
                                     kJointProtectCurrentCount, modbus::Delivery::Once);
}

// The slave id stays unnamed because a short or empty reply is no error here; it just gives a
// shorter list.
Result<std::vector<float>> joint_protect_currents_reply(RegisterReply reply, const std::uint8_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return decode_joint_protect_currents(*reply);
}

// register_word settles whether a word arrived, so the decoder gets a plain word and can't fail.
Result<float> max_continuous_current_reply(RegisterReply reply, const std::uint8_t& slave_id) {
    Result<std::uint16_t> word =
        register_word<proto::RegAddrTavi3::MaxContinuousCurrent>(std::move(reply), slave_id);
    if (!word.ok()) return std::move(word).error();
    return decode_max_continuous_current(*word);
}

}  // namespace kx::zelko
