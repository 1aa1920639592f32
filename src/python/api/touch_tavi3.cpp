// The touch family of DeviceContext methods: whether a slave takes the motor command interface of
// this hand model, then the tactile sensors' data, configuration and calibration.
#include <cstdint>

#include "python/api/touch_rows.hpp"
#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"

namespace kx::py {

namespace {

// Every slave of this hand model takes the motor interface, slave ids without a per-slave entry
// (248..255) included: the answer reads nothing from the hand or from the slave's settings. It
// still waits for the context's lock like the other blocking methods.
Result<bool> uses_motor_api(zelko::DeviceState&, std::uint8_t, const rt::StopToken&) {
    return true;
}

constexpr auto kUsesMotorApi = device_method<&uses_motor_api, shape::Blocking>(
    "tavi3_uses_motor_api", {"slave_id"},
    "Check if device uses Tavi3 Motor API (Tavi3 protocol, MIT control).\n"
    "\n"
    "Returns:\n"
    "    True if uses Tavi3 Motor API.");

using namespace touch_rows;

// One block for the whole family: tavi3_uses_motor_api first, then the touch data and
// configuration rows, the matrix touch rows and the pressure touch rows, in that order.
[[maybe_unused]] const bool touch_registered = register_device_methods<
    kUsesMotorApi, kSetAllTouchModulesEnabled, kGetAllTouchModulesEnabled, kSetTouchModuleEnabled,
    kGetTouchModuleEnabled, kCalibrateTouchZero, kCalibrateTouchZeroSingle, kSetTouchDataType,
    kGetTouchDataType, kSetTouchModuleValueType, kGetTouchModuleValueType, kGetTouchSummary,
    kGetTouchModuleData, kGetAllTouchData, kGetMatrixTouchModuleSerialNumber,
    kGetAllMatrixTouchModuleSerialNumbers, kRestartMatrixTouchModules, kRestartMatrixTouchModule,
    kGetMatrixTouchModulePointCount, kGetAllMatrixTouchModulePointCounts, kSetMatrixTouchOutputMode,
    kSetMatrixTouchModuleOutputMode, kGetMatrixTouchOutputMode, kGetMatrixTouchModuleOutputMode,
    kSetMatrixTouchTare, kSetMatrixTouchModuleTare, kGetMatrixTouchTareStatus,
    kGetMatrixTouchModuleTareStatus, kGetAllMatrixTouchModuleTareStatuses,
    kCalibratePressureTouchZero, kCalibratePressureTouchModuleZero, kSetPressureTouchForceTare,
    kSetPressureTouchModuleForceTare>("src/python/api/touch_tavi3");

}  // namespace

}  // namespace kx::py
