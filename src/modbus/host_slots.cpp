/*
 * Holds the process-wide slots for the host's transport callables and makes the Modbus calls
 * through them. Each accessor creates its slot when the process first needs it and then returns
 * that same slot. The call functions copy the shared pointer out of a slot, fail with the slot's
 * own message when it is null, and otherwise run the callable with no slot lock held.
 */
#include "modbus/host_slots.hpp"

#include "utils/runtime/fork.hpp"

namespace kx::host {

// The slots live for the process and are never destroyed: a worker thread may still read one
// while static destructors run. A forked child makes its own: a thread of its parent may have
// held a slot's lock at the fork.
HostSlot<CanSendFn>& can_send_slot() {
    static constinit rt::PerProcess<HostSlot<CanSendFn>> slot;
    return *slot.get([](HostSlot<CanSendFn>* left_behind) {
        // With a null `left_behind` the new slot starts empty; otherwise it starts with the
        // parent's callable.
        return new HostSlot<CanSendFn>("CAN TX callback not set", left_behind);
    });
}

HostSlot<CanReceiveFn>& can_receive_slot() {
    static constinit rt::PerProcess<HostSlot<CanReceiveFn>> slot;
    return *slot.get([](HostSlot<CanReceiveFn>* left_behind) {
        return new HostSlot<CanReceiveFn>("CAN FD read callback not set", left_behind);
    });
}

HostSlot<ModbusWriteFn>& modbus_write_slot() {
    static constinit rt::PerProcess<HostSlot<ModbusWriteFn>> slot;
    return *slot.get([](HostSlot<ModbusWriteFn>* left_behind) {
        return new HostSlot<ModbusWriteFn>("Modbus write callback not set", left_behind);
    });
}

// Both read slots have the same type, so the compiler cannot catch a mix-up between this one and
// the holding slot.
HostSlot<ModbusReadFn>& modbus_read_input_slot() {
    static constinit rt::PerProcess<HostSlot<ModbusReadFn>> slot;
    return *slot.get([](HostSlot<ModbusReadFn>* left_behind) {
        return new HostSlot<ModbusReadFn>("Modbus read input callback not set", left_behind);
    });
}

HostSlot<ModbusReadFn>& modbus_read_holding_slot() {
    static constinit rt::PerProcess<HostSlot<ModbusReadFn>> slot;
    return *slot.get([](HostSlot<ModbusReadFn>* left_behind) {
        return new HostSlot<ModbusReadFn>("Modbus read holding callback not set", left_behind);
    });
}

Status call_modbus_write_callback(std::uint8_t slave_id, std::uint16_t address,
                                  std::span<const std::uint16_t> values) {
    // The local pointer keeps the callable alive for the whole call, even if another thread
    // replaces it meanwhile. Testing this copy, instead of asking is_set and then fetching again,
    // leaves no gap in which the slot could be emptied.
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
