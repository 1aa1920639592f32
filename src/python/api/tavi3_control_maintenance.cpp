// The maintenance rows of the control family of DeviceContext: restart and factory reset, the
// factory key and serial number, calibration, versions and the system status. Their five runs
// stand apart in the family's block. The factory rows refuse, in the awaitable, a context whose
// traffic only the host's callables carry.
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
#include "zelko/api/factory/factory.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/motor/tavi3_system_status.hpp"
#include "zelko/api/settings/tavi3_calibration.hpp"

namespace kx::py {

namespace {

using namespace control_forms;
using proto::RegAddrTavi3;

// Each of these pairs names a run inside the one control block, and a row joins a run by passing
// the pair as second argument of `KX_ROW`. Moving a row to another run means changing that
// argument, not just its place in this file.
constexpr RowSection kRestartRows{blocks::kControl, blocks::ControlSection::Restart};
constexpr RowSection kFactoryRows{blocks::kControl, blocks::ControlSection::Factory};
constexpr RowSection kCalibrationRows{blocks::kControl, blocks::ControlSection::Calibration};
constexpr RowSection kVersionsRows{blocks::kControl, blocks::ControlSection::Versions};
constexpr RowSection kSystemStatusRows{blocks::kControl, blocks::ControlSection::SystemStatus};

// --- restart and factory reset -------------------------------------------------------------------

KX_ROW(kFactoryReset, kRestartRows,
       trigger<RegAddrTavi3::FactoryReset>("tavi3_factory_reset",
                                           "Factory reset (restore all factory settings)."));
// Takes the default delivery of `trigger`, `Once`, as the factory reset does. A restart can cost
// the host its answer, and repeating the command then could restart the hand a second time.
KX_ROW(kReboot, kRestartRows,
       trigger<RegAddrTavi3::SoftwareReboot>("tavi3_reboot", "Software reboot."));

// --- factory key and serial number ---------------------------------------------------------------

KX_ROW(kFactorySetKey, kFactoryRows,
       device_method<&zelko::factory_set_key>("factory_set_key", {"slave_id", "operation_key"},
                                              "Unlock factory-only write registers."));
// Depends on an earlier call: `factory_set_key` has to unlock the factory registers for the same
// device first. This row does not do that itself, so the order is left to the caller.
KX_ROW(kFactorySetDeviceSn, kFactoryRows,
       device_method<&zelko::factory_set_device_sn>(
           "factory_set_device_sn", {"slave_id", "sn"},
           "Program the device serial number (requires factory_set_key first)."));

// --- calibration ---------------------------------------------------------------------------------

KX_ROW(kManualCalibration, kCalibrationRows,
       trigger<RegAddrTavi3::ManualCalibration>("tavi3_manual_calibration",
                                                "Trigger manual zero calibration."));
// An operation and not a plain exchange, because it takes a list whose length depends on the hand:
// 13, 16 or 21 offsets in degrees. Unlike the next row, it uses the numbers given by the caller
// and not the present pose.
KX_ROW(kSetZeroPosition, kCalibrationRows,
       device_method<&zelko::set_zero_position>(
           "tavi3_set_zero_position", {"slave_id", "offsets_deg"},
           "Set the zero position with explicit motor offsets (degrees).\n"
           "\n"
           "`offsets_deg` must contain the degree offset values for each motor\n"
           "up to 21 (matching the hand SKU DOF count, e.g. 13, 16, or 21)."));
// The one trigger in this file that asks for `Retried` delivery. Repeating it registers the same
// zero as long as the fingers have not moved, which the locked pose of step 3 provides. If the
// hand moved between two attempts, the later pose would count.
KX_ROW(kSetCurrentPositionAsZero, kCalibrationRows,
       trigger<RegAddrTavi3::SetCurrentPositionAsZero, modbus::Delivery::Retried>(
           "tavi3_set_current_position_as_zero",
           "Set the current position as zero calibration.\n"
           "\n"
           "Recommended Calibration Workflow:\n"
           "1. Disable the motors to allow free manual movements of the fingers.\n"
           "2. Manually pose the hand into the desired zero-reference pose.\n"
           "3. Enable the motors to lock the pose.\n"
           "4. Call this API to register the current feedback positions as zero."));
// Reads all joints in one exchange, and its reply reader yields degrees, the unit that
// `kSetZeroPosition` takes.
KX_ROW(kGetZeroPosition, kCalibrationRows,
       exchange_method<&zelko::zero_position_read_call, &zelko::zero_position_reply>(
           "tavi3_get_zero_position", {"slave_id"},
           "Get the zero position offsets (degrees) for all joints."));
// Writes 1 for on and 0 for off. The getter below must name the same register, or a caller would
// read back a different switch from the one just set.
KX_ROW(kSetAutoCalibration, kCalibrationRows,
       switch_setter<RegAddrTavi3::AutoCalibration>(
           "tavi3_set_auto_calibration", "Enable or disable auto calibration on power-up."));
// Any nonzero word counts as on, so a register holding 2 reads as enabled although the setter
// writes only 1 or 0.
KX_ROW(kGetAutoCalibration, kCalibrationRows,
       switch_getter<RegAddrTavi3::AutoCalibration>("tavi3_get_auto_calibration",
                                                    "Get auto calibration state on power-up."));

// --- hardware version and motor presence ---------------------------------------------------------

KX_ROW(kGetHardwareVersion, kVersionsRows,
       exchange_method<&zelko::hardware_version_read_call, &zelko::device_text_reply>(
           "tavi3_get_hardware_version", {"slave_id"}, " Read hardware version string."));
// The result is a bitmask, so callers must test single bits; comparing the whole value with 1 or
// using it as a truth value would say little about any one motor.
KX_ROW(kGetMotorOnlineStatus, kVersionsRows,
       exchange_method<&zelko::motor_online_read_call, &zelko::motor_online_reply>(
           "tavi3_get_motor_online_status", {"slave_id"}, " Read motor online status bitmask."));

// --- system status -------------------------------------------------------------------------------

KX_ROW(kGetSystemStatus, kSystemStatusRows,
       exchange_method<&zelko::system_status_read_call, &zelko::system_status_reply>(
           "tavi3_get_system_status", {"slave_id"},
           "Read complete system status (state, error, current, voltage, power, temperature).\n"
           "\n"
           "Internal sampling rate: 5Hz. Host should poll at ≤5Hz.\n"
           "\n"
           "Returns:\n"
           "    Tavi3SystemStatus object"));
// Reads one value, where `kGetSystemStatus` fetches the whole block in one exchange. Calling this
// row and the three after it takes four exchanges, so their values may come from different
// samples; use the full status when they must fit together. At 5 Hz a sample lasts 200 ms, so
// polling every 100 ms would see most samples twice.
KX_ROW(kGetSystemCurrent, kSystemStatusRows,
       system_value<RegAddrTavi3::SystemCurrent>("tavi3_get_system_current",
                                                 "Read system current (mA)."));
KX_ROW(kGetSystemVoltage, kSystemStatusRows,
       system_value<RegAddrTavi3::SystemVoltage>("tavi3_get_system_voltage",
                                                 "Read system voltage (V)."));
// The register is given once and selects both the request and the reading of the reply, so the two
// cannot drift apart. The unit in the text must be kept in line with that reading by hand.
KX_ROW(kGetSystemPower, kSystemStatusRows,
       system_value<RegAddrTavi3::SystemPower>("tavi3_get_system_power", "Read system power (W)."));
// The degree sign takes more than one byte in UTF-8, so this file has to be saved in that encoding
// for the help text to appear correctly.
KX_ROW(kGetSystemTemperature, kSystemStatusRows,
       system_value<RegAddrTavi3::SystemTemperature>("tavi3_get_system_temperature",
                                                     "Read system temperature (°C)."));

}  // namespace

}  // namespace kx::py
