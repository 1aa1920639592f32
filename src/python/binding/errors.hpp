// Turning the kit's errors into Python exceptions, and Python exceptions into the kit's texts.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/binding/py.hpp"
#include "utils/result.hpp"

namespace kx::py {

// The binding's panic exception: a BaseException subclass raised for broken invariants.
// Made by the module initialiser (or on first use) and kept for the process.
PyObject* panic_exception_type();

// Sets the Python exception that `error` stands for. Returns nullptr for convenience.
PyObject* raise(const Error& error);
PyObject* raise_panic(std::string_view message);

// Runs `body` where CPython calls into the kit (a slot, an accessor, the module initialiser) and
// returns what it returns; a C++ exception never crosses into CPython: it becomes the panic
// exception and `failed` is returned (null for an object, -1 for a status).
template <class R, class Body>
R panic_boundary(R failed, Body&& body) noexcept(false) {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown C++ exception");
    }
    return failed;
}

// Runs `body` where a C++ exception must not escape but nothing can be raised yet (a worker, a
// loop's callback): the exception becomes a panic Error in place of what `body` returns, a Result
// (Status for a body that returns nothing).
template <class Body>
auto panic_as_error(Body&& body) noexcept(false) {
    using R = std::invoke_result_t<Body>;
    using Out = std::conditional_t<std::is_void_v<R>, Status, R>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<Body>(body)();
            return Out{};
        } else {
            return Out(std::forward<Body>(body)());
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        return Out(Error::panic(e.what()));
    } catch (...) {
        return Out(Error::panic("unknown C++ exception"));
    }
}

// A property's accessors behind panic_boundary, for a PyGetSetDef row.
template <getter Get>
PyObject* guarded_getter(PyObject* self, void* closure) {
    return panic_boundary<PyObject*>(nullptr, [&] { return Get(self, closure); });
}
template <setter Set>
int guarded_setter(PyObject* self, PyObject* value, void* closure) {
    return panic_boundary(-1, [&] { return Set(self, value, closure); });
}

// What the wrapped TypeError of an argument takes as its __cause__: the conversion's error itself
// (functions, constructors, setters), or that error's own cause (DeviceContext hand methods).
enum class WrappedCause { Original, OriginalsCause };

// Re-raises the current TypeError as "argument '{name}': {message}" with the cause `cause` says;
// any other exception (OverflowError) stays as it is.
void wrap_argument_error(std::string_view param_name, WrappedCause cause = WrappedCause::Original);

// The text of the current Python exception as "QualName: str(exc)" ("QualName: <exception str()
// failed>" when str() raises), clearing it.
std::string take_error_text();

// Python error for the current exception as a kit Error (RuntimeError kind), clearing it.
Error take_error();

// "'{}' object is not an instance of '{}'", or "'None' is not an instance of '{}'".
std::string not_an_instance_text(PyObject* obj, std::string_view class_name);
// str(obj) as UTF-8; nothing (and no exception left set) when str() or the encoding fails.
std::optional<std::string> str_of(PyObject* obj);
std::string type_qualname(PyObject* type);

// Writes the current exception through sys.unraisablehook.
void write_unraisable(PyObject* context);

}  // namespace kx::py
