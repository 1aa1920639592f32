// Errors are values until the Python boundary: every fallible native operation returns
// Result<T>, carrying the kind of failure and the message the user will read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kx {

enum class ErrorKind {
    Runtime,    // the kit's own errors: RuntimeError in Python
    Cancelled,  // a stop token was triggered; unwinds silently
    TimedOut,   // a wait's own deadline passed
    Value,      // ValueError
    Type,       // TypeError
    Overflow,   // OverflowError
    StopAsyncIteration,
    Panic,  // a broken invariant: the binding's panic exception
};

struct Error {
    Error() = default;
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    ErrorKind kind = ErrorKind::Runtime;
    std::string message;
    // The Python exception this error stands for, where a host callable raised it: the binding
    // alone sets it (a py::SharedObject) and makes it the raised error's __cause__.
    std::shared_ptr<const void> python_cause;

    static Error runtime(std::string msg) { return {ErrorKind::Runtime, std::move(msg)}; }
    static Error cancelled() { return {ErrorKind::Cancelled, "cancelled"}; }
    static Error timed_out(std::string msg) { return {ErrorKind::TimedOut, std::move(msg)}; }
    static Error value(std::string msg) { return {ErrorKind::Value, std::move(msg)}; }
    static Error type(std::string msg) { return {ErrorKind::Type, std::move(msg)}; }
    static Error overflow(std::string msg) { return {ErrorKind::Overflow, std::move(msg)}; }
    static Error panic(std::string msg) { return {ErrorKind::Panic, std::move(msg)}; }

    bool is_cancelled() const { return kind == ErrorKind::Cancelled; }
};

// A value or an Error. Deliberately small: construction from either side, checked access.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *err_; }
    Error&& error() && { return std::move(*err_); }

private:
    std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace kx

// Propagate an error out of the enclosing function returning Result<...>.
#define KX_TRY(expr)                                              \
    do {                                                          \
        auto&& kx_try_r_ = (expr);                                \
        if (!kx_try_r_.ok()) return std::move(kx_try_r_).error(); \
    } while (0)
