// The Python DeviceContext class: its handle, constructor, properties and the methods of the
// context itself. The hand operations join the class as method blocks of their own files.
#include <fmt/format.h>

#include "modbus/device_ctx.hpp"
#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"

namespace kx::py {

namespace {

constexpr const char* kClassDoc =
    "DeviceContext()\n--\n\n"
    "Device context for Python API.\n"
    "\n"
    "This class wraps the internal device context and provides async methods\n"
    "for communicating with Zelko devices. Create instances using:\n"
    "- `modbus_open()` for Modbus/RS485 connections\n"
    "- `init_device_handler()` for CAN/CANFD connections\n"
    "- `init_from_detected()` after auto-detection\n"
    "\n"
    "All methods are async and should be awaited.";

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_panics([&]() -> PyObject* {
        static constexpr const char* kNames[] = {nullptr};
        static constexpr ParamSpec kSpec{"__new__", "DeviceContext", kNames, 0, 0};
        PyObject* bound[1];
        if (!bind_tuple(kSpec, args, kwargs, bound)) return nullptr;
        return new_instance<DeviceObject>(type, wrap_device_context(zelko::default_device_state()));
    });
}

// --- properties: they never wait for the context ---------------------------------------------

PyObject* get_slave_id(PyObject* self, void*) {
    auto* obj = reinterpret_cast<DeviceObject*>(self);
    SharedBorrow borrow(obj->borrow);
    if (!borrow) return nullptr;
    std::uint8_t id = 0;
    if (auto guard = obj->value.context->try_lock()) id = (*guard)->slave_id;
    return PyLong_FromLong(id);
}

int set_slave_id(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
    }
    std::uint8_t id = 0;
    if (!Arg<std::uint8_t>::convert(value, id)) {
        wrap_argument_error("slave_id");
        return -1;
    }
    auto* obj = reinterpret_cast<DeviceObject*>(self);
    ExclusiveBorrow borrow(obj->borrow);
    if (!borrow) return -1;
    if (auto guard = obj->value.context->try_lock()) {
        zelko::DeviceState& state = **guard;
        if (state.slave_id != id) {
            if (state.modbus_client) state.modbus_client->set_slave(id);
            state.slave_id = id;
        }
    }
    return 0;
}

PyObject* get_is_mock(PyObject*, void*) { Py_RETURN_FALSE; }

// --- methods ---------------------------------------------------------------------------------

Status close_op(zelko::DeviceState& state, const rt::StopToken&) {
    if (!state.modbus_client) return {};
    Status s = modbus::disconnect_modbus(state);
    if (!s.ok()) return Error::runtime(fmt::format("Error closing device: {}", s.error().message));
    return {};
}

PyMethodDef own_methods[] = {
    device_method_noargs_def<&close_op>(
        "close",
        "close($self)\n--\n\n"
        "Close the device connection and release resources.\n"
        "For Modbus: closes the serial port.\n"
        "For CAN/CANFD: use close_device_handler() instead, which also closes ZQWL."),
};

PyGetSetDef own_getsets[] = {
    {"slave_id", get_slave_id, set_slave_id,
     "Get active slave ID.", nullptr},
    {"is_mock", get_is_mock, nullptr, "Check if the device is a mock device handler.", nullptr},
};

ClassSpec device_context_spec() {
    ClassSpec spec;
    spec.qualified_name = "builtins.DeviceContext";
    spec.doc = kClassDoc;
    spec.basic_size = sizeof(DeviceObject);
    spec.constructible = true;
    spec.slots = {{Py_tp_new, reinterpret_cast<void*>(&construct)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<DeviceObject>)}};
    spec.methods.assign(std::begin(own_methods), std::end(own_methods));
    spec.getsets.assign(std::begin(own_getsets), std::end(own_getsets));
    return spec;
}

constinit ClassCell cell("DeviceContext", &device_context_spec);

}  // namespace

ClassCell& device_context_cell() { return cell; }

PyTypeObject* device_context_type_object() { return cell.get(); }

DeviceHandle wrap_device_context(zelko::DeviceState state) {
    DeviceHandle handle;
    handle.collision_snapshot = state.collision_snapshot;
    handle.auto_clear_times = state.auto_clear_times;
    handle.servo_drag_targets = state.servo_drag_targets;
    handle.touch_vendor.store(state.slave_settings.at(state.slave_id).touch_vendor);
    handle.context = zelko::make_device_context(std::move(state));
    return handle;
}

PyObject* device_context_into_py(DeviceHandle handle) {
    return into_py<DeviceObject>(cell, std::move(handle));
}

DeviceObject* downcast_device_context(PyObject* obj) {
    DeviceObject* found = downcast<DeviceObject>(obj, cell);
    if (!found && !PyErr_Occurred()) raise_not_an_instance(obj, "DeviceContext");
    return found;
}

}  // namespace kx::py
