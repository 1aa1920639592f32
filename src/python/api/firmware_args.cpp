#include "python/api/firmware_args.hpp"

#include "zelko/api/dfu.hpp"

namespace kx::py {

namespace {

// The current exception as an error of the same class, cleared.
Error take_conversion_error() {
    ErrorKind kind = ErrorKind::Runtime;
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        kind = ErrorKind::Overflow;
    } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        kind = ErrorKind::Type;
    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        kind = ErrorKind::Value;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type);
    Ref owned_value = Ref::steal(value);
    Ref owned_traceback = Ref::steal(traceback);
    std::string message;
    if (Ref text = Ref::steal(owned_value ? PyObject_Str(owned_value.get()) : nullptr)) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
            message.assign(utf8, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    return Error{kind, std::move(message)};
}

}  // namespace

bool Arg<OtaTargetArg>::convert(PyObject* obj, OtaTargetArg& out) {
    std::uint8_t number = 0;
    if (Arg<std::uint8_t>::convert(obj, number)) {
        out.target = zelko::ota_target_from_number(number);
        return true;
    }
    PyErr_Clear();
    Ref int_value = Ref::steal(PyObject_GetAttrString(obj, "int_value"));
    if (!int_value) {
        PyErr_Clear();
        out.refusal = Error::value(kInvalidOtaTarget);
        return true;
    }
    if (!Arg<std::uint8_t>::convert(int_value.get(), number)) {
        out.refusal = take_conversion_error();
        return true;
    }
    out.target = zelko::ota_target_from_number(number);
    return true;
}

}  // namespace kx::py
