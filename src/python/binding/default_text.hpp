// How a parameter's default reads, rendered from the parameter's type (args.hpp) and never typed
// as text: in the text signature, where Python reads it back and only a literal or "..." may
// stand, and in the type stub and the documentation, where the value is written out.
//
//   std::optional<T>          "None"                    "None"
//   Default<int, 500>         "500"                     "500"
//   Default<bool, false>      "False"                   "False"
//   Default<float, 15.0f>     "15.0"                    "15.0"
//   Default<Enum, Enum::A>    "..."                     "Enum.A"
//   NoneOrDefault<T, V>       "..."                     the value, as Default<T, V> writes it
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "proto/zelko/enum_traits.hpp"
#include "python/binding/args.hpp"
#include "python/binding/stub_records.hpp"
#include "utils/text_render.hpp"

namespace kx::py {

namespace detail {

// The value as Python writes it.
template <class T>
std::string python_value_text(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
        return text::literal(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return text::float_literal_f64(static_cast<double>(value));  // the value Python holds
    } else {
        static_assert(proto::kIsKitEnum<T>, "a default is a number, a bool or a member");
        const proto::EnumDef& def = proto::enum_def<T>();
        const char* member = proto::member_name(def, proto::enum_value(value));
        return std::string(def.name) + "." + (member ? member : "?");
    }
}

}  // namespace detail

// A type without default: no texts.
template <class T>
struct DefaultText {
    static constexpr TextRenderer signature = nullptr;
    static constexpr TextRenderer stub = nullptr;
};

template <class T>
struct DefaultText<std::optional<T>> {
    static std::string none() { return "None"; }
    static constexpr TextRenderer signature = &none;
    static constexpr TextRenderer stub = &none;
};

template <class T, auto V>
struct DefaultText<Default<T, V>> {
    static std::string value() { return detail::python_value_text(Default<T, V>::kValue); }
    static std::string literal() { return proto::kIsKitEnum<T> ? "..." : value(); }
    static constexpr TextRenderer signature = &literal;
    static constexpr TextRenderer stub = &value;
};

template <class T, auto V>
struct DefaultText<NoneOrDefault<T, V>> {
    static std::string value() { return detail::python_value_text(NoneOrDefault<T, V>::kValue); }
    static std::string unspelled() { return "..."; }
    static constexpr TextRenderer signature = &unspelled;
    static constexpr TextRenderer stub = &value;
};

}  // namespace kx::py
