// The link from each native enumeration type to its table, and display names for log texts.
//
// `fmt::format("{}", Baudrate::Baud5Mbps)` gives "Baud5Mbps": wherever a log or error text shows
// an enumeration value, it shows the member's name, as the Python member is named.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "proto/zelko/collision_enums.hpp"
#include "proto/zelko/enum_def.hpp"
#include "proto/zelko/enums.hpp"
#include "utils/logging/log_level.hpp"

// Every enumeration class: X(native type, snake_case name, table). The snake_case name is that
// of the per-class Python accessors (`control_mode_type_object`, `downcast_control_mode`, ...).
#define KX_FOR_EACH_ENUM(X)                                                                       \
    X(::kx::log::LogLevel, log_level, kLogLevelDef)                                               \
    X(::kx::proto::ZelkoHardwareType, zelko_hardware_type, kZelkoHardwareTypeDef)                 \
    X(::kx::proto::ZelkoProtocolType, zelko_protocol_type, kZelkoProtocolTypeDef)                 \
    X(::kx::proto::Baudrate, baudrate, kBaudrateDef)                                              \
    X(::kx::proto::BaudrateCAN, baudrate_can, kBaudrateCanDef)                                    \
    X(::kx::proto::ZelkoError, zelko_error, kZelkoErrorDef)                                       \
    X(::kx::proto::HandType, hand_type, kHandTypeDef)                                             \
    X(::kx::proto::SkuType, sku_type, kSkuTypeDef)                                                \
    X(::kx::proto::FingerUnitMode, finger_unit_mode, kFingerUnitModeDef)                          \
    X(::kx::proto::DfuState, dfu_state, kDfuStateDef)                                             \
    X(::kx::proto::TouchVendor, touch_vendor, kTouchVendorDef)                                    \
    X(::kx::proto::ControlMode, control_mode, kControlModeDef)                                    \
    X(::kx::proto::OtaTarget, ota_target, kOtaTargetDef)                                          \
    X(::kx::proto::TouchDataMode, touch_data_mode, kTouchDataModeDef)                             \
    X(::kx::proto::TouchModuleValueType, touch_module_value_type, kTouchModuleValueTypeDef)       \
    X(::kx::proto::MatrixTouchOutputMode, matrix_touch_output_mode, kMatrixTouchOutputModeDef)    \
    X(::kx::proto::MatrixTouchTareCommand, matrix_touch_tare_command, kMatrixTouchTareCommandDef) \
    X(::kx::proto::PressureTouchForceTareCommand, pressure_touch_force_tare_command,              \
      kPressureTouchForceTareCommandDef)                                                          \
    X(::kx::proto::MatrixTouchTareStatus, matrix_touch_tare_status, kMatrixTouchTareStatusDef)    \
    X(::kx::zelko::CollisionDetectionSource, collision_detection_source,                          \
      kCollisionDetectionSourceDef)                                                               \
    X(::kx::zelko::CollisionProtectionStrategy, collision_protection_strategy,                    \
      kCollisionProtectionStrategyDef)                                                            \
    X(::kx::proto::RegAddrTavi3, reg_addr_tavi3, kRegAddrTavi3Def)                                \
    X(::kx::proto::DfuExitReason, dfu_exit_reason, kDfuExitReasonDef)                             \
    X(::kx::proto::DfuCommandType, dfu_command_type, kDfuCommandTypeDef)                          \
    X(::kx::proto::EtherCATAddress, ethercat_address, kEtherCatAddressDef)                        \
    X(::kx::proto::EtherCATConfigIndex, ethercat_config_index, kEtherCatConfigIndexDef)           \
    X(::kx::proto::EtherCATFoeType, ethercat_foe_type, kEtherCatFoeTypeDef)                       \
    X(::kx::proto::EcTavi3TouchSdoSubIdx, ec_tavi3_touch_sdo_sub_idx, kEcTavi3TouchSdoSubIdxDef)

namespace kx::proto {

// The leading extern is needed because a const object at namespace scope otherwise has internal
// linkage. The source that defines a table must therefore see this declaration, or repeat extern,
// for the link to succeed. Def is unqualified, so even the table of the log level belongs to
// kx::proto.
#define KX_DECLARE_ENUM_DEF(Type, snake, Def) extern const EnumDef Def;
// The type and the snake argument are ignored in this pass. Only the table name counts, and no
// table contents are needed to compile the templates below.
KX_FOR_EACH_ENUM(KX_DECLARE_ENUM_DEF)
#undef KX_DECLARE_ENUM_DEF

template <class E>
struct EnumTraits {
    // A type outside the list gets a plain false instead of a compile error, which lets the
    // constraints below and the fmt formatter drop out quietly for int or std::string. There is no
    // def() here, so a table can't be asked of such a type.
    static constexpr bool kIsKitEnum = false;
};

// def() hands out a reference to the one static table, so nothing is copied.
#define KX_ENUM_TRAITS(Type, snake, Def)            \
    template <>                                     \
    struct EnumTraits<Type> {                       \
        static constexpr bool kIsKitEnum = true;    \
        static const EnumDef& def() { return Def; } \
    };
// One more entry in the list brings a type its table declaration, its trait and its "{}" text
// together. Listing the same type twice would specialise EnumTraits twice and fail to compile.
KX_FOR_EACH_ENUM(KX_ENUM_TRAITS)
#undef KX_ENUM_TRAITS

template <class E>
inline constexpr bool kIsKitEnum = EnumTraits<std::remove_cvref_t<E>>::kIsKitEnum;

// No function argument carries E, so callers must name it, as in enum_def<Baudrate>().
template <class E>
requires kIsKitEnum<E>
const EnumDef& enum_def() {
    return EnumTraits<E>::def();
}

// Sixteen bits hold every value of the protocol enums, whose underlying types are uint8_t or
// uint16_t: EtherCATAddress::Config stays 0x8000, that is 32768.
template <class E>
requires kIsKitEnum<E>
constexpr std::uint16_t enum_value(E e) {
    return static_cast<std::uint16_t>(e);
}

// The member's name; empty for a value that no member has (which the kit never makes).
template <class E>
requires kIsKitEnum<E> std::string_view display_name(E e) {
    // The null result is tested first because building a string_view from a null pointer is
    // undefined. The view copies nothing and points at the name's own characters.
    const char* name = member_name(enum_def<E>(), enum_value(e));
    return name ? std::string_view(name) : std::string_view();
}

}  // namespace kx::proto

// "{}" of a kit enumeration value: the member's name (the number for a value without member).
template <class E>
struct fmt::formatter<E, char, std::enable_if_t<kx::proto::kIsKitEnum<E>>>
    : fmt::formatter<std::string_view> {
    // parse() is inherited from the string_view formatter, so text specs work on enum values:
    // "{:>10}" puts one space before the nine letters of Baud5Mbps.
    template <class FormatContext>
    auto format(E e, FormatContext& ctx) const -> decltype(ctx.out()) {
        // An enum class can hold a number that no member has. A Baudrate cast from 4 finds no name
        // here and is printed as "4".
        const char* name =
            kx::proto::member_name(kx::proto::enum_def<E>(), kx::proto::enum_value(e));
        if (name) return fmt::formatter<std::string_view>::format(name, ctx);
        // The string needs a name of its own, since the base formatter only views it and must
        // still find it alive while it writes to ctx.
        const std::string number = fmt::to_string(kx::proto::enum_value(e));
        return fmt::formatter<std::string_view>::format(number, ctx);
    }
};
