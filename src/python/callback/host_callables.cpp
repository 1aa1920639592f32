/*
 * Turns Python callables into the native functions through which CAN frames and Modbus registers
 * are sent and received. The four factories differ only in the argument tuple they build and the
 * converter they apply; `call_under_gil` runs both around the Python call. A failing step leaves a
 * Python exception set, which `take_error` collects so that the transport gets an ordinary error
 * result.
 */
#include "python/callback/host_callables.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"

namespace kx::py {

namespace {

// The strong reference a wrapper owns. Dropped by whichever thread lets go of the last copy of
// the wrapper: at once under the GIL, else queued for the next GIL acquisition.
using HeldObject = std::shared_ptr<SharedObject>;

// Copies of a wrapper share one `SharedObject`, so copying one touches only the shared_ptr's count
// and needs no GIL.
HeldObject hold(PyObject* func) {
    return std::make_shared<SharedObject>(func);
}

void type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

std::string type_name_of(PyObject* obj) {
    return type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
}

// Calls `callable` with the argument tuple that `make_args` builds (a new reference or null)
// and hands the result to `convert`, all under the GIL. Every Python object made here dies
// before the GIL is given back.
template <class T, class MakeArgs, class Convert>
Result<T> call_under_gil(PyObject* callable, MakeArgs&& make_args, Convert&& convert) {
    GilAcquire gil;
    // This test comes before any Python call, because without the lock neither the arguments nor
    // an exception may be touched.
    if (!gil) return Error::runtime(kInterpreterFinalizing);
    return gil.run([&]() -> Result<T> {
        Ref args = Ref::steal(make_args());
        if (!args) return take_error();
        Ref result = Ref::steal(PyObject_CallObject(callable, args.get()));
        if (!result) return take_error();
        // `result` is released when this lambda ends, so `convert` must return copied native data,
        // not pointers into the object.
        return convert(result.get());
    });
}

// The wide signed type holds every 32-bit unsigned identifier or flag: 0xFFFFFFFF reaches Python
// as 4294967295, not -1.
PyObject* int_tuple3(long long a, long long b, long long c) {
    return Py_BuildValue("(LLL)", a, b, c);
}

}  // namespace

// Accepts `(0x123, b"\x01\x02")` or `(0x123, [1, 2])`. A list in place of the outer tuple gives a
// TypeError, and a tuple of three items a ValueError.
bool convert_can_answer(PyObject* obj, modbus::CanFrame& out) {
    if (!PyTuple_Check(obj)) {
        type_error(fmt::format("'{}' object cannot be converted to 'PyTuple'", type_name_of(obj)));
        return false;
    }
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != 2) {
        PyErr_SetString(
            PyExc_ValueError,
            fmt::format("expected tuple of length {}, but got tuple of length {}", 2, n).c_str());
        return false;
    }
    // Filled locally and moved out at the end, so `out` is unchanged when either item fails to
    // convert.
    modbus::CanFrame frame;
    if (!Arg<std::uint32_t>::convert(PyTuple_GetItem(obj, 0), frame.can_id)) return false;
    PyObject* data = PyTuple_GetItem(obj, 1);
    if (PyBytes_Check(data)) {
        char* buffer = nullptr;
        Py_ssize_t len = 0;
        // Asking for the length lets the data contain zero bytes; with a null length pointer
        // Python would reject them.
        if (PyBytes_AsStringAndSize(data, &buffer, &len) < 0) return false;
        frame.data.assign(buffer, buffer + len);
    } else if (PyByteArray_Check(data)) {
        const char* buffer = PyByteArray_AsString(data);
        const Py_ssize_t len = PyByteArray_Size(data);
        if (!buffer || len < 0) return false;
        frame.data.assign(buffer, buffer + len);
    } else if (!Arg<std::vector<std::uint8_t>>::convert(data, frame.data)) {
        return false;
    }
    out = std::move(frame);
    return true;
}

host::CanSendFn python_can_send_fn(PyObject* func) {
    return [held = hold(func)](std::uint8_t slave_id, std::uint32_t can_id,
                               std::span<const std::uint8_t> frame) -> Status {
        return call_under_gil<void>(
            held->get(),
            [&] {
                // `k` reads an unsigned long, so identifiers from 0x80000000 up stay positive.
                // Variadic arguments are not converted to the format's types, so each cast must
                // match its letter, including the Py_ssize_t length that `#` reads.
                return Py_BuildValue("(iky#)", static_cast<int>(slave_id),
                                     static_cast<unsigned long>(can_id),
                                     reinterpret_cast<const char*>(frame.data()),
                                     static_cast<Py_ssize_t>(frame.size()));
            },
            [](PyObject*) -> Status { return {}; });
    };
}

host::CanReceiveFn python_can_receive_fn(PyObject* func) {
    return [held = hold(func)](std::uint8_t slave_id, std::uint32_t expected_can_id,
                               std::uint32_t flag) -> Result<modbus::CanFrame> {
        return call_under_gil<modbus::CanFrame>(
            held->get(), [&] { return int_tuple3(slave_id, expected_can_id, flag); },
            [](PyObject* result) -> Result<modbus::CanFrame> {
                modbus::CanFrame frame;
                if (!convert_can_answer(result, frame)) return take_error();
                return frame;
            });
    };
}

host::ModbusWriteFn python_modbus_write_fn(PyObject* func) {
    return [held = hold(func)](std::uint8_t slave_id, std::uint16_t address,
                               std::span<const std::uint16_t> values) -> Status {
        return call_under_gil<void>(
            held->get(),
            [&]() -> PyObject* {
                Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
                if (!list) return nullptr;
                for (std::size_t i = 0; i < values.size(); ++i) {
                    PyObject* item = PyLong_FromLong(values[i]);
                    // Leaving early is fine with a partly filled list: its unset slots are null,
                    // and list deallocation skips them.
                    if (!item) return nullptr;
                    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
                }
                // `O` takes its own reference to the list, so the tuple keeps it alive after
                // `list` drops the one held here.
                return Py_BuildValue("(iiO)", static_cast<int>(slave_id), static_cast<int>(address),
                                     list.get());
            },
            [](PyObject*) -> Status { return {}; });
    };
}

host::ModbusReadFn python_modbus_read_fn(PyObject* func) {
    return [held = hold(func)](std::uint8_t slave_id, std::uint16_t address,
                               std::uint16_t count) -> Result<std::vector<std::uint16_t>> {
        return call_under_gil<std::vector<std::uint16_t>>(
            held->get(), [&] { return int_tuple3(slave_id, address, count); },
            [](PyObject* result) -> Result<std::vector<std::uint16_t>> {
                std::vector<std::uint16_t> words;
                // The words are copied into a native vector while the GIL is held, so the caller
                // can use them without it.
                if (!Arg<std::vector<std::uint16_t>>::convert(result, words)) return take_error();
                return words;
            });
    };
}

}  // namespace kx::py
