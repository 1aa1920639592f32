// The odd arguments of the firmware-update methods: parameters that are required but take None
// for "absent", and the target of tavi3_start_dfu_with_target, an int or an OtaTarget member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/zelko/enums.hpp"
#include "python/binding/args.hpp"
#include "python/binding/owned_object.hpp"
#include "python/binding/stub_type.hpp"
#include "utils/result.hpp"

namespace kx::py {

// A required parameter that takes None for an absent value (a std::optional parameter has a
// default instead).
template <class T>
struct NoneOr {
    std::optional<T> value;
};

template <class T>
struct Arg<NoneOr<T>> {
    static bool convert(PyObject* obj, NoneOr<T>& out) {
        return Arg<std::optional<T>>::convert(obj, out.value);
    }
};

template <class T>
struct StubType<NoneOr<T>> {
    static std::string input() { return "typing.Optional[" + StubType<T>::input() + "]"; }
    static std::string output() { return "typing.Optional[" + StubType<T>::output() + "]"; }
};

inline constexpr const char* kInvalidOtaTarget =
    "Invalid target type, must be OtaTarget or integer";

// An int 0..255, else the `int_value` of an OtaTarget member (or of anything that has one),
// mapped to its target (ota_target_from_number). A value that maps to none is kept as
// `refusal`, raised by the row's check once every other argument has been converted:
// ValueError kInvalidOtaTarget when there is neither an int 0..255 nor an `int_value`, the
// integer conversion's own error when `int_value` is no int 0..255.
struct OtaTargetArg {
    proto::OtaTarget target = proto::OtaTarget::MainFw;
    std::optional<Error> refusal;
};

template <>
struct Arg<OtaTargetArg> {
    static bool convert(PyObject* obj, OtaTargetArg& out);
};

}  // namespace kx::py
