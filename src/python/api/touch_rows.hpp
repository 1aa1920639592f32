// The touch rows of DeviceContext: the tactile data and configuration of both sensor kinds, the
// matrix module maintenance and the pressure calibrations. Each row is declared here and
// registered, in the family's order, by the one list of touch_tavi3.cpp.
//
// A row that is one register exchange is declared as its call and the reading of its reply; the
// rest run a touch operation on the locked state. Every check of an operation (a module id past
// 10, the slave's sensor kind, a slave id without record) fails the awaitable, never the call.
#pragma once

#include <cstdint>

#include "proto/zelko/enums.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_row.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/touch/tavi3_touch.hpp"

namespace kx::py::touch_rows {

using proto::MatrixTouchOutputMode;
using proto::MatrixTouchTareCommand;

// --- touch data and configuration, both sensor kinds -----------------------------------------

inline constexpr auto kSetAllTouchModulesEnabled =
    device_method<&zelko::set_all_touch_modules_enabled>(
        "tavi3_set_all_touch_modules_enabled", {"slave_id", "bits"},
        "Enable or disable all 11 touch modules at once.\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    bits: A 16-bit mask where bits 0~10 map to modules 0~10. 1 = on, 0 = off.");

// Bit n stands for module n: modules 0 and 3 alone give 0b1001, which is 9, and all eleven give
// 0x7FF, which is 2047. Bits 11 to 15 have no module.
inline constexpr auto kGetAllTouchModulesEnabled =
    device_method<&zelko::get_all_touch_modules_enabled>(
        "tavi3_get_all_touch_modules_enabled", {"slave_id"},
        "Read the enable state of all 11 touch modules.\n"
        "\n"
        "Returns a 16-bit mask where bits 0~10 map to modules 0~10. 1 = enabled, 0 = disabled.");

// Takes a module index and a bool instead of the mask. The ids run from 0 to 10, so 11, the number
// of modules, is already out of range and fails when the call is awaited.
inline constexpr auto kSetTouchModuleEnabled = device_method<&zelko::set_touch_module_enabled>(
    "tavi3_set_touch_module_enabled", {"slave_id", "module_id", "enabled"},
    "Enable or disable a single touch module.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    module_id: 0~10\n"
    "    enabled: True to enable, False to disable");

// Answers for one module with a bool. A host that wants several modules can read the mask of the
// row above once and test the bits itself.
inline constexpr auto kGetTouchModuleEnabled = device_method<&zelko::get_touch_module_enabled>(
    "tavi3_get_touch_module_enabled", {"slave_id", "module_id"},
    "Read the enable state of a single touch module.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    module_id: 0~10\n"
    "\n"
    "Returns: True if enabled, False otherwise");

// The slave's sensor kind decides which write is sent, so this runs as an operation on the locked
// state and not as one fixed exchange. The caller need not know the kind.
inline constexpr auto kCalibrateTouchZero = device_method<&zelko::calibrate_touch_zero>(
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
    "    slave_id: Slave device ID");

// On a pressure hand the module id is added to the base register: module 3 writes 4015 and module
// 10, the last, writes 4022. An unchecked id of 11 or more would address a register past the
// module range.
inline constexpr auto kCalibrateTouchZeroSingle =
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
        "    module_id: Touch module ID (0~10)");

// The argument is a TouchDataMode. The value type setter below also calls its argument data_type
// but takes another enum, so the number 1 is ForceSummary here and RawValue there.
inline constexpr auto kSetTouchDataType = device_method<&zelko::write_touch_data_type>(
    "tavi3_set_touch_data_type", {"slave_id", "data_type"},
    "Set the data type for Tavi3 touch sensor reading.\n"
    "\n"
    "Args:\n"
    "    data_type: `TouchDataMode` (TactileArray = 0, ForceSummary = 1)");

// Reads back the TouchDataMode setting; the value type of the module data is a separate setting
// with its own getter.
inline constexpr auto kGetTouchDataType = device_method<&zelko::read_touch_data_type>(
    "tavi3_get_touch_data_type", {"slave_id"}, "Read the Tavi3 touch data type configuration.");

// Chooses what the numbers of the module data stand for, ADC value, raw value or force. A host
// that changes it has to interpret later module reads accordingly.
inline constexpr auto kSetTouchModuleValueType =
    device_method<&zelko::write_touch_module_value_type>(
        "tavi3_set_touch_module_value_type", {"slave_id", "data_type"},
        "Set the module data value type for Tavi3 touch sensor reading.\n"
        "\n"
        "Args:\n"
        "    data_type: `TouchModuleValueType` (AdcValue = 0, RawValue = 1, Force = 2)");

// Lets a host find out how to interpret module data before it reads any, for instance when another
// program may have configured the hand.
inline constexpr auto kGetTouchModuleValueType =
    device_method<&zelko::read_touch_module_value_type>(
        "tavi3_get_touch_module_value_type", {"slave_id"},
        "Read the Tavi3 touch module data value type configuration.");

// An exchange row is built from two functions: the first makes the register call from the Python
// arguments, the second turns the reply into the result. With no module id to check, this read
// fits that form. The 42 values are indexed from 0, the palm first.
inline constexpr auto kGetTouchSummary =
    exchange_method<&zelko::touch_summary_read_call, &zelko::touch_summary_reply>(
        "tavi3_get_touch_summary", {"slave_id"},
        "Read Tavi3 touch summary data.\n"
        "\n"
        "Returns 42 u16 values:\n"
        "[0] palm, [1] thumb tip 1, [2] thumb tip 2...");

// The module id has to be checked before anything is read, which is why this is an operation while
// the summary above is a plain exchange.
inline constexpr auto kGetTouchModuleData = device_method<&zelko::read_touch_module_data>(
    "tavi3_get_touch_module_data", {"slave_id", "module_id"},
    "Read tactile array data for a single Tavi3 touch module.");

// Gathers the summary and the eleven module arrays into one record. The operation runs on the
// locked state, so another call on the same context cannot change the touch configuration between
// the parts.
inline constexpr auto kGetAllTouchData = device_method<&zelko::read_all_touch_data>(
    "tavi3_get_all_touch_data", {"slave_id"},
    "Read all Tavi3 touch data (summary + all 11 module arrays).\n"
    "\n"
    "Returns:\n"
    "    Tavi3TouchData struct containing summary (List[int]) and modules (List[List[int]])");

// --- matrix module maintenance ---------------------------------------------------------------

inline constexpr auto kGetMatrixTouchModuleSerialNumber =
    device_method<&zelko::read_matrix_touch_module_serial_number>(
        "tavi3_get_matrix_touch_module_serial_number", {"slave_id", "module_id"},
        "Read a Matrix touch module serial number.");

// Covers all modules in one call but is still an operation, unlike the point counts and tare
// statuses of all modules below, which are one exchange.
inline constexpr auto kGetAllMatrixTouchModuleSerialNumbers =
    device_method<&zelko::read_all_matrix_touch_module_serial_numbers>(
        "tavi3_get_all_matrix_touch_module_serial_numbers", {"slave_id"},
        "Read all Matrix touch module serial numbers.");

// The template argument of write_outcome repeats the argument types of the call, here the slave id
// alone. It must be spelled out, since taking the address of a function template gives the
// compiler nothing to deduce it from.
inline constexpr auto kRestartMatrixTouchModules =
    exchange_method<&zelko::matrix_restart_all_call, &zelko::write_outcome<std::uint8_t>>(
        "tavi3_restart_matrix_touch_modules", {"slave_id"}, "Restart all Matrix touch modules.");

// Unlike the restart of all modules, this one has a module id to check first, so it runs as an
// operation.
inline constexpr auto kRestartMatrixTouchModule =
    device_method<&zelko::restart_matrix_touch_module>("tavi3_restart_matrix_touch_module",
                                                       {"slave_id", "module_id"},
                                                       "Restart one Matrix touch module.");

// The count belongs to one matrix module; a module id past 10 or a slave with the other sensor
// kind fails the awaitable.
inline constexpr auto kGetMatrixTouchModulePointCount =
    device_method<&zelko::read_matrix_touch_module_point_count>(
        "tavi3_get_matrix_touch_module_point_count", {"slave_id", "module_id"},
        "Read one Matrix touch module point count.");

// One exchange brings the counts of all modules, which spares a host eleven calls of the row
// above.
inline constexpr auto kGetAllMatrixTouchModulePointCounts =
    exchange_method<&zelko::matrix_point_counts_read_call, &zelko::matrix_point_counts_reply>(
        "tavi3_get_all_matrix_touch_module_point_counts", {"slave_id"},
        "Read all Matrix touch module point counts.");

// write_outcome lists the slave id type and then the mode type, in the order of the two Python
// arguments. A change to the arguments of the call has to be made in this list too.
inline constexpr auto kSetMatrixTouchOutputMode =
    exchange_method<&zelko::matrix_output_mode_write_call,
                    &zelko::write_outcome<std::uint8_t, MatrixTouchOutputMode>>(
        "tavi3_set_matrix_touch_output_mode", {"slave_id", "mode"},
        "Set all Matrix touch modules output mode.");

// The mode comes after module_id here, so a positional call written for the row above does not
// carry over by adding an argument at the end.
inline constexpr auto kSetMatrixTouchModuleOutputMode =
    device_method<&zelko::write_matrix_touch_module_output_mode>(
        "tavi3_set_matrix_touch_module_output_mode", {"slave_id", "module_id", "mode"},
        "Set one Matrix touch module output mode.");

// Takes no module id and reads through one exchange; the per-module form follows.
inline constexpr auto kGetMatrixTouchOutputMode =
    exchange_method<&zelko::matrix_output_mode_read_call, &zelko::matrix_output_mode_reply>(
        "tavi3_get_matrix_touch_output_mode", {"slave_id"},
        "Read all Matrix touch modules output mode.");

// Use this form when modules may have been given different modes through the per-module setter.
inline constexpr auto kGetMatrixTouchModuleOutputMode =
    device_method<&zelko::read_matrix_touch_module_output_mode>(
        "tavi3_get_matrix_touch_module_output_mode", {"slave_id", "module_id"},
        "Read one Matrix touch module output mode.");

// The caller chooses the command here, while tavi3_calibrate_touch_zero sends Tare on a matrix
// hand. The command type appears in write_outcome for the same reason as the mode above.
inline constexpr auto kSetMatrixTouchTare =
    exchange_method<&zelko::matrix_tare_write_call,
                    &zelko::write_outcome<std::uint8_t, MatrixTouchTareCommand>>(
        "tavi3_set_matrix_touch_tare", {"slave_id", "command"},
        "Send Matrix touch tare command to all modules.");

// The module form of the tare command. With Tare as the command it sends what
// tavi3_calibrate_touch_zero_single sends for a matrix module.
inline constexpr auto kSetMatrixTouchModuleTare =
    device_method<&zelko::write_matrix_touch_module_tare>(
        "tavi3_set_matrix_touch_module_tare", {"slave_id", "module_id", "command"},
        "Send Matrix touch tare command to one module.");

// Reports the global tare status; the two rows below give the status by module, for one or for
// all.
inline constexpr auto kGetMatrixTouchTareStatus =
    exchange_method<&zelko::matrix_tare_status_read_call, &zelko::matrix_tare_status_reply>(
        "tavi3_get_matrix_touch_tare_status", {"slave_id"},
        "Read Matrix touch global tare status.");

// Pairs with the tare command for one module: the same module id selects the status to read.
inline constexpr auto kGetMatrixTouchModuleTareStatus =
    device_method<&zelko::read_matrix_touch_module_tare_status>(
        "tavi3_get_matrix_touch_module_tare_status", {"slave_id", "module_id"},
        "Read one Matrix touch module tare status.");

// Reads the per-module statuses in one exchange, so a host following a tare of all modules need
// not ask for them one by one.
inline constexpr auto kGetAllMatrixTouchModuleTareStatuses =
    exchange_method<&zelko::matrix_tare_statuses_read_call, &zelko::matrix_tare_statuses_reply>(
        "tavi3_get_all_matrix_touch_module_tare_statuses", {"slave_id"},
        "Read all Matrix touch module tare statuses.");

// --- pressure calibrations -------------------------------------------------------------------

inline constexpr auto kCalibratePressureTouchZero =
    device_method<&zelko::calibrate_pressure_touch_zero>(
        "tavi3_calibrate_pressure_touch_zero", {"slave_id"},
        "Calibrate Pressure touch pressure zero for all modules.\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "\n"
        "Register:\n"
        "    4011, write 1");

// The register is the base plus the module id: module 0 writes 4012, module 4 writes 4016 and
// module 10 writes 4022. The register just below the base, 4011, is the one for all modules.
inline constexpr auto kCalibratePressureTouchModuleZero =
    device_method<&zelko::calibrate_pressure_touch_module_zero>(
        "tavi3_calibrate_pressure_touch_module_zero", {"slave_id", "module_id"},
        "Calibrate Pressure touch pressure zero for one module.\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    module_id: Touch module ID (0~10)\n"
        "\n"
        "Register:\n"
        "    4012 + module_id, write 1");

// A different action from the zero calibration, with its own register and a command value in place
// of the fixed 1. The two named commands are 2 and 3.
inline constexpr auto kSetPressureTouchForceTare =
    device_method<&zelko::write_pressure_touch_force_tare>(
        "tavi3_set_pressure_touch_force_tare", {"slave_id", "command"},
        "Send a Pressure touch regional force tare command to all modules.\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    command: PressureTouchForceTareCommand (Clear = 2, RestoreFactory = 3)\n"
        "\n"
        "Register:\n"
        "    4025");

// Module 0 uses 4026 and module 10 uses 4036. The zero calibrations end at 4022 and the tare
// registers begin at 4025, so for valid ids the two ranges do not overlap.
inline constexpr auto kSetPressureTouchModuleForceTare =
    device_method<&zelko::write_pressure_touch_module_force_tare>(
        "tavi3_set_pressure_touch_module_force_tare", {"slave_id", "module_id", "command"},
        "Send a Pressure touch regional force tare command to one module.\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    module_id: Touch module ID (0~10)\n"
        "    command: PressureTouchForceTareCommand (Clear = 2, RestoreFactory = 3)\n"
        "\n"
        "Register:\n"
        "    4026 + module_id");

}  // namespace kx::py::touch_rows
