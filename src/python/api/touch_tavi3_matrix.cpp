// The matrix touch rows of the touch family of DeviceContext: the serial numbers, restarts, point
// counts, output modes and tare of the matrix tactile modules, all of them or one. They follow the
// touch data and configuration rows (touch_tavi3.cpp) in the family's block.

#include <cstdint>

#include "proto/zelko/enums.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/touch/tavi3_touch.hpp"

namespace kx::py {

namespace {

using proto::MatrixTouchOutputMode;
using proto::MatrixTouchTareCommand;

// Passed to each KX_ROW below and ties the row to the matrix part of the touch block. C++ fixes no
// order of initialisation between source files, so the place of these rows among those of the
// other touch files should not be made to depend on link order.
constexpr RowSection kMatrixRows{blocks::kTouch, blocks::TouchSection::Matrix};

// --- matrix module maintenance ---------------------------------------------------------------

KX_ROW(kGetMatrixTouchModuleSerialNumber, kMatrixRows,
       device_method<&zelko::read_matrix_touch_module_serial_number>(
           "tavi3_get_matrix_touch_module_serial_number", {"slave_id", "module_id"},
           "Read a Matrix touch module serial number."));

// Takes the slave id alone, yet runs as an operation on the locked state and not as a single
// exchange.
KX_ROW(kGetAllMatrixTouchModuleSerialNumbers, kMatrixRows,
       device_method<&zelko::read_all_matrix_touch_module_serial_numbers>(
           "tavi3_get_all_matrix_touch_module_serial_numbers", {"slave_id"},
           "Read all Matrix touch module serial numbers."));

// A plain exchange: the first function makes the call, the second reads the outcome of the write.
// The slave id is the one argument, hence the single type given to write_outcome.
KX_ROW(kRestartMatrixTouchModules, kMatrixRows,
       exchange_method<&zelko::matrix_restart_all_call, &zelko::write_outcome<std::uint8_t>>(
           "tavi3_restart_matrix_touch_modules", {"slave_id"},
           "Restart all Matrix touch modules."));

// The module id, 0 to 10, is checked by the operation, so a wrong id shows up when the result is
// awaited.
KX_ROW(kRestartMatrixTouchModule, kMatrixRows,
       device_method<&zelko::restart_matrix_touch_module>("tavi3_restart_matrix_touch_module",
                                                          {"slave_id", "module_id"},
                                                          "Restart one Matrix touch module."));

// For a single module; to learn the counts of the whole hand the next row needs one exchange
// instead of eleven calls.
KX_ROW(kGetMatrixTouchModulePointCount, kMatrixRows,
       device_method<&zelko::read_matrix_touch_module_point_count>(
           "tavi3_get_matrix_touch_module_point_count", {"slave_id", "module_id"},
           "Read one Matrix touch module point count."));

// The reply function has to match the call it is paired with, since it reads the registers which
// that call asked for.
KX_ROW(kGetAllMatrixTouchModulePointCounts, kMatrixRows,
       exchange_method<&zelko::matrix_point_counts_read_call, &zelko::matrix_point_counts_reply>(
           "tavi3_get_all_matrix_touch_module_point_counts", {"slave_id"},
           "Read all Matrix touch module point counts."));

// The types given to write_outcome follow the Python arguments, slave id and then mode, and have
// to change together with them.
KX_ROW(kSetMatrixTouchOutputMode, kMatrixRows,
       exchange_method<&zelko::matrix_output_mode_write_call,
                       &zelko::write_outcome<std::uint8_t, MatrixTouchOutputMode>>(
           "tavi3_set_matrix_touch_output_mode", {"slave_id", "mode"},
           "Set all Matrix touch modules output mode."));

// The module id stands between slave id and mode, so positional callers must not treat this as the
// row above with one more argument at the end.
KX_ROW(kSetMatrixTouchModuleOutputMode, kMatrixRows,
       device_method<&zelko::write_matrix_touch_module_output_mode>(
           "tavi3_set_matrix_touch_module_output_mode", {"slave_id", "module_id", "mode"},
           "Set one Matrix touch module output mode."));

KX_ROW(kGetMatrixTouchOutputMode, kMatrixRows,
       exchange_method<&zelko::matrix_output_mode_read_call, &zelko::matrix_output_mode_reply>(
           "tavi3_get_matrix_touch_output_mode", {"slave_id"},
           "Read all Matrix touch modules output mode."));

// The counterpart of the per-module setter, for hands whose modules do not all share one mode.
KX_ROW(kGetMatrixTouchModuleOutputMode, kMatrixRows,
       device_method<&zelko::read_matrix_touch_module_output_mode>(
           "tavi3_get_matrix_touch_module_output_mode", {"slave_id", "module_id"},
           "Read one Matrix touch module output mode."));

// Sends the command the caller names. The general zero calibration reaches the matrix modules with
// the Tare command.
KX_ROW(kSetMatrixTouchTare, kMatrixRows,
       exchange_method<&zelko::matrix_tare_write_call,
                       &zelko::write_outcome<std::uint8_t, MatrixTouchTareCommand>>(
           "tavi3_set_matrix_touch_tare", {"slave_id", "command"},
           "Send Matrix touch tare command to all modules."));

// Checks the module id before it sends, which the row for all modules has no need to do.
KX_ROW(kSetMatrixTouchModuleTare, kMatrixRows,
       device_method<&zelko::write_matrix_touch_module_tare>(
           "tavi3_set_matrix_touch_module_tare", {"slave_id", "module_id", "command"},
           "Send Matrix touch tare command to one module."));

// One status for the global tare, not a list by module.
KX_ROW(kGetMatrixTouchTareStatus, kMatrixRows,
       exchange_method<&zelko::matrix_tare_status_read_call, &zelko::matrix_tare_status_reply>(
           "tavi3_get_matrix_touch_tare_status", {"slave_id"},
           "Read Matrix touch global tare status."));

KX_ROW(kGetMatrixTouchModuleTareStatus, kMatrixRows,
       device_method<&zelko::read_matrix_touch_module_tare_status>(
           "tavi3_get_matrix_touch_module_tare_status", {"slave_id", "module_id"},
           "Read one Matrix touch module tare status."));

// The statuses of all modules come from one exchange, unlike the serial numbers of all modules,
// which take an operation.
KX_ROW(kGetAllMatrixTouchModuleTareStatuses, kMatrixRows,
       exchange_method<&zelko::matrix_tare_statuses_read_call, &zelko::matrix_tare_statuses_reply>(
           "tavi3_get_all_matrix_touch_module_tare_statuses", {"slave_id"},
           "Read all Matrix touch module tare statuses."));

}  // namespace

}  // namespace kx::py
