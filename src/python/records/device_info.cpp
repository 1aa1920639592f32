// DeviceInfo: the identity of a hand.
#include "python/py_records.hpp"
#include "python/records/record_glue.hpp"

namespace kx::py {

namespace {

using records::construct;
using records::desc_method;
using records::description_property;
using records::method_noargs;
using records::read_only;
using records::record_spec;
using N = zelko::DeviceInfo;

// The braces fill DeviceInfo by position, so the order here must follow its fields as well as
// kParams. The last three are all std::string: swapping two of them would still compile and put,
// say, the firmware version in the serial number.
N make_device_info(proto::SkuType sku_type, proto::HandType hand_type,
                   proto::ZelkoHardwareType hardware_type, std::string serial_number,
                   std::string firmware_version, std::string hardware_version) {
    return {sku_type,
            hand_type,
            hardware_type,
            std::move(serial_number),
            std::move(firmware_version),
            std::move(hardware_version)};
}

// constructor_signature checks at compile time that there are as many names as make_device_info
// has parameters, not that they stand in the same order.
constexpr const char* kParams[] = {"sku_type",      "hand_type",        "hardware_type",
                                   "serial_number", "firmware_version", "hardware_version"};
constexpr CallSignature kNewSignature =
    records::constructor_signature<&make_device_info>("DeviceInfo", kParams);
constexpr const char* kClassDoc = "";
// The two sixes are the parameter count and the number required, so `new` has no optional
// argument. They are written by hand, whereas kNewSignature derives both from make_device_info; a
// change of parameters must be made here too.
constexpr CallSignature kNewMethodSignature{"new", "DeviceInfo", kParams, 6, 6};

// `new` is an instance method that makes a fresh record from its arguments; the object it is
// called on is only borrowed.
PyObject* new_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_panics([&]() -> PyObject* {
        auto* obj = reinterpret_cast<Instance<N>*>(self);
        // The record's value is not read here; the borrow only makes the call fail, as the getters
        // do, when no shared borrow can be had.
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        using Args = typename FnTraits<decltype(&make_device_info)>::Args;
        PyObject* bound[std::tuple_size_v<Args>];
        if (!bind_fastcall(kNewMethodSignature, args, nargs, kwnames, bound)) return nullptr;
        Args converted{};
        if (!convert_all(kNewMethodSignature, bound, converted)) return nullptr;
        // Built through device_info_cell, whatever the type of `self`; the constructor instead
        // uses the type Python passes it.
        return device_info_into_py(std::apply(&make_device_info, std::move(converted)));
    });
}

proto::ZelkoHardwareType hardware_type_of(const N& info) {
    return info.hardware_type;
}
bool is_touch(const N& info) {
    return zelko::is_touch_hardware(info.hardware_type);
}
// The answer is the same for every record, so the parameter is unnamed; computed() still borrows
// the object first.
bool uses_motor_api(const N&) {
    return true;
}

ClassSpec device_info_spec() {
    ClassSpec cls = record_spec<N>(
        "builtins.DeviceInfo",
        records::doc_with_constructor<kNewSignature, &make_device_info, kClassDoc>());
    cls.constructible = true;
    // Appended, not assigned: record_spec has already put the dealloc slot in this list, and
    // replacing the list would lose it.
    cls.slots.push_back(
        {Py_tp_new, reinterpret_cast<void*>(&construct<N, kNewSignature, &make_device_info>)});
    cls.getsets = {
        read_only<&N::sku_type>("sku_type", "Hand SKU (Deprecated, use hand_type instead)"),
        read_only<&N::hand_type>("hand_type", "Hand type (Left/Right)"),
        read_only<&N::hardware_type>("hardware_type", "Hardware type"),
        read_only<&N::serial_number>("serial_number", "Serial number"),
        read_only<&N::firmware_version>("firmware_version", "Firmware version"),
        read_only<&N::hardware_version>("hardware_version", "Hardware version."),
        description_property<N, &zelko::format_device_info>(),
    };
    // `new` takes four arguments, so its address passes through a plain function pointer to fit
    // PyMethodDef; METH_FASTCALL | METH_KEYWORDS tells CPython the real shape, and the two must
    // change together.
    cls.methods = {
        desc_method<N, &zelko::format_device_info>(),
        method_noargs<N, &is_touch>("is_touch",
                                    "is_touch($self)\n--\n\nCheck if device has any touch sensor."),
        method_noargs<N, &uses_motor_api>(
            "tavi3_uses_motor_api",
            "tavi3_uses_motor_api($self)\n--\n\n"
            "Check if device uses Tavi3 Motor API (Tavi3 protocol, MIT control)."),
        method_noargs<N, &hardware_type_of>("get_hardware_type",
                                            "get_hardware_type($self)\n--\n\n"),
        {"new", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&new_method)),
         METH_FASTCALL | METH_KEYWORDS,
         "new($self, sku_type, hand_type, hardware_type, serial_number, firmware_version, "
         "hardware_version)\n--\n\n"},
    };
    return cls;
}

constinit ClassCell device_info_cell("DeviceInfo", &device_info_spec);

// sku_type stays for the callers that read it; the type stub steers new code to hand_type.
SlotStub sku_type_deprecation{function_address(&records::field_getter<&N::sku_type>), nullptr,
                              nullptr, "Use hand_type instead"};
// Registration happens as this bool is initialized. It must stay below sku_type_deprecation, since
// objects of one file are initialized in order.
[[maybe_unused]] const bool sku_type_deprecated = (register_slot_stub(&sku_type_deprecation), true);

}  // namespace

PyTypeObject* device_info_type_object() {
    return device_info_cell.get();
}

PyObject* device_info_into_py(zelko::DeviceInfo value) {
    return into_py<Instance<N>>(device_info_cell, std::move(value));
}

}  // namespace kx::py
