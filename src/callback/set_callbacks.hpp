// The five module functions that store host transport callables in the process-wide slots:
// set_can_tx_callback, set_can_rx_callback, set_modbus_read_input_callback,
// set_modbus_read_holding_callback, set_modbus_write_callback.
#pragma once

#include "python/binding/py.hpp"

namespace kx::py {

PyMethodDef* set_can_tx_callback_def();
PyMethodDef* set_can_rx_callback_def();
PyMethodDef* set_modbus_read_input_callback_def();
PyMethodDef* set_modbus_read_holding_callback_def();
PyMethodDef* set_modbus_write_callback_def();

}  // namespace kx::py
