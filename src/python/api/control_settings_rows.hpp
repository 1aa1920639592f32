// The settings rows of the control family of DeviceContext: protection currents, joint limits,
// switches, bus settings, slave id, calibration, maintenance and status. Each row is declared
// here and registered, in the family's order, by the one list of tavi3_control.cpp.
//
// A row that is one register exchange is declared as its call and the reading of its reply; the
// rest run an operation on the locked state. Every check of an operation (a joint id past 20, the
// number of zero offsets) fails the awaitable, never the call.
#pragma once

#include <cstdint>

#include "modbus/attempt_rules.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_row.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/motor/tavi3_system_status.hpp"
#include "zelko/api/settings/tavi3_bus_settings.hpp"
#include "zelko/api/settings/tavi3_calibration.hpp"
#include "zelko/api/settings/tavi3_currents.hpp"
#include "zelko/api/settings/tavi3_limits.hpp"

namespace kx::py::control_settings {

using proto::RegAddrTavi3;

// --- shared forms ----------------------------------------------------------------------------

// A switch: its setter writes 1 or 0, its getter reads on when the word is not 0.
template <RegAddrTavi3 Reg>
consteval auto switch_setter(const char* name, const char* doc) {
    // The first template argument builds the request and the second reads the reply. The types
    // given to write_outcome follow the call's arguments, here the slave id and the bool, and the
    // name list keeps the same order.
    return exchange_method<&zelko::switch_write_call<Reg>,
                           &zelko::write_outcome<std::uint8_t, bool>>(name, {"slave_id", "enabled"},
                                                                      doc);
}

// Reg is a template argument because the row stores no register number: each register gets its own
// pair of functions, and consteval makes the whole row a compile-time constant.
template <RegAddrTavi3 Reg>
consteval auto switch_getter(const char* name, const char* doc) {
    // The request is the same plain register read that the slave id and baud rate getters use;
    // only the reply reader makes a bool of it. A word of 2 therefore reads as True, although the
    // setter writes nothing but 0 or 1.
    return exchange_method<&zelko::register_read_call<Reg>, &zelko::switch_state<Reg>>(
        name, {"slave_id"}, doc);
}

// A command: the word 1 to its register.
template <RegAddrTavi3 Reg, modbus::Delivery Delivery = modbus::Delivery::Once>
consteval auto trigger(const char* name, const char* doc) {
    // A command carries no value from Python, so the slave id is the only argument and the only
    // type that write_outcome gets. Delivery defaults to Once, and a row that wants another rule
    // has to say so.
    return exchange_method<&zelko::trigger_call<Reg, Delivery>,
                           &zelko::write_outcome<std::uint8_t>>(name, {"slave_id"}, doc);
}

// One value of the system block.
template <RegAddrTavi3 Reg>
consteval auto system_value(const char* name, const char* doc) {
    // Reg goes to both the request and the reply reader, so a row can't ask for one value and
    // decode it as another.
    return exchange_method<&zelko::system_value_read_call<Reg>, &zelko::system_value_reply<Reg>>(
        name, {"slave_id"}, doc);
}

// --- protection currents and limits ------------------------------------------------------------

inline constexpr auto kSetGlobalProtectCurrent =
    exchange_method<&zelko::global_protect_current_write_call,
                    &zelko::write_outcome<std::uint8_t, float>>(
        "tavi3_set_global_protect_current", {"slave_id", "current"},
        "Set global motor protection current.");
// Declared as an operation because joint_id has to be checked before anything is sent: 0 to 20 are
// valid, and 21 shows up as an error only when Python awaits the result.
inline constexpr auto kSetJointProtectCurrent = device_method<&zelko::set_joint_protect_current>(
    "tavi3_set_joint_protect_current", {"slave_id", "joint_id", "current"},
    "Set per-joint protection current.");
inline constexpr auto kGetGlobalProtectCurrent =
    exchange_method<&zelko::global_protect_current_read_call, &zelko::global_protect_current_reply>(
        "tavi3_get_global_protect_current", {"slave_id"}, "Get global motor protection current.");
// A single exchange is enough since the currents lie side by side: from JointProtectCurrentBase at
// 201, 21 words end at 221.
inline constexpr auto kGetAllJointProtectCurrents =
    exchange_method<&zelko::joint_protect_currents_read_call, &zelko::joint_protect_currents_reply>(
        "tavi3_get_all_joint_protect_currents", {"slave_id"},
        "Get per-joint protection current for all 21 joints.");
// Minimums start at 240 and maximums at 270 in the register map, two blocks with a gap between
// them, so this is an operation that brings both together and not a single exchange.
inline constexpr auto kGetAllJointPositionLimits =
    device_method<&zelko::get_all_joint_position_limits>("tavi3_get_all_joint_position_limits",
                                                         {"slave_id"},
                                                         "Get position limits for all 21 joints.");
// The speed blocks touch each other, 300 to 320 for the minimums and 321 to 341 for the maximums,
// but the row has the same operation form as the position limits.
inline constexpr auto kGetAllJointSpeedLimits = device_method<&zelko::get_all_joint_speed_limits>(
    "tavi3_get_all_joint_speed_limits", {"slave_id"}, "Get speed limits for all 21 joints.");
// Read only as far as these rows go: none of them writes MaxContinuousCurrent. The request is the
// shared register read, and the reply has its own reader to give the value in mA.
inline constexpr auto kGetMaxContinuousCurrent =
    exchange_method<&zelko::register_read_call<RegAddrTavi3::MaxContinuousCurrent>,
                    &zelko::max_continuous_current_reply>(
        "tavi3_get_max_continuous_current", {"slave_id"}, "Get max continuous current (mA).");
// A setter and its getter are tied together only by naming the same register. The compiler doesn't
// compare them, so a change of Reg here must also be made in the next row.
inline constexpr auto kSetAutoClearMotorError = switch_setter<RegAddrTavi3::AutoClearMotorError>(
    "tavi3_set_auto_clear_motor_error", "Enable or disable auto clear motor errors.");
inline constexpr auto kGetAutoClearMotorError = switch_getter<RegAddrTavi3::AutoClearMotorError>(
    "tavi3_get_auto_clear_motor_error", "Get auto clear motor errors state.");
// The names follow the operation's parameters, minimum before maximum. They are mere strings, so
// swapping two of them would still compile and would exchange the limits for callers who use
// keywords.
inline constexpr auto kSetJointPositionLimits = device_method<&zelko::set_joint_position_limits>(
    "tavi3_set_joint_position_limits", {"slave_id", "joint_id", "min_pos", "max_pos"},
    "Set joint position limits (min, max).");
inline constexpr auto kSetJointSpeedLimits = device_method<&zelko::set_joint_speed_limits>(
    "tavi3_set_joint_speed_limits", {"slave_id", "joint_id", "min_speed", "max_speed"},
    "Set joint speed limits (min, max).");
// Keeps the default Delivery::Once, as do the factory reset, reboot and manual calibration rows.
inline constexpr auto kResetFingerDefaults = trigger<RegAddrTavi3::ResetFingerDefaults>(
    "tavi3_reset_finger_defaults", "Reset finger parameters to defaults.");

// --- switches, bus settings and slave id ---------------------------------------------------------

inline constexpr auto kSetTeachingMode = switch_setter<RegAddrTavi3::TeachingMode>(
    "tavi3_set_teaching_mode", "Enter or exit teaching mode.");
inline constexpr auto kGetTeachingMode = switch_getter<RegAddrTavi3::TeachingMode>(
    "tavi3_get_teaching_mode", "Get teaching mode state.");
inline constexpr auto kSetTouchScreen = switch_setter<RegAddrTavi3::TouchScreenSwitch>(
    "tavi3_set_touch_screen", "Set touch screen switch.");
inline constexpr auto kGetTouchScreen = switch_getter<RegAddrTavi3::TouchScreenSwitch>(
    "tavi3_get_touch_screen", "Get touch screen switch state.");
// The register holds a code of its own and not the rate in Mbit/s, so the reply reader has to
// translate it into a Baudrate member before Python sees it.
inline constexpr auto kGetRs485Baudrate =
    exchange_method<&zelko::register_read_call<RegAddrTavi3::Rs485Baudrate>,
                    &zelko::rs485_baudrate_reply>(
        "tavi3_get_rs485_baudrate", {"slave_id"},
        "Get RS485 Baudrate (Baudrate enum values use Mbps-style bps values: 1/2/3/5)");
// The rate arrives as a typed Baudrate, and the write call must turn it into the register's code.
// Sending the member's number unchanged would put a rate where the hand expects a code.
inline constexpr auto kSetRs485Baudrate =
    exchange_method<&zelko::rs485_baudrate_write_call,
                    &zelko::write_outcome<std::uint8_t, proto::Baudrate>>(
        "tavi3_set_rs485_baudrate", {"slave_id", "baudrate"},
        "Set RS485 Baudrate (Baudrate enum values use Mbps-style bps values: 1/2/3/5)");
// BaudrateCAN is a separate type because the two buses differ: it has a 4 and no 3, while Baudrate
// has a 3 and no 4. The reply readers can't be exchanged.
inline constexpr auto kGetCanFdBaudrate =
    exchange_method<&zelko::register_read_call<RegAddrTavi3::CanFdBaudrate>,
                    &zelko::canfd_baudrate_reply>(
        "tavi3_get_canfd_baudrate", {"slave_id"},
        "Get CANFD Baudrate (BaudrateCAN enum values use Mbps-style bps values: 1/2/4/5)");
inline constexpr auto kSetCanFdBaudrate =
    exchange_method<&zelko::canfd_baudrate_write_call,
                    &zelko::write_outcome<std::uint8_t, proto::BaudrateCAN>>(
        "tavi3_set_canfd_baudrate", {"slave_id", "baudrate"},
        "Set CANFD Baudrate (BaudrateCAN enum values use Mbps-style bps values: 1/2/4/5)");
inline constexpr auto kGetSlaveId =
    exchange_method<&zelko::register_read_call<RegAddrTavi3::SlaveId>, &zelko::slave_id_reply>(
        "tavi3_get_slave_id", {"slave_id"}, "Get Slave ID");
// Both arguments are uint8_t, so the compiler can't catch a swap. The first is the id that the
// request is addressed to, the second the value to be stored: (1, 2) asks hand 1 to become 2.
inline constexpr auto kSetSlaveId =
    exchange_method<&zelko::slave_id_write_call, &zelko::write_outcome<std::uint8_t, std::uint8_t>>(
        "tavi3_set_slave_id", {"slave_id", "new_slave_id"}, "Set Slave ID");
inline constexpr auto kSetBuzzerSwitch =
    switch_setter<RegAddrTavi3::BuzzerSwitch>("tavi3_set_buzzer_switch", "Set buzzer switch.");
inline constexpr auto kGetBuzzerSwitch = switch_getter<RegAddrTavi3::BuzzerSwitch>(
    "tavi3_get_buzzer_switch", "Get buzzer switch state.");
inline constexpr auto kSetVibrationSwitch = switch_setter<RegAddrTavi3::VibrationSwitch>(
    "tavi3_set_vibration_switch", "Set vibration switch.");
inline constexpr auto kGetVibrationSwitch = switch_getter<RegAddrTavi3::VibrationSwitch>(
    "tavi3_get_vibration_switch", "Get vibration switch state.");
// The stop is an ordinary switch row: True writes 1 to register 119 and False writes 0, so
// releasing the stop takes a second call.
inline constexpr auto kSetSoftwareEStop = switch_setter<RegAddrTavi3::SoftwareEStop>(
    "tavi3_set_software_e_stop", "Enable or disable software e-stop.");
inline constexpr auto kGetSoftwareEStop = switch_getter<RegAddrTavi3::SoftwareEStop>(
    "tavi3_get_software_e_stop", "Get software e-stop state.");
inline constexpr auto kSetUseBroadcastId = switch_setter<RegAddrTavi3::UseBroadcastId>(
    "tavi3_set_use_broadcast_id", " Enable or disable using broadcast ID.");
inline constexpr auto kGetUseBroadcastId = switch_getter<RegAddrTavi3::UseBroadcastId>(
    "tavi3_get_use_broadcast_id", "Get broadcast ID usage state.");

// --- calibration, maintenance and status ---------------------------------------------------------

inline constexpr auto kFactoryReset = trigger<RegAddrTavi3::FactoryReset>(
    "tavi3_factory_reset", "Factory reset (restore all factory settings).");
inline constexpr auto kReboot =
    trigger<RegAddrTavi3::SoftwareReboot>("tavi3_reboot", "Software reboot.");
inline constexpr auto kManualCalibration = trigger<RegAddrTavi3::ManualCalibration>(
    "tavi3_manual_calibration", "Trigger manual zero calibration.");
// The list may differ in length from hand to hand, for example 13, 16 or 21 offsets, so its size
// is checked while the operation runs and a wrong count fails the awaitable.
inline constexpr auto kSetZeroPosition = device_method<&zelko::set_zero_position>(
    "tavi3_set_zero_position", {"slave_id", "offsets_deg"},
    "Set the zero position with explicit motor offsets (degrees).\n"
    "\n"
    "`offsets_deg` must contain the degree offset values for each motor\n"
    "up to 21 (matching the hand SKU DOF count, e.g. 13, 16, or 21).");
// The one trigger row that asks for Delivery::Retried. With the motors locked, as step 3 of the
// text demands, a repeated command registers the same pose again; on a hand that is moving, a
// repeat could register another one.
inline constexpr auto kSetCurrentPositionAsZero =
    trigger<RegAddrTavi3::SetCurrentPositionAsZero, modbus::Delivery::Retried>(
        "tavi3_set_current_position_as_zero",
        "Set the current position as zero calibration.\n"
        "\n"
        "Recommended Calibration Workflow:\n"
        "1. Disable the motors to allow free manual movements of the fingers.\n"
        "2. Manually pose the hand into the desired zero-reference pose.\n"
        "3. Enable the motors to lock the pose.\n"
        "4. Call this API to register the current feedback positions as zero.");
// The map leaves exactly 21 words for the offsets, 60 to 80, before the command register at 81, so
// they can be read in one exchange.
inline constexpr auto kGetZeroPosition =
    exchange_method<&zelko::zero_position_read_call, &zelko::zero_position_reply>(
        "tavi3_get_zero_position", {"slave_id"},
        "Get the zero position offsets (degrees) for all joints.");
// A lasting on/off setting, hence a switch with a getter, whereas manual calibration in the
// neighbouring register 113 is a command that has no state to read back.
inline constexpr auto kSetAutoCalibration = switch_setter<RegAddrTavi3::AutoCalibration>(
    "tavi3_set_auto_calibration", "Enable or disable auto calibration on power-up.");
inline constexpr auto kGetAutoCalibration = switch_getter<RegAddrTavi3::AutoCalibration>(
    "tavi3_get_auto_calibration", "Get auto calibration state on power-up.");
// device_text_reply names no register, so the choice of what is read lies wholly in the read call.
inline constexpr auto kGetHardwareVersion =
    exchange_method<&zelko::hardware_version_read_call, &zelko::device_text_reply>(
        "tavi3_get_hardware_version", {"slave_id"}, " Read hardware version string.");
// One 16-bit word has too few bits for 21 motors, so a mask over all of them needs at least two
// registers from MotorOnlineBase.
inline constexpr auto kGetMotorOnlineStatus =
    exchange_method<&zelko::motor_online_read_call, &zelko::motor_online_reply>(
        "tavi3_get_motor_online_status", {"slave_id"}, " Read motor online status bitmask.");
// All fields come from one reply and so belong together, which separate calls of the four getters
// below can't promise. At 5 Hz a new sample appears every 200 ms, so faster polling only returns
// repeated values.
inline constexpr auto kGetSystemStatus =
    exchange_method<&zelko::system_status_read_call, &zelko::system_status_reply>(
        "tavi3_get_system_status", {"slave_id"},
        "Read complete system status (state, error, current, voltage, power, temperature).\n"
        "\n"
        "Internal sampling rate: 5Hz. Host should poll at ≤5Hz.\n"
        "\n"
        "Returns:\n"
        "    Tavi3SystemStatus object");
// These last four rows cover registers 1801 to 1804 one at a time. The status word at 1800 has no
// row of its own and is reached through the complete status above.
inline constexpr auto kGetSystemCurrent = system_value<RegAddrTavi3::SystemCurrent>(
    "tavi3_get_system_current", "Read system current (mA).");
inline constexpr auto kGetSystemVoltage = system_value<RegAddrTavi3::SystemVoltage>(
    "tavi3_get_system_voltage", "Read system voltage (V).");
inline constexpr auto kGetSystemPower =
    system_value<RegAddrTavi3::SystemPower>("tavi3_get_system_power", "Read system power (W).");
// The degree sign isn't ASCII, so this file has to stay in UTF-8, the encoding in which Python
// decodes doc texts.
inline constexpr auto kGetSystemTemperature = system_value<RegAddrTavi3::SystemTemperature>(
    "tavi3_get_system_temperature", "Read system temperature (°C).");

}  // namespace kx::py::control_settings
