// The value inside a Python DeviceContext object (`DeviceObject`): a `DeviceHandle`, which shares
// ownership of the native, lock-guarded zelko::DeviceContext, and holds the touch vendor that the
// `touch_vendor` property reports: the active slave's, taken when the handle was made, changed
// only by that property. The context's lock-free tables are reached through the context itself.
#pragma once

#include <atomic>
#include <memory>

#include "proto/zelko/enums.hpp"
#include "python/binding/class_cell.hpp"
#include "python/binding/native_object.hpp"
#include "zelko/device.hpp"

namespace kx::py {

struct DeviceHandle {
    std::shared_ptr<zelko::DeviceContext> context;
    std::atomic<proto::TouchVendor> touch_vendor{proto::TouchVendor::Unknown};

    DeviceHandle() = default;
    DeviceHandle(DeviceHandle&& other) noexcept
        : context(std::move(other.context)), touch_vendor(other.touch_vendor.load()) {}
};

// The Python DeviceContext object.
using DeviceObject = Instance<DeviceHandle>;

// A handle on a new context made of `state`, with the active slave's touch vendor.
DeviceHandle make_device_handle(zelko::DeviceState state);

ClassCell& device_context_cell();
PyTypeObject* device_context_type_object();

// A new Python DeviceContext object holding `handle`.
PyObject* device_context_into_py(DeviceHandle handle);

// The handle inside `obj`, or null with the TypeError "'{}' object is not an instance of
// 'DeviceContext'" set (unprefixed; argument frames add the parameter's name).
DeviceObject* downcast_device_context(PyObject* obj);

}  // namespace kx::py
