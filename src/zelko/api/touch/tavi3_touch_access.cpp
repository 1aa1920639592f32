/*
 * Builds the register calls that the touch operations send and finds the slave record that chooses
 * their registers. The builders only describe a call, and nothing reaches the hand until it is
 * passed to modbus::carry, as write_touch does in one step. Settings and commands ask for retries,
 * while the blocks of measured data get a single attempt.
 */
#include "zelko/api/touch/tavi3_touch_access.hpp"

#include <fmt/format.h>

namespace kx::zelko {

using modbus::Delivery;

modbus::RegisterCall touch_write_call(std::uint8_t slave_id, std::uint16_t address,
                                      std::uint16_t value) {
    return modbus::write_single_call(slave_id, address, value, Delivery::Retried);
}

modbus::RegisterCall touch_block_write_call(std::uint8_t slave_id, std::uint16_t address,
                                            const TouchWords& values) {
    return modbus::write_multiple_call(slave_id, address, values, /*retry=*/true);
}

modbus::RegisterCall touch_setting_read_call(std::uint8_t slave_id, std::uint16_t address) {
    return modbus::read_register_call(slave_id, address);
}

modbus::RegisterCall touch_settings_read_call(std::uint8_t slave_id, std::uint16_t address,
                                              std::uint16_t count) {
    return modbus::read_holding_call(slave_id, address, count, Delivery::Retried);
}

// Delivery::Once leaves a failed data read to the caller: the full read puts zeros in its place
// and goes on.
modbus::RegisterCall touch_data_read_call(std::uint8_t slave_id, std::uint16_t address,
                                          std::uint16_t count) {
    return modbus::read_holding_call(slave_id, address, count, Delivery::Once);
}

modbus::RegisterCall touch_input_read_call(std::uint8_t slave_id, std::uint16_t address,
                                           std::uint16_t count) {
    return modbus::read_input_call(slave_id, address, count);
}

Status write_touch(DeviceState& state, std::uint8_t slave_id, std::uint16_t address,
                   std::uint16_t value, const rt::StopToken& token) {
    return modbus::write_outcome(
        modbus::carry(state.bus, touch_write_call(slave_id, address, value), token));
}

// The pointer leads into state.slaves, so use it only under the lock that guards the state. A null
// lookup becomes an error here, so callers may dereference an ok result.
Result<SlaveState*> touch_slave(DeviceState& state, std::uint8_t slave_id) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr) {
        return Error::runtime(fmt::format(
            "slave_id {} has no touch settings: touch operations need a slave id in 0..247",
            slave_id));
    }
    return slave;
}

bool has_matrix_touch(const SlaveState& slave) {
    return slave.slave_settings.touch_vendor == proto::TouchVendor::Matrix;
}

}  // namespace kx::zelko
