/*
 * Converts the Python target of a firmware update, first as an integer, then through its int_value
 * attribute. Failures are stored in out.refusal with the Python error cleared, so convert returns
 * true on every path and the row's check can raise them later.
 */
#include "python/api/firmware_args.hpp"

#include <optional>
#include <string>

#include "python/binding/errors.hpp"
#include "zelko/api/dfu/dfu.hpp"

namespace kx::py {

namespace {

// The current exception as an error of the same class, cleared.
Error take_conversion_error() {
    // Stays Runtime for an exception of any class not tested below.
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
    // Fetching clears the pending exception and hands over three references, which the Ref objects
    // below release.
    PyErr_Fetch(&type, &value, &traceback);
    // Makes value an exception instance, so that its text can be read.
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type);
    Ref owned_value = Ref::steal(value);
    Ref owned_traceback = Ref::steal(traceback);
    std::optional<std::string> message = owned_value ? str_of(owned_value.get()) : std::nullopt;
    return Error{kind, message.value_or("")};
}

}  // namespace

bool Arg<OtaTargetArg>::convert(PyObject* obj, OtaTargetArg& out) {
    std::uint8_t number = 0;
    if (Arg<std::uint8_t>::convert(obj, number)) {
        out.target = zelko::ota_target_from_number(number);
        return true;
    }
    // The failed integer attempt must not stay pending during the attribute lookup.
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
