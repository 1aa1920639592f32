// The type text a native parameter or result type shows in the stub: an argument is described in
// its input form (a list parameter accepts any sequence), a result in its output form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/zelko/enum_traits.hpp"
#include "python/binding/args.hpp"

namespace kx::py {

template <class T, class = void>
struct StubType {
    static std::string input() { return "typing.Any"; }
    static std::string output() { return "typing.Any"; }
};

template <class T>
struct StubType<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string input() { return "builtins.int"; }
    static std::string output() { return input(); }
};
template <>
struct StubType<bool> {
    static std::string input() { return "builtins.bool"; }
    static std::string output() { return input(); }
};
template <class T>
struct StubType<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::string input() { return "builtins.float"; }
    static std::string output() { return input(); }
};
template <>
struct StubType<std::string> {
    static std::string input() { return "builtins.str"; }
    static std::string output() { return input(); }
};
template <class E>
struct StubType<E, std::enable_if_t<proto::kIsKitEnum<E>>> {
    static std::string input() { return proto::enum_def<E>().name; }
    static std::string output() { return input(); }
};
template <class T>
struct StubType<std::optional<T>> {
    static std::string input() { return "typing.Optional[" + StubType<T>::input() + "]"; }
    static std::string output() { return "typing.Optional[" + StubType<T>::output() + "]"; }
};
template <class T>
struct StubType<Defaulted<T>> {
    static std::string input() { return StubType<T>::input(); }
    static std::string output() { return StubType<T>::output(); }
};
template <class T>
struct StubType<std::vector<T>> {
    static std::string input() { return "typing.Sequence[" + StubType<T>::input() + "]"; }
    static std::string output() { return "builtins.list[" + StubType<T>::output() + "]"; }
};
template <class A, class B>
struct StubType<std::pair<A, B>> {
    static std::string input() { return output(); }
    static std::string output() {
        return "tuple[" + StubType<A>::output() + ", " + StubType<B>::output() + "]";
    }
};

// The result of a command: None when returned, an empty tuple when awaited; stubs say Any.
struct NoResult {};
template <>
struct StubType<NoResult> {
    static std::string input() { return "typing.Any"; }
    static std::string output() { return "typing.Any"; }
};

}  // namespace kx::py
