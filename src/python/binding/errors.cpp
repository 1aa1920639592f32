/*
 * Translates between the kit's native errors and Python exceptions, in both directions. Outgoing
 * errors pick an exception type by kind and carry along any Python exception that caused them;
 * incoming ones are taken off the interpreter and flattened to text, with the exception object
 * kept as cause. Functions that raise return null, so a caller can return their result directly.
 * The code works on the calling thread's pending exception and needs the GIL held.
 */
#include "python/binding/errors.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "python/binding/gil.hpp"

namespace kx::py {

namespace {
PyObject* panic_type = nullptr;  // under the GIL; kept for the process
}

// Derives from BaseException, so a Python `except Exception` does not swallow a panic.
PyObject* panic_exception_type() {
    return fill_once(panic_type, [] {
        return PyErr_NewExceptionWithDoc(
            "main_mod.PanicException",
            "The exception raised when the kit meets a broken internal invariant.",
            PyExc_BaseException, nullptr);
    });
}

PyObject* raise_panic(std::string_view message) {
    PyObject* type = panic_exception_type();
    // When the type or the text cannot be made, the exception from that failure stays set, so null
    // still comes with an error.
    if (!type) return nullptr;
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), message.size()));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* raise(const Error& error) {
    PyObject* type = PyExc_RuntimeError;
    switch (error.kind) {
        case ErrorKind::Runtime:
        case ErrorKind::TimedOut:
            type = PyExc_RuntimeError;
            break;
        case ErrorKind::Value:
            type = PyExc_ValueError;
            break;
        case ErrorKind::Type:
            type = PyExc_TypeError;
            break;
        case ErrorKind::Overflow:
            type = PyExc_OverflowError;
            break;
        case ErrorKind::StopAsyncIteration:
            type = PyExc_StopAsyncIteration;
            break;
        case ErrorKind::Cancelled: {
            // Looked up in asyncio so that awaiting code sees its own cancellation type. The
            // error's message is not used, and a failed lookup leaves its own exception set.
            Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
            Ref cancelled =
                asyncio ? Ref::steal(PyObject_GetAttrString(asyncio.get(), "CancelledError"))
                        : Ref();
            if (!cancelled) return nullptr;
            PyErr_SetNone(cancelled.get());
            return nullptr;
        }
        case ErrorKind::Panic:
            return raise_panic(error.message);
    }
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(error.message.data(), error.message.size()));
    if (!text) return nullptr;
    // The cause is stored without its type, so this cast holds only while whoever fills
    // `python_cause` puts a SharedObject there, as take_error does.
    const auto* cause = static_cast<const SharedObject*>(error.python_cause.get());
    if (cause == nullptr || cause->get() == nullptr) {
        PyErr_SetObject(type, text.get());
        return nullptr;
    }
    // The exception a host callable raised stays reachable, traceback and all.
    Ref raised = Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    if (!raised) return nullptr;
    // The error keeps its own reference to the cause, so the exception needs one more to take
    // over.
    Py_INCREF(cause->get());
    PyException_SetCause(raised.get(), cause->get());  // steals the new reference
    PyErr_SetObject(type, raised.get());
    return nullptr;
}

std::optional<std::string> str_of(PyObject* obj) {
    Ref s = Ref::steal(PyObject_Str(obj));
    Py_ssize_t n = 0;
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (!utf8) {
        // Clears any pending exception, not just one from str(), so callers must fetch theirs
        // first, as the functions below do.
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(utf8, static_cast<size_t>(n));
}

std::string type_qualname(PyObject* type) {
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (name && PyUnicode_Check(name.get())) {
        Py_ssize_t n = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &n)) {
            return std::string(utf8, static_cast<size_t>(n));
        }
    }
    // Also reached without an error, when `__qualname__` is not a string; clearing is then
    // harmless.
    PyErr_Clear();
    return "<failed to extract type name>";
}

std::string not_an_instance_text(PyObject* obj, std::string_view class_name) {
    // For class X, None gives "'None' is not an instance of 'X'", while 5 gives "'int' object is
    // not an instance of 'X'".
    if (obj == Py_None) return fmt::format("'None' is not an instance of '{}'", class_name);
    return fmt::format("'{}' object is not an instance of '{}'",
                       type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(obj))), class_name);
}

void wrap_argument_error(std::string_view param_name, WrappedCause cause) {
    // Needs an exception to be set. Others, such as ValueError or OverflowError, pass through
    // unchanged, while a subclass of TypeError comes out as a plain TypeError. With parameter `n`
    // and the message "bad", the result reads "argument 'n': bad".
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    // Runs after the fetch, because str_of would otherwise wipe the very exception being
    // described.
    std::string message = value ? str_of(value).value_or("<unprintable>") : std::string();
    Ref text = Ref::steal(
        PyUnicode_FromString(fmt::format("argument '{}': {}", param_name, message).c_str()));
    Ref wrapped =
        text ? Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr))
             : Ref();
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!wrapped) {
        Py_XDECREF(value);
        return;
    }
    if (cause == WrappedCause::Original) {
        PyException_SetCause(wrapped.get(), value);  // steals value
    } else {
        // The new error stands in for the conversion's own and takes over that error's cause.
        if (PyObject* inner = value ? PyException_GetCause(value) : nullptr) {
            PyException_SetCause(wrapped.get(), inner);  // steals inner
        }
        // The inner cause came as a reference of its own, so it survives the release of the
        // exception that held it. Without an inner cause the new error has none.
        Py_XDECREF(value);
    }
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

// Consumes the pending exception and returns, for example, "ValueError: bad". If none is set, the
// result is "<unknown>: <exception str() failed>".
std::string take_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Owning the three references from here on releases them on return, after the last use of
    // `type` and `value`.
    Ref owned_type = Ref::steal(type);
    Ref owned_value = Ref::steal(value);
    Ref owned_tb = Ref::steal(tb);
    std::string text = type ? type_qualname(type) : std::string("<unknown>");
    text += ": ";
    std::optional<std::string> message = value ? str_of(value) : std::nullopt;
    text += message ? *message : std::string("<exception str() failed>");
    return text;
}

Error take_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Ref owned_type = Ref::steal(type);
    Ref owned_value = Ref::steal(value);
    Ref owned_tb = Ref::steal(tb);
    // The text is made from the exception again, which then becomes the error's cause.
    Py_XINCREF(type);
    // Restoring gives these references away and take_error_text then drops them; the extra ones
    // keep `value` alive until it is stored as the cause. Raising the resulting error again thus
    // yields a new exception whose `__cause__` is the original.
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    Error error = Error::runtime(take_error_text());
    if (value) error.python_cause = std::make_shared<const SharedObject>(value);
    return error;
}

void write_unraisable(PyObject* context) {
    // Reports the pending exception through Python's unraisable hook and clears it, for places
    // where no caller could receive it.
    PyErr_WriteUnraisable(context);
}

}  // namespace kx::py
