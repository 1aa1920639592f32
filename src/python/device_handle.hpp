// The value inside a Python DeviceContext: a shared handle on the lock-guarded native context,
// the three companion handles that are read without the context's lock, and the touch vendor
// that the `touch_vendor` property reports.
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
    std::shared_ptr<zelko::CollisionSnapshot> collision_snapshot;
    std::shared_ptr<zelko::AutoClearTimes> auto_clear_times;
    std::shared_ptr<zelko::ServoDragTargets> servo_drag_targets;
    std::atomic<proto::TouchVendor> touch_vendor{proto::TouchVendor::Unknown};

    DeviceHandle() = default;
    DeviceHandle(DeviceHandle&& other) noexcept
        : context(std::move(other.context)),
          collision_snapshot(std::move(other.collision_snapshot)),
          auto_clear_times(std::move(other.auto_clear_times)),
          servo_drag_targets(std::move(other.servo_drag_targets)),
          touch_vendor(other.touch_vendor.load()) {}
};

using DeviceObject = Instance<DeviceHandle>;

// Wraps a freshly built context: the shared handles, the active slave's touch vendor.
DeviceHandle wrap_device_context(zelko::DeviceState state);

ClassCell& device_context_cell();
PyTypeObject* device_context_type_object();

// A new Python DeviceContext holding `handle`.
PyObject* device_context_into_py(DeviceHandle handle);

// The handle inside `obj`, or null with the TypeError "'{}' object is not an instance of
// 'DeviceContext'" set (unprefixed; argument frames add the parameter's name).
DeviceObject* downcast_device_context(PyObject* obj);

}  // namespace kx::py
