// DetectedDevice (a hand found by discovery) and ZqwlDeviceInfo (a ZQWL adapter found on a
// serial port): made by the kit only.
#include "python/py_records.hpp"
#include "python/records/record_glue.hpp"

namespace kx::py {

namespace {

using records::read_only;
using records::record_spec;

// --- DetectedDevice --------------------------------------------------------------------------

ClassCell& detected_cell();

// Installed as a slot rather than made by records::computed, so it checks the type itself. It
// reaches the cell through a function declared above, because the cell's definition needs the
// spec, and the spec needs this function.
PyObject* detected_repr(PyObject* self) {
    return guard_panics([&]() -> PyObject* {
        auto* obj = downcast<Instance<zelko::DetectedDevice>>(self, detected_cell());
        if (!obj) {
            // downcast can fail with a Python error already pending; that error is kept, and the
            // type error is raised only where none is set.
            if (!PyErr_Occurred()) raise_not_an_instance(self, "DetectedDevice");
            return nullptr;
        }
        // Held until the text is made, so that the record cannot be borrowed for change while it
        // is being formatted.
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return ToPy<std::string>::convert(zelko::format_detected_device(obj->value));
    });
}

// Leaves `constructible` and Py_tp_new unset; a constructor would need both, as in
// device_info_spec.
ClassSpec detected_device_spec() {
    using N = zelko::DetectedDevice;
    ClassSpec cls =
        record_spec<N>("builtins.DetectedDevice",
                       "Detected device information\n"
                       "\n"
                       "Contains information about a detected Zelko device including protocol,\n"
                       "port, slave ID, and optional device details.");
    cls.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&detected_repr)});
    // Every entry has a null setter, so CPython raises AttributeError on assignment.
    cls.getsets = {
        read_only<&N::protocol_type>("protocol_type", "Protocol type"),
        read_only<&N::port_name>("port_name", "Port name (serial port or CAN adapter port)"),
        read_only<&N::slave_id>("slave_id", "Slave ID on the bus"),
        read_only<&N::baudrate>(
            "baudrate", "Baudrate (for Modbus/serial protocols, or CAN arbitration baudrate)"),
        read_only<&N::data_baudrate>("data_baudrate",
                                     "Data baudrate (for CANFD only, 0 for other protocols)"),
        read_only<&N::hardware_type>("hardware_type", "Hardware type (if detected)"),
        read_only<&N::touch_vendor>("touch_vendor", "Touch sensor vendor (if detected)"),
        read_only<&N::sku_type>("sku_type", "SKU type (if detected)"),
        read_only<&N::serial_number>("serial_number", "Serial number (if detected)"),
        read_only<&N::firmware_version>("firmware_version", "Firmware version (if detected)"),
        read_only<&N::hardware_version>("hardware_version", "Hardware version (if detected)"),
    };
    return cls;
}

constinit ClassCell detected_device_class("DetectedDevice", &detected_device_spec);
ClassCell& detected_cell() {
    return detected_device_class;
}

// --- ZqwlDeviceInfo --------------------------------------------------------------------------

ClassSpec zqwl_device_info_spec() {
    using N = zelko::ZqwlDeviceInfo;
    ClassSpec cls = record_spec<N>("builtins.ZqwlDeviceInfo", "ZQWL Device Information");
    // `description` is a stored field read like the others here, not the computed text that
    // description_property gives DeviceInfo under the same name.
    cls.getsets = {
        read_only<&N::port_name>("port_name", "Serial port name"),
        read_only<&N::vid>("vid", "USB VID"),
        read_only<&N::pid>("pid", "USB PID"),
        read_only<&N::supports_canfd>("supports_canfd", "Whether CANFD is supported"),
        read_only<&N::channel_count>("channel_count", "Number of channels"),
        read_only<&N::description>("description", "Device description"),
    };
    return cls;
}

// constinit makes the compiler prove that the cell needs no code at start-up, so an initializer in
// another file cannot find it unconstructed.
constinit ClassCell zqwl_device_info_cell("ZqwlDeviceInfo", &zqwl_device_info_spec);

}  // namespace

PyTypeObject* detected_device_type_object() {
    return detected_device_class.get();
}
PyTypeObject* zqwl_device_info_type_object() {
    return zqwl_device_info_cell.get();
}
// The cell, rather than the type object, is what downcast and copy_record_argument take.
ClassCell& detected_device_cell() {
    return detected_device_class;
}

PyObject* detected_device_into_py(zelko::DetectedDevice value) {
    return into_py<Instance<zelko::DetectedDevice>>(detected_device_class, std::move(value));
}

PyObject* zqwl_device_info_into_py(zelko::ZqwlDeviceInfo value) {
    return into_py<Instance<zelko::ZqwlDeviceInfo>>(zqwl_device_info_cell, std::move(value));
}

// On a wrong type or a refused borrow, `out` is left untouched and the result is false. On success
// `out` is a copy and the borrow has ended, so later changes to the Python object do not reach it.
bool Arg<zelko::DetectedDevice>::convert(PyObject* obj, zelko::DetectedDevice& out) {
    return records::copy_record_argument(obj, detected_device_class, out);
}

}  // namespace kx::py
