// One table per enumeration class, made from the member list of its native enum.
#include <array>

#include "proto/zelko/enum_traits.hpp"

namespace kx::proto {

namespace {

constexpr EnumIntDocs kIntViewDocs{"Get the integer value of the enum",
                                   "Support int(enum) conversion"};
constexpr EnumIntDocs kEmptyIntViewDocs{"", ""};
// Null pointers, not texts, mark a class without an integer view; LogLevel is the one table that
// uses this.
constexpr EnumIntDocs kNoIntView{nullptr, nullptr};

// Expands one entry of a member list into a table row: X(Hybrid, 2) becomes EnumMember{"Hybrid",
// 2, nullptr}. The name is the enumerator's own spelling, so renaming an enumerator in its list
// also changes the text that member_name returns. The trailing comma lets the rows follow one
// another inside the braces.
#define KX_MEMBER_ROW(name, value) EnumMember{#name, static_cast<std::uint16_t>(value), nullptr},

using log::LogLevel;
using zelko::CollisionDetectionSource;
using zelko::CollisionProtectionStrategy;

// These arrays need static storage, because each EnumDef keeps only a span over its rows. The row
// order is that of the member list, and member_index returns positions in it, so reordering a list
// shifts those positions even when the values stay the same.
constexpr EnumMember kLogLevelMembers[] = {KX_LOG_LEVEL_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kZelkoHardwareTypeMembers[] = {KX_ZELKO_HARDWARE_TYPE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kZelkoProtocolTypeMembers[] = {KX_ZELKO_PROTOCOL_TYPE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kBaudrateMembers[] = {KX_BAUDRATE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kBaudrateCanMembers[] = {KX_BAUDRATE_CAN_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kZelkoErrorMembers[] = {KX_ZELKO_ERROR_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kHandTypeMembers[] = {KX_HAND_TYPE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kSkuTypeMembers[] = {KX_SKU_TYPE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kFingerUnitModeMembers[] = {KX_FINGER_UNIT_MODE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kDfuStateMembers[] = {KX_DFU_STATE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kTouchVendorMembers[] = {KX_TOUCH_VENDOR_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kControlModeMembers[] = {KX_CONTROL_MODE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kOtaTargetMembers[] = {KX_OTA_TARGET_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kTouchDataModeMembers[] = {KX_TOUCH_DATA_MODE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kTouchModuleValueTypeMembers[] = {
    KX_TOUCH_MODULE_VALUE_TYPE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kMatrixTouchOutputModeMembers[] = {
    KX_MATRIX_TOUCH_OUTPUT_MODE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kMatrixTouchTareCommandMembers[] = {
    KX_MATRIX_TOUCH_TARE_COMMAND_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kPressureTouchForceTareCommandMembers[] = {
    KX_PRESSURE_TOUCH_FORCE_TARE_COMMAND_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kMatrixTouchTareStatusMembers[] = {
    KX_MATRIX_TOUCH_TARE_STATUS_MEMBERS(KX_MEMBER_ROW)};
// Three rows, with values 0, 1 and 2 in that order, so position and value happen to agree here.
// Code that uses a table should not count on that, as the two are separate things in EnumDef.
constexpr EnumMember kCollisionDetectionSourceMembers[] = {
    KX_COLLISION_DETECTION_SOURCE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kCollisionProtectionStrategyMembers[] = {
    KX_COLLISION_PROTECTION_STRATEGY_MEMBERS(KX_MEMBER_ROW)};
// This table and the six after it belong to the classes that are not registered with the module.
constexpr EnumMember kRegAddrTavi3Members[] = {KX_REG_ADDR_TAVI3_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kDfuExitReasonMembers[] = {KX_DFU_EXIT_REASON_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kDfuCommandTypeMembers[] = {KX_DFU_COMMAND_TYPE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kEtherCatAddressMembers[] = {KX_ETHERCAT_ADDRESS_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kEtherCatConfigIndexMembers[] = {
    KX_ETHERCAT_CONFIG_INDEX_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kEtherCatFoeTypeMembers[] = {KX_ETHERCAT_FOE_TYPE_MEMBERS(KX_MEMBER_ROW)};
constexpr EnumMember kEcTavi3TouchSdoSubIdxMembers[] = {
    KX_EC_TAVI3_TOUCH_SDO_SUB_IDX_MEMBERS(KX_MEMBER_ROW)};

#undef KX_MEMBER_ROW

// Names for the boolean argument of make_enum_def, which would otherwise be a bare true or false
// between the fallback and the docs.
constexpr bool kRegistered = true;
constexpr bool kNotRegistered = false;

}  // namespace

// name, members, fallback of the constructor, registered, docs of `int_value` and int().
constinit const EnumDef kLogLevelDef =
    make_enum_def("LogLevel", kLogLevelMembers, LogLevel::Error, kRegistered, kNoIntView,
                  /*constructible=*/false);
// The fallback is passed as an enumerator, from whose type make_enum_def also derives the width: 8
// times the size of the underlying type, which must come to 8 or 16. The row array gives the
// member count. constinit makes the compiler reject a definition that would need run-time
// initialisation, so the tables are ready before any dynamic initialiser reads them.
constinit const EnumDef kZelkoHardwareTypeDef =
    make_enum_def("ZelkoHardwareType", kZelkoHardwareTypeMembers, ZelkoHardwareType::Tavi3Vexar,
                  kRegistered, kIntViewDocs);
constinit const EnumDef kZelkoProtocolTypeDef =
    make_enum_def("ZelkoProtocolType", kZelkoProtocolTypeMembers, ZelkoProtocolType::Auto,
                  kRegistered, kIntViewDocs);
constinit const EnumDef kBaudrateDef =
    make_enum_def("Baudrate", kBaudrateMembers, Baudrate::Baud1Mbps, kRegistered, kIntViewDocs);
// The string is the Python class name and keeps its capitals, unlike the C++ identifiers around
// it. The fallback shares its name with that of Baudrate but is taken from this class's own enum.
constinit const EnumDef kBaudrateCanDef = make_enum_def(
    "BaudrateCAN", kBaudrateCanMembers, BaudrateCAN::Baud1Mbps, kRegistered, kIntViewDocs);
// A code that no member has constructs as Success. Code that must tell an unknown error from a
// real success has to ask member_index or member_name first, as these report the missing member.
constinit const EnumDef kZelkoErrorDef =
    make_enum_def("ZelkoError", kZelkoErrorMembers, ZelkoError::Success, kRegistered, kIntViewDocs);
constinit const EnumDef kHandTypeDef =
    make_enum_def("HandType", kHandTypeMembers, HandType::Left, kRegistered, kIntViewDocs);
constinit const EnumDef kSkuTypeDef =
    make_enum_def("SkuType", kSkuTypeMembers, SkuType::MediumRight, kRegistered, kIntViewDocs);
constinit const EnumDef kFingerUnitModeDef =
    make_enum_def("FingerUnitMode", kFingerUnitModeMembers, FingerUnitMode::Normalized, kRegistered,
                  kIntViewDocs);
constinit const EnumDef kDfuStateDef =
    make_enum_def("DfuState", kDfuStateMembers, DfuState::Idle, kRegistered, kIntViewDocs);
// Here the fallback is a member that itself says the value was not recognised.
constinit const EnumDef kTouchVendorDef = make_enum_def(
    "TouchVendor", kTouchVendorMembers, TouchVendor::Unknown, kRegistered, kIntViewDocs);
constinit const EnumDef kControlModeDef = make_enum_def(
    "ControlMode", kControlModeMembers, ControlMode::Position, kRegistered, kIntViewDocs);
constinit const EnumDef kOtaTargetDef =
    make_enum_def("OtaTarget", kOtaTargetMembers, OtaTarget::MainFw, kRegistered, kIntViewDocs);
constinit const EnumDef kTouchDataModeDef = make_enum_def(
    "TouchDataMode", kTouchDataModeMembers, TouchDataMode::TactileArray, kRegistered, kIntViewDocs);
constinit const EnumDef kTouchModuleValueTypeDef =
    make_enum_def("TouchModuleValueType", kTouchModuleValueTypeMembers,
                  TouchModuleValueType::AdcValue, kRegistered, kIntViewDocs);
constinit const EnumDef kMatrixTouchOutputModeDef =
    make_enum_def("MatrixTouchOutputMode", kMatrixTouchOutputModeMembers,
                  MatrixTouchOutputMode::AdcValue, kRegistered, kIntViewDocs);
// An unmatched value constructs as Tare, an actual command, whereas the pressure class below falls
// back to Invalid. Use member_index first where the difference matters.
constinit const EnumDef kMatrixTouchTareCommandDef =
    make_enum_def("MatrixTouchTareCommand", kMatrixTouchTareCommandMembers,
                  MatrixTouchTareCommand::Tare, kRegistered, kIntViewDocs);
constinit const EnumDef kPressureTouchForceTareCommandDef =
    make_enum_def("PressureTouchForceTareCommand", kPressureTouchForceTareCommandMembers,
                  PressureTouchForceTareCommand::Invalid, kRegistered, kIntViewDocs);
constinit const EnumDef kMatrixTouchTareStatusDef =
    make_enum_def("MatrixTouchTareStatus", kMatrixTouchTareStatusMembers,
                  MatrixTouchTareStatus::NotTared, kRegistered, kIntViewDocs);
// The two collision-protection classes document `int_value` and int() with empty texts, and the
// first one falls back to its last member.
constinit const EnumDef kCollisionDetectionSourceDef =
    make_enum_def("CollisionDetectionSource", kCollisionDetectionSourceMembers,
                  CollisionDetectionSource::Hybrid, kRegistered, kEmptyIntViewDocs);
// The fallback is the first member: 5 has no member and gives SoftStop. 257 does not reach the
// fallback, as its low 8 bits are 1, which is ZeroForce.
constinit const EnumDef kCollisionProtectionStrategyDef =
    make_enum_def("CollisionProtectionStrategy", kCollisionProtectionStrategyMembers,
                  CollisionProtectionStrategy::SoftStop, kRegistered, kEmptyIntViewDocs);
// From here on the classes are not attributes of the module, yet all_enum_defs still lists them,
// so a walk over every table has to check `registered` itself.
constinit const EnumDef kRegAddrTavi3Def =
    make_enum_def("RegAddrTavi3", kRegAddrTavi3Members, RegAddrTavi3::MotorZeroOffsetBase,
                  kNotRegistered, kIntViewDocs);
constinit const EnumDef kDfuExitReasonDef =
    make_enum_def("DfuExitReason", kDfuExitReasonMembers, DfuExitReason::FirmwareVersionMismatch,
                  kNotRegistered, kIntViewDocs);
constinit const EnumDef kDfuCommandTypeDef =
    make_enum_def("DfuCommandType", kDfuCommandTypeMembers, DfuCommandType::RequestDeviceInfo,
                  kNotRegistered, kIntViewDocs);
// The class name writes EtherCAT with its capitals, while the table and definition identifiers use
// EtherCat.
constinit const EnumDef kEtherCatAddressDef = make_enum_def(
    "EtherCATAddress", kEtherCatAddressMembers, EtherCATAddress::TX, kNotRegistered, kIntViewDocs);
constinit const EnumDef kEtherCatConfigIndexDef =
    make_enum_def("EtherCATConfigIndex", kEtherCatConfigIndexMembers, EtherCATConfigIndex::SkuType,
                  kNotRegistered, kIntViewDocs);
constinit const EnumDef kEtherCatFoeTypeDef =
    make_enum_def("EtherCATFoeType", kEtherCatFoeTypeMembers, EtherCATFoeType::Wrist,
                  kNotRegistered, kIntViewDocs);
constinit const EnumDef kEcTavi3TouchSdoSubIdxDef =
    make_enum_def("EcTavi3TouchSdoSubIdx", kEcTavi3TouchSdoSubIdxMembers,
                  EcTavi3TouchSdoSubIdx::SwitchBase, kNotRegistered, kIntViewDocs);

// The span refers to a static array, so it stays valid for the whole run and callers may keep it.
std::span<const EnumDef* const> all_enum_defs() {
    // The X-macro lists the registered classes in the module's order, then the others.
#define KX_DEF_POINTER(Type, snake, Def) &Def,
    // The size is written out: 21 registered classes and 7 others make 28. A longer list fails to
    // compile, but a shorter one would leave null pointers at the end, so the number must change
    // together with the list. Of the three macro arguments only the definition's name is used, to
    // take its address.
    static constexpr std::array<const EnumDef*, 28> kAll = {KX_FOR_EACH_ENUM(KX_DEF_POINTER)};
#undef KX_DEF_POINTER
    return kAll;
}

}  // namespace kx::proto
