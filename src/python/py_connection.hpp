// The module functions that make and close connections: modbus_open, modbus_close,
// init_device_handler, close_device_handler, and init_from_detected, which the module lists with
// discovery (py_detect.cpp).
#pragma once

#include <memory>

#include "python/binding/args.hpp"
#include "python/binding/py.hpp"
#include "python/device_handle.hpp"
#include "zelko/records.hpp"

namespace kx::py {

// A DeviceContext argument: a shared reference to its native context, taken under a shared
// borrow at the call; any other object is refused with TypeError naming the parameter.
struct ContextArg {
    std::shared_ptr<zelko::DeviceContext> context;
};

template <>
struct Arg<ContextArg> {
    static bool convert(PyObject* obj, ContextArg& out);
};

// The awaitable of init_from_detected: a context opened on the transport of a found hand.
Ref init_from_detected(zelko::DetectedDevice device);

// A freshly wrapped context delivered as a new Python DeviceContext.
template <>
struct ToPy<DeviceHandle> {
    static PyObject* convert(DeviceHandle handle) {
        return device_context_into_py(std::move(handle));
    }
};

}  // namespace kx::py
