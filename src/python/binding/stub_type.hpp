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

namespace kx::zelko {
struct SerialPortCfg;
struct DeviceInfo;
struct Tavi3MotorStatusData;
struct Tavi3TouchData;
struct FingertipPose;
struct Tavi3SystemStatus;
struct CollisionProtectionConfig;
struct DetectedDevice;
struct ZqwlDeviceInfo;
}  // namespace kx::zelko

namespace kx::py {

struct DeviceHandle;
struct ContextArg;

template <class T, class = void>
struct StubType {
    static std::string input() { return "typing.Any"; }
    static std::string output() { return "typing.Any"; }
};

// Values that cross as objects of one of the module's classes show the class's name alone.
template <class T>
struct StubClassName {};
#define KX_STUB_CLASS_NAME(Type, Name)             \
    template <>                                    \
    struct StubClassName<Type> {                   \
        static constexpr const char* kName = Name; \
    };
KX_STUB_CLASS_NAME(zelko::SerialPortCfg, "SerialPortCfg")
KX_STUB_CLASS_NAME(zelko::DeviceInfo, "DeviceInfo")
KX_STUB_CLASS_NAME(zelko::Tavi3MotorStatusData, "Tavi3MotorStatusData")
KX_STUB_CLASS_NAME(zelko::Tavi3TouchData, "Tavi3TouchData")
KX_STUB_CLASS_NAME(zelko::FingertipPose, "FingertipPose")
KX_STUB_CLASS_NAME(zelko::Tavi3SystemStatus, "Tavi3SystemStatus")
KX_STUB_CLASS_NAME(zelko::CollisionProtectionConfig, "CollisionProtectionConfig")
KX_STUB_CLASS_NAME(zelko::DetectedDevice, "DetectedDevice")
KX_STUB_CLASS_NAME(zelko::ZqwlDeviceInfo, "ZqwlDeviceInfo")
KX_STUB_CLASS_NAME(DeviceHandle, "DeviceContext")
KX_STUB_CLASS_NAME(ContextArg, "DeviceContext")
#undef KX_STUB_CLASS_NAME

template <class T>
struct StubType<T, std::void_t<decltype(StubClassName<T>::kName)>> {
    static std::string input() { return StubClassName<T>::kName; }
    static std::string output() { return input(); }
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
template <class T, auto V>
struct StubType<Default<T, V>> : StubType<T> {};
template <class T, auto V>
struct StubType<NoneOrDefault<T, V>> : StubType<std::optional<T>> {};
template <class T>
struct StubType<std::vector<T>> {
    static std::string input() { return "typing.Sequence[" + StubType<T>::input() + "]"; }
    static std::string output() { return "builtins.list[" + StubType<T>::output() + "]"; }
};
template <>
struct StubType<JointPosition> : StubType<float> {};
template <>
struct StubType<JointPositions> : StubType<std::vector<float>> {};
template <class A, class B>
struct StubType<std::pair<A, B>> {
    static std::string input() { return output(); }
    static std::string output() {
        return "builtins.tuple[" + StubType<A>::output() + ", " + StubType<B>::output() + "]";
    }
};

// The result of a call that returns at once without a value.
struct NoResult {};
template <>
struct StubType<NoResult> {
    static std::string input() { return "None"; }
    static std::string output() { return "None"; }
};
template <>
struct StubType<NoneOrRaised> : StubType<NoResult> {};

// The result of a call that returns an awaitable: the stub does not type what awaiting gives (an
// empty tuple for a command).
struct AwaitedResult {};
template <>
struct StubType<AwaitedResult> {
    static std::string input() { return "typing.Any"; }
    static std::string output() { return "typing.Any"; }
};

}  // namespace kx::py
