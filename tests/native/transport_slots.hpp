// Empties every process-wide transport slot the native tests set: the host CAN and Modbus
// callables and the CAN adapter hooks, and forgets the host CAN link's dirty marks, so that no
// test sees another's transport.
#pragma once

#include "modbus/can_hooks.hpp"
#include "modbus/host_slots.hpp"

namespace kx::test {

inline void clear_transport_slots() {
    kx::host::can_send_slot().clear();
    kx::host::can_receive_slot().clear();
    kx::host::modbus_write_slot().clear();
    kx::host::modbus_read_input_slot().clear();
    kx::host::modbus_read_holding_slot().clear();
    kx::modbus::clear_can_rx_hook();
    kx::modbus::clear_can_tx_hook();
    kx::modbus::clear_host_can_reply_marks();
}

}  // namespace kx::test
