#include "modbus/host_slots.hpp"

namespace kx::host {

// The slots live for the process and are never destroyed: a worker thread may still read one
// while static destructors run.
HostSlot<CanSendFn>& can_send_slot() {
    static auto* slot = new HostSlot<CanSendFn>("CAN TX callback not set");
    return *slot;
}

HostSlot<CanReceiveFn>& can_receive_slot() {
    static auto* slot = new HostSlot<CanReceiveFn>("CAN FD read callback not set");
    return *slot;
}

HostSlot<ModbusWriteFn>& modbus_write_slot() {
    static auto* slot = new HostSlot<ModbusWriteFn>("Modbus write callback not set");
    return *slot;
}

HostSlot<ModbusReadFn>& modbus_read_input_slot() {
    static auto* slot = new HostSlot<ModbusReadFn>("Modbus read input callback not set");
    return *slot;
}

HostSlot<ModbusReadFn>& modbus_read_holding_slot() {
    static auto* slot = new HostSlot<ModbusReadFn>("Modbus read holding callback not set");
    return *slot;
}

Status call_modbus_write_callback(std::uint8_t slave_id, std::uint16_t address,
                                  std::span<const std::uint16_t> values) {
    auto fn = modbus_write_slot().get();
    if (!fn) return modbus_write_slot().not_set_error();
    return (*fn)(slave_id, address, values);
}

Result<std::vector<std::uint16_t>> call_modbus_read_input_callback(std::uint8_t slave_id,
                                                                   std::uint16_t address,
                                                                   std::uint16_t count) {
    auto fn = modbus_read_input_slot().get();
    if (!fn) return modbus_read_input_slot().not_set_error();
    return (*fn)(slave_id, address, count);
}

Result<std::vector<std::uint16_t>> call_modbus_read_holding_callback(std::uint8_t slave_id,
                                                                     std::uint16_t address,
                                                                     std::uint16_t count) {
    auto fn = modbus_read_holding_slot().get();
    if (!fn) return modbus_read_holding_slot().not_set_error();
    return (*fn)(slave_id, address, count);
}

}  // namespace kx::host
