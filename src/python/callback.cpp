// The module functions that install the host's transport callables: the CAN FD send and
// receive callables and the three Modbus register callables.
#include <utility>

#include "modbus/host_slots.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/blocks.hpp"
#include "python/callback/host_callables.hpp"

namespace kx::py {

namespace {

// Stores `fn` with the GIL released: a call running through the same slot may need the GIL to
// finish. The slot's previous callable is dropped outside the GIL and its Python reference is
// queued; the queue is drained as soon as the GIL is back, so the old object goes at once
// unless a running call still holds it.
template <class Fn>
void store(host::HostSlot<Fn>& slot, Fn fn) {
    {
        GilRelease unlocked;
        slot.set(std::move(fn));
    }
    drain_deferred_releases();
}

void set_can_tx_callback(AnyObject func) {
    store(host::can_send_slot(), python_can_send_fn(func.obj));
}
void set_can_rx_callback(AnyObject func) {
    store(host::can_receive_slot(), python_can_receive_fn(func.obj));
}
void set_modbus_read_input_callback(AnyObject func) {
    store(host::modbus_read_input_slot(), python_modbus_read_fn(func.obj));
}
void set_modbus_read_holding_callback(AnyObject func) {
    store(host::modbus_read_holding_slot(), python_modbus_read_fn(func.obj));
}
void set_modbus_write_callback(AnyObject func) {
    store(host::modbus_write_slot(), python_modbus_write_fn(func.obj));
}

KX_ROW(kSetCanTxCallbackRow, blocks::kCallback,
       module_function<&set_can_tx_callback>(
           "set_can_tx_callback", {"func"},
           "Set callback for transmitting CAN FD frames.\n\n"
           "Args:\n"
           "    func: Callback function to transmit CAN FD frames.\n\n"
           "Returns:\n"
           "    None"));
KX_ROW(kSetCanRxCallbackRow, blocks::kCallback,
       module_function<&set_can_rx_callback>(
           "set_can_rx_callback", {"func"},
           "Set callback for receiving CAN FD frames.\n\n"
           "Args:\n"
           "    func: Callback function to receive CAN FD frames.\n\n"
           "Returns:\n"
           "    None"));
KX_ROW(kSetModbusReadInputCallbackRow, blocks::kCallback,
       module_function<&set_modbus_read_input_callback>(
           "set_modbus_read_input_callback", {"func"},
           "Set callback for reading Modbus input registers (FC04).\n\n"
           "Args:\n"
           "    func: Callback function for reading input registers.\n\n"
           "Returns:\n"
           "    None"));
KX_ROW(kSetModbusReadHoldingCallbackRow, blocks::kCallback,
       module_function<&set_modbus_read_holding_callback>(
           "set_modbus_read_holding_callback", {"func"},
           "Set callback for reading Modbus holding registers (FC03).\n\n"
           "Args:\n"
           "    func: Callback function for reading holding registers.\n\n"
           "Returns:\n"
           "    None"));
KX_ROW(kSetModbusWriteCallbackRow, blocks::kCallback,
       module_function<&set_modbus_write_callback>(
           "set_modbus_write_callback", {"func"},
           "Set callback for writing Modbus holding registers (FC16).\n\n"
           "Args:\n"
           "    func: Callback function for writing holding registers.\n\n"
           "Returns:\n"
           "    None"));

}  // namespace

}  // namespace kx::py
