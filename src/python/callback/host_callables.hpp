// Python callables as host transport functions: each wrapper holds its Python object for the
// process (or until its slot is replaced), takes the interpreter lock around the call, builds
// the arguments, calls the object and converts what it returned. A Python exception, raised by
// the callable or by a conversion, becomes an error whose text is "QualName: str(exc)".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/can_frame.hpp"
#include "modbus/host_slots.hpp"
#include "python/binding/py.hpp"

namespace kx::py {

// The error of a call made after the interpreter began to shut down.
inline constexpr const char* kInterpreterFinalizing =
    "Python interpreter is finalizing: host callable not called";

// Wrappers around `func` (borrowed; the wrapper takes its own strong reference). The GIL must be
// held when they are made; the calls take it themselves.
host::CanSendFn python_can_send_fn(PyObject* func);
host::CanReceiveFn python_can_receive_fn(PyObject* func);
host::ModbusWriteFn python_modbus_write_fn(PyObject* func);
host::ModbusReadFn python_modbus_read_fn(PyObject* func);

// --- conversions (GIL held; on failure a Python exception is left set) -----------------------

// A CAN receive result: a tuple (identifier fitting 32 bits unsigned, data) whose data is bytes,
// bytearray or a sequence (not str) of ints 0..255.
bool convert_can_answer(PyObject* obj, modbus::CanFrame& out);

}  // namespace kx::py
