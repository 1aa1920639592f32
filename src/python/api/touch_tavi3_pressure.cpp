// The pressure touch rows of the touch family of DeviceContext: the zero calibration and the
// regional force tare of the pressure tactile modules, all of them or one. They close the family's
// block.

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

// Places the rows below in the pressure part of the touch block. A new pressure row has to name
// this section as well, or it would be grouped with the rows of another sensor kind.
constexpr RowSection kPressureRows{blocks::kTouch, blocks::TouchSection::Pressure};

// --- pressure calibrations -------------------------------------------------------------------

KX_ROW(kCalibratePressureTouchZero, kPressureRows,
       device_method<&zelko::calibrate_pressure_touch_zero>(
           "tavi3_calibrate_pressure_touch_zero", {"slave_id"},
           "Calibrate Pressure touch pressure zero for all modules.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "\n"
           "Register:\n"
           "    4011, write 1"));

// The module id is an offset from 4012: module 0 writes 4012, module 5 writes 4017 and module 10
// writes 4022. The value written is 1 in each case, so the register alone selects the module.
KX_ROW(kCalibratePressureTouchModuleZero, kPressureRows,
       device_method<&zelko::calibrate_pressure_touch_module_zero>(
           "tavi3_calibrate_pressure_touch_module_zero", {"slave_id", "module_id"},
           "Calibrate Pressure touch pressure zero for one module.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    module_id: Touch module ID (0~10)\n"
           "\n"
           "Register:\n"
           "    4012 + module_id, write 1"));

// One register serves all modules and the command is the value sent: 2 for Clear, 3 for
// RestoreFactory. The zero calibration above uses other registers, so neither action stands in for
// the other.
KX_ROW(kSetPressureTouchForceTare, kPressureRows,
       device_method<&zelko::write_pressure_touch_force_tare>(
           "tavi3_set_pressure_touch_force_tare", {"slave_id", "command"},
           "Send a Pressure touch regional force tare command to all modules.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    command: PressureTouchForceTareCommand (Clear = 2, RestoreFactory = 3)\n"
           "\n"
           "Register:\n"
           "    4025"));

// Adds the module id to 4026, the register after the one for all modules: module 2 uses 4028 and
// module 10 uses 4036. The id has to be checked first, because a larger one would address a
// register beyond the eleven modules.
KX_ROW(kSetPressureTouchModuleForceTare, kPressureRows,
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
           "    4026 + module_id"));

}  // namespace

}  // namespace kx::py
