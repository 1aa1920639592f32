// The touch family of DeviceContext methods: whether a slave takes the motor command interface of
// this hand model, then the tactile data and configuration of both sensor kinds. The methods that
// serve one sensor kind follow them in the family's block: matrix (touch_tavi3_matrix.cpp), then
// pressure (touch_tavi3_pressure.cpp).
//
// A row that is one register exchange is declared as its call and the reading of its reply; the
// rest run a touch operation on the locked state. Every check of an operation (a module id past
// 10, the slave's sensor kind, a slave id without record) fails the awaitable, never the call.
#include <cstdint>

#include "proto/zelko/enums.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/touch/tavi3_touch.hpp"

namespace kx::py {

namespace {

constexpr RowSection kDataAndConfigurationRows{blocks::kTouch,
                                               blocks::TouchSection::DataAndConfiguration};

// Every slave of this hand model takes the motor interface, slave ids without a per-slave entry
// (248..255) included: the answer reads nothing from the hand or from the slave's settings. It
// still waits for the context's lock like the other blocking methods.
Result<bool> uses_motor_api(zelko::DeviceState&, std::uint8_t, const rt::StopToken&) {
    return true;
}

KX_ROW(kUsesMotorApi, kDataAndConfigurationRows,
       device_method<&uses_motor_api, shape::Blocking>(
           "tavi3_uses_motor_api", {"slave_id"},
           "Check if device uses Tavi3 Motor API (Tavi3 protocol, MIT control).\n"
           "\n"
           "Returns:\n"
           "    True if uses Tavi3 Motor API."));

// --- touch data and configuration, both sensor kinds -----------------------------------------

KX_ROW(kSetAllTouchModulesEnabled, kDataAndConfigurationRows,
       device_method<&zelko::set_all_touch_modules_enabled>(
           "tavi3_set_all_touch_modules_enabled", {"slave_id", "bits"},
           "Enable or disable all 11 touch modules at once.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    bits: A 16-bit mask where bits 0~10 map to modules 0~10. 1 = on, 0 = off."));

KX_ROW(
    kGetAllTouchModulesEnabled, kDataAndConfigurationRows,
    device_method<&zelko::get_all_touch_modules_enabled>(
        "tavi3_get_all_touch_modules_enabled", {"slave_id"},
        "Read the enable state of all 11 touch modules.\n"
        "\n"
        "Returns a 16-bit mask where bits 0~10 map to modules 0~10. 1 = enabled, 0 = disabled."));

KX_ROW(kSetTouchModuleEnabled, kDataAndConfigurationRows,
       device_method<&zelko::set_touch_module_enabled>(
           "tavi3_set_touch_module_enabled", {"slave_id", "module_id", "enabled"},
           "Enable or disable a single touch module.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    module_id: 0~10\n"
           "    enabled: True to enable, False to disable"));

KX_ROW(kGetTouchModuleEnabled, kDataAndConfigurationRows,
       device_method<&zelko::get_touch_module_enabled>(
           "tavi3_get_touch_module_enabled", {"slave_id", "module_id"},
           "Read the enable state of a single touch module.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    module_id: 0~10\n"
           "\n"
           "Returns: True if enabled, False otherwise"));

KX_ROW(kCalibrateTouchZero, kDataAndConfigurationRows,
       device_method<&zelko::calibrate_touch_zero>(
           "tavi3_calibrate_touch_zero", {"slave_id"},
           "Calibrate touch zero for the current touch vendor.\n"
           "\n"
           "Routing:\n"
           "    Pressure Touch: writes 4011 = 1.\n"
           "    Matrix Touch: sends MatrixTouchTareCommand.Tare to all modules.\n"
           "\n"
           "Prefer vendor-specific APIs for new code when the target sensor type is known:\n"
           "    tavi3_calibrate_pressure_touch_zero\n"
           "    tavi3_set_matrix_touch_tare\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID"));

KX_ROW(kCalibrateTouchZeroSingle, kDataAndConfigurationRows,
       device_method<&zelko::calibrate_touch_zero_single>(
           "tavi3_calibrate_touch_zero_single", {"slave_id", "module_id"},
           "Calibrate one touch module zero for the current touch vendor.\n"
           "\n"
           "Routing:\n"
           "    Pressure Touch: writes 4012 + module_id = 1.\n"
           "    Matrix Touch: sends MatrixTouchTareCommand.Tare to the module.\n"
           "\n"
           "Prefer vendor-specific APIs for new code when the target sensor type is known:\n"
           "    tavi3_calibrate_pressure_touch_module_zero\n"
           "    tavi3_set_matrix_touch_module_tare\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    module_id: Touch module ID (0~10)"));

KX_ROW(kSetTouchDataType, kDataAndConfigurationRows,
       device_method<&zelko::write_touch_data_type>(
           "tavi3_set_touch_data_type", {"slave_id", "data_type"},
           "Set the data type for Tavi3 touch sensor reading.\n"
           "\n"
           "Args:\n"
           "    data_type: `TouchDataMode` (TactileArray = 0, ForceSummary = 1)"));

KX_ROW(
    kGetTouchDataType, kDataAndConfigurationRows,
    device_method<&zelko::read_touch_data_type>("tavi3_get_touch_data_type", {"slave_id"},
                                                "Read the Tavi3 touch data type configuration."));

KX_ROW(kSetTouchModuleValueType, kDataAndConfigurationRows,
       device_method<&zelko::write_touch_module_value_type>(
           "tavi3_set_touch_module_value_type", {"slave_id", "data_type"},
           "Set the module data value type for Tavi3 touch sensor reading.\n"
           "\n"
           "Args:\n"
           "    data_type: `TouchModuleValueType` (AdcValue = 0, RawValue = 1, Force = 2)"));

KX_ROW(kGetTouchModuleValueType, kDataAndConfigurationRows,
       device_method<&zelko::read_touch_module_value_type>(
           "tavi3_get_touch_module_value_type", {"slave_id"},
           "Read the Tavi3 touch module data value type configuration."));

KX_ROW(kGetTouchSummary, kDataAndConfigurationRows,
       exchange_method<&zelko::touch_summary_read_call, &zelko::touch_summary_reply>(
           "tavi3_get_touch_summary", {"slave_id"},
           "Read Tavi3 touch summary data.\n"
           "\n"
           "Returns 42 u16 values:\n"
           "[0] palm, [1] thumb tip 1, [2] thumb tip 2..."));

KX_ROW(kGetTouchModuleData, kDataAndConfigurationRows,
       device_method<&zelko::read_touch_module_data>(
           "tavi3_get_touch_module_data", {"slave_id", "module_id"},
           "Read tactile array data for a single Tavi3 touch module."));

KX_ROW(
    kGetAllTouchData, kDataAndConfigurationRows,
    device_method<&zelko::read_all_touch_data>(
        "tavi3_get_all_touch_data", {"slave_id"},
        "Read all Tavi3 touch data (summary + all 11 module arrays).\n"
        "\n"
        "Returns:\n"
        "    Tavi3TouchData struct containing summary (List[int]) and modules (List[List[int]])"));

}  // namespace

}  // namespace kx::py
