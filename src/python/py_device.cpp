// The Python DeviceContext class: its handle, constructor, properties and the methods of the
// context itself. The hand operations join the class as method blocks of their own files.
#include <fmt/format.h>

#include "modbus/device_ctx.hpp"
#include "proto/zelko/enums.hpp"
#include "python/binding/method_frame.hpp"
#include "python/binding/slot_stub.hpp"
#include "python/blocks.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "utils/logging/log.hpp"

namespace kx::py {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::python::py_device";

// CPython reads the first line, up to the "--" and the blank line, as __text_signature__ and
// leaves it out of __doc__. The format must stay exact or the signature shows up as ordinary text.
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

// The constructor takes no parameters: the signature lists none, so binding fails for a call that
// passes an argument. The new object gets a context of its own, built from the default state.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_panics([&]() -> PyObject* {
        static constexpr const char* kNames[] = {nullptr};
        static constexpr CallSignature kSignature{"__new__", "DeviceContext", kNames, 0, 0};
        // Nothing is bound, but C++ has no arrays of length zero, so this and kNames each have one
        // unused element.
        PyObject* bound[1];
        if (!bind_tuple(kSignature, args, kwargs, bound)) return nullptr;
        return new_instance<DeviceObject>(type, make_device_handle(zelko::default_device_state()));
    });
}

// --- properties: they never wait for the context ---------------------------------------------

PyObject* get_slave_id(PyObject* self, void*) {
    // The cast needs no check: CPython's getset descriptors verify the type of self before they
    // call the getter or setter.
    auto* obj = reinterpret_cast<DeviceObject*>(self);
    SharedBorrow borrow(obj->borrow);
    if (!borrow) return nullptr;
    // This is the answer when another operation holds the context, since the getter does not wait.
    // A caller that reads 0 during a running command therefore cannot take it as the active slave.
    std::uint8_t id = 0;
    if (auto guard = obj->value.context->try_lock()) id = (*guard)->bus.slave_id;
    return PyLong_FromLong(id);
}

int set_slave_id(PyObject* self, PyObject* value, void*) {
    // CPython calls the setter with a null value for "del ctx.slave_id", so this comes before the
    // conversion, which needs an object. A setter reports failure by returning -1 with an
    // exception set.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
    }
    std::uint8_t id = 0;
    // Converted before the borrow is taken, so a bad value changes nothing. The wrapper then adds
    // the parameter name to the conversion's error.
    if (!Arg<std::uint8_t>::convert(value, id)) {
        wrap_argument_error("slave_id");
        return -1;
    }
    auto* obj = reinterpret_cast<DeviceObject*>(self);
    ExclusiveBorrow borrow(obj->borrow);
    if (!borrow) return -1;
    // The id is stored only if the context is free at this moment. While another operation holds
    // it, the assignment returns without an error and the active slave stays as it was; reading
    // the property back once the context is idle shows which of the two happened.
    if (auto guard = obj->value.context->try_lock()) {
        zelko::DeviceState& state = **guard;
        modbus::set_active_slave(state.bus, id);
    }
    return 0;
}

// The handle's own vendor: the context is neither locked nor consulted.
PyObject* get_touch_vendor(PyObject* self, void*) {
    auto* obj = reinterpret_cast<DeviceObject*>(self);
    SharedBorrow borrow(obj->borrow);
    if (!borrow) return nullptr;
    return touch_vendor_member_object(obj->value.touch_vendor.load());
}

// Always changes the handle; the active slave's stored vendor only when the context is free.
int set_touch_vendor(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
    }
    proto::TouchVendor vendor{};
    if (!Arg<proto::TouchVendor>::convert(value, vendor)) {
        wrap_argument_error("vendor");
        return -1;
    }
    auto* obj = reinterpret_cast<DeviceObject*>(self);
    ExclusiveBorrow borrow(obj->borrow);
    if (!borrow) return -1;
    // Stored before the context is tried, so a later read of the property gives the new vendor
    // even when the context was busy and the slave's entry kept its old one.
    obj->value.touch_vendor.store(vendor);
    if (auto guard = obj->value.context->try_lock()) {
        zelko::DeviceState& state = **guard;
        // mut gives null for an id without an entry. Only the handle's vendor changes then.
        if (zelko::SlaveState* slave = state.slaves.mut(state.bus.slave_id)) {
            slave->slave_settings.touch_vendor = vendor;
        }
    }
    return 0;
}

PyObject* get_is_mock(PyObject*, void*) {
    Py_RETURN_FALSE;
}

// --- methods ---------------------------------------------------------------------------------

Status close_op(zelko::DeviceState& state, const rt::StopToken&) {
    // The kind of the original error is replaced by a runtime error and only its message is kept:
    // "port gone" reaches Python as "Error closing device: port gone".
    Status s = modbus::disconnect_modbus(state.bus);
    if (!s.ok()) return Error::runtime(fmt::format("Error closing device: {}", s.error().message));
    return {};
}

// Slave ids without a per-slave entry store nothing and log nothing.
Status set_hardware_type_op(zelko::DeviceState& state, std::uint8_t slave_id,
                            proto::ZelkoHardwareType hw_type, const rt::StopToken&) {
    // The entry is looked up by the slave_id argument, not by the bus's active slave, so a caller
    // can set the type of a slave without making it active.
    zelko::SlaveState* slave = state.slaves.mut(slave_id);
    if (!slave) return {};
    slave->slave_settings.hw_type = hw_type;
    KX_INFO(kLogTarget, "Set hardware type for slave {}: {}", slave_id, hw_type);
    return {};
}

// Changes the stored vendor only, never the handle's own (the property's) value.
Status set_touch_vendor_op(zelko::DeviceState& state, std::uint8_t slave_id,
                           proto::TouchVendor vendor, const rt::StopToken&) {
    zelko::SlaveState* slave = state.slaves.mut(slave_id);
    if (!slave) return {};
    // After this the touch_vendor property may differ from the stored value: the property reads
    // the handle, and this operation sees only the device state.
    slave->slave_settings.touch_vendor = vendor;
    KX_INFO(kLogTarget, "Set touch vendor for slave {}: {}", slave_id, vendor);
    return {};
}

KX_ROW(kClose, blocks::kPyDevice,
       device_method<&close_op>(
           "close",
           "Close the device connection and release resources.\n"
           "For Modbus: closes the serial port.\n"
           "For CAN/CANFD: use close_device_handler() instead, which also closes ZQWL.",
           {.closes_transport = true}));

// Marked state_only, as is the vendor row below, because the operation changes a stored setting
// and sends nothing on the bus. An operation that talks to the device must not carry this mark.
KX_ROW(kSetHardwareType, blocks::kPyDevice,
       device_method<&set_hardware_type_op>(
           "set_hardware_type", {"slave_id", "hw_type"},
           "Set hardware type for a specific slave.\n"
           "\n"
           "Use this to override the hardware type when the serial-number based detection\n"
           "in `tavi3_get_device_info()` fails or gives a wrong result. Call it after\n"
           "`tavi3_get_device_info()` if the detected `hardware_type` is wrong. It is also\n"
           "needed for the CAN protocol, where the hardware type may not be detected.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave ID of the device\n"
           "    hw_type: ZelkoHardwareType to use for this slave\n"
           "\n"
           "Example:\n"
           "    info = await ctx.tavi3_get_device_info(slave_id)\n"
           "    if info.hardware_type != ZelkoHardwareType.Tavi3Vexar:\n"
           "        await ctx.set_hardware_type(slave_id, ZelkoHardwareType.Tavi3Vexar)",
           {.state_only = true}));

KX_ROW(kSetTouchVendor, blocks::kPyDevice,
       device_method<&set_touch_vendor_op>(
           "tavi3_set_touch_vendor", {"slave_id", "vendor"},
           "Set tactile register vendor for a specific slave manually.\n"
           "\n"
           "Use this to override the Pressure or Matrix tactile register mapping when\n"
           "detection fails or is wrong. ViveviRodur is identified by hardware type\n"
           "(`ZelkoHardwareType.Tavi3VexarViveviRodur`), not by TouchVendor.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave ID of the device\n"
           "    vendor: TouchVendor to use for this slave",
           {.state_only = true}));

// A null setter makes is_mock read-only, and CPython raises AttributeError on assignment. The
// array has no closing null entry of the kind CPython's own tables need, because
// device_context_spec copies it by its begin and end.
PyGetSetDef own_getsets[] = {
    {"slave_id", guarded_getter<get_slave_id>, guarded_setter<set_slave_id>, "Get active slave ID.",
     nullptr},
    {"touch_vendor", guarded_getter<get_touch_vendor>, guarded_setter<set_touch_vendor>,
     "Get Tavi3 tactile register vendor type of the active slave.\n"
     "\n"
     "Note: ViveviRodur is identified by hardware type\n"
     "(`ZelkoHardwareType.Tavi3VexarViveviRodur`), not by TouchVendor.\n"
     "\n"
     "Returns:\n"
     "    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)",
     nullptr},
    {"is_mock", get_is_mock, nullptr, "Check if the device is a mock device handler.", nullptr},
};
// Evaluated for its side effect: naming each registered member makes the compiler instantiate that
// template and so run its registration. The value itself is not used. A new property needs a line
// here as well as in the table above.
[[maybe_unused]] const bool own_getsets_described =
    GetterStub<&guarded_getter<get_slave_id>, std::uint8_t>::registered &&
    GetterStub<&guarded_getter<get_touch_vendor>, proto::TouchVendor>::registered &&
    GetterStub<&get_is_mock, bool>::registered;

ClassSpec device_context_spec() {
    ClassSpec cls;
    cls.qualified_name = "builtins.DeviceContext";
    cls.doc = kClassDoc;
    // The native DeviceHandle is stored inside the Python object, so the instance size must be
    // that of the whole DeviceObject and not of the bare object header.
    cls.basic_size = sizeof(DeviceObject);
    cls.constructible = true;
    // The two slots belong together: construct builds the native value inside the object, and
    // dealloc_instance is given the same DeviceObject type to take it down again.
    cls.slots = {{Py_tp_new, reinterpret_cast<void*>(&construct)},
                 {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<DeviceObject>)}};
    cls.getsets.assign(std::begin(own_getsets), std::end(own_getsets));
    return cls;
}

constinit ClassCell cell("DeviceContext", &device_context_spec);

}  // namespace

ClassCell& device_context_cell() {
    return cell;
}

PyTypeObject* device_context_type_object() {
    return cell.get();
}

// Gives the handle its own copy of the active slave's vendor, which the property can then read
// without locking the context.
DeviceHandle make_device_handle(zelko::DeviceState state) {
    DeviceHandle handle;
    // Must come before the next line, which moves state into the context and leaves nothing here
    // to read the vendor from.
    handle.touch_vendor.store(state.slaves.at(state.bus.slave_id).slave_settings.touch_vendor);
    handle.context = zelko::make_device_context(std::move(state));
    return handle;
}

PyObject* device_context_into_py(DeviceHandle handle) {
    return into_py<DeviceObject>(cell, std::move(handle));
}

// A null result means that a Python exception is already set, so callers can return at once. An
// error raised by the downcast itself is kept and not replaced by the type error.
DeviceObject* downcast_device_context(PyObject* obj) {
    DeviceObject* found = downcast<DeviceObject>(obj, cell);
    if (!found && !PyErr_Occurred()) raise_not_an_instance(obj, "DeviceContext");
    return found;
}

}  // namespace kx::py
