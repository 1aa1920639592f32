// The protection rows of the control family of DeviceContext: the motor protection currents, the
// joint position and speed limits, the automatic clearing of motor errors and the reset of the
// finger parameters. Their three runs stand apart in the family's block.
//
// A row that is one register exchange is declared as its call and the reading of its reply; the
// rest run an operation on the locked state. Every check of an operation fails the awaitable,
// never the call.
#include <cstdint>

#include "modbus/attempt_rules.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "python/api/tavi3_control_forms.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/settings/tavi3_currents.hpp"
#include "zelko/api/settings/tavi3_limits.hpp"

namespace kx::py {

namespace {

using namespace control_forms;
using proto::RegAddrTavi3;

constexpr RowSection kProtectCurrentsRows{blocks::kControl,
                                          blocks::ControlSection::ProtectCurrents};
constexpr RowSection kMotorErrorSettingsRows{blocks::kControl,
                                             blocks::ControlSection::MotorErrorSettings};
constexpr RowSection kLimitWritesRows{blocks::kControl, blocks::ControlSection::LimitWrites};

// --- protection currents, and the limits as the hand holds them ----------------------------------

KX_ROW(kSetGlobalProtectCurrent, kProtectCurrentsRows,
       exchange_method<&zelko::global_protect_current_write_call,
                       &zelko::write_outcome<std::uint8_t, float>>(
           "tavi3_set_global_protect_current", {"slave_id", "current"},
           "Set global motor protection current."));
KX_ROW(kSetJointProtectCurrent, kProtectCurrentsRows,
       device_method<&zelko::set_joint_protect_current>("tavi3_set_joint_protect_current",
                                                        {"slave_id", "joint_id", "current"},
                                                        "Set per-joint protection current."));
KX_ROW(
    kGetGlobalProtectCurrent, kProtectCurrentsRows,
    exchange_method<&zelko::global_protect_current_read_call, &zelko::global_protect_current_reply>(
        "tavi3_get_global_protect_current", {"slave_id"}, "Get global motor protection current."));
KX_ROW(
    kGetAllJointProtectCurrents, kProtectCurrentsRows,
    exchange_method<&zelko::joint_protect_currents_read_call, &zelko::joint_protect_currents_reply>(
        "tavi3_get_all_joint_protect_currents", {"slave_id"},
        "Get per-joint protection current for all 21 joints."));
KX_ROW(kGetAllJointPositionLimits, kProtectCurrentsRows,
       device_method<&zelko::get_all_joint_position_limits>(
           "tavi3_get_all_joint_position_limits", {"slave_id"},
           "Get position limits for all 21 joints."));
KX_ROW(kGetAllJointSpeedLimits, kProtectCurrentsRows,
       device_method<&zelko::get_all_joint_speed_limits>("tavi3_get_all_joint_speed_limits",
                                                         {"slave_id"},
                                                         "Get speed limits for all 21 joints."));

// --- continuous current and automatic clearing of motor errors -----------------------------------

KX_ROW(kGetMaxContinuousCurrent, kMotorErrorSettingsRows,
       exchange_method<&zelko::register_read_call<RegAddrTavi3::MaxContinuousCurrent>,
                       &zelko::max_continuous_current_reply>("tavi3_get_max_continuous_current",
                                                             {"slave_id"},
                                                             "Get max continuous current (mA)."));
KX_ROW(kSetAutoClearMotorError, kMotorErrorSettingsRows,
       switch_setter<RegAddrTavi3::AutoClearMotorError>(
           "tavi3_set_auto_clear_motor_error", "Enable or disable auto clear motor errors."));
KX_ROW(kGetAutoClearMotorError, kMotorErrorSettingsRows,
       switch_getter<RegAddrTavi3::AutoClearMotorError>("tavi3_get_auto_clear_motor_error",
                                                        "Get auto clear motor errors state."));

// --- joint limits written, finger defaults restored ----------------------------------------------

KX_ROW(kSetJointPositionLimits, kLimitWritesRows,
       device_method<&zelko::set_joint_position_limits>("tavi3_set_joint_position_limits",
                                                        {"slave_id", "joint_id", "min_pos",
                                                         "max_pos"},
                                                        "Set joint position limits (min, max)."));
KX_ROW(kSetJointSpeedLimits, kLimitWritesRows,
       device_method<&zelko::set_joint_speed_limits>("tavi3_set_joint_speed_limits",
                                                     {"slave_id", "joint_id", "min_speed",
                                                      "max_speed"},
                                                     "Set joint speed limits (min, max)."));
KX_ROW(kResetFingerDefaults, kLimitWritesRows,
       trigger<RegAddrTavi3::ResetFingerDefaults>("tavi3_reset_finger_defaults",
                                                  "Reset finger parameters to defaults."));

}  // namespace

}  // namespace kx::py
