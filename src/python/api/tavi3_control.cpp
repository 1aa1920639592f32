// The control family of DeviceContext: joint and MIT control, protection currents and limits,
// switches, bus settings, calibration, maintenance, status and the factory functions. Its
// methods stand in one list, in the order of the family's stub block.
#include "python/api/control_settings_rows.hpp"
#include "python/api/factory_rows.hpp"
#include "python/api/joint_control_rows.hpp"
#include "python/api/servo_rows.hpp"
#include "python/binding/method_frame.hpp"

namespace kx::py {

namespace {

using namespace control_settings;
using namespace factory;
using namespace joint_control;
using namespace servo;

[[maybe_unused]] const bool control_registered = register_device_methods<
    kSingleJointControl, kMultiJointControl, kJointMitControl, kSetGlobalProtectCurrent,
    kSetJointProtectCurrent, kGetGlobalProtectCurrent, kGetAllJointProtectCurrents,
    kGetAllJointPositionLimits, kGetAllJointSpeedLimits, kSetTeachingMode, kGetTeachingMode,
    kSetTouchScreen, kGetTouchScreen, kFactoryReset, kReboot, kGetRs485Baudrate, kSetRs485Baudrate,
    kGetCanFdBaudrate, kSetCanFdBaudrate, kGetSlaveId, kSetSlaveId, kFactorySetKey,
    kFactorySetDeviceSn,  // the factory rows
    kSetBuzzerSwitch, kGetBuzzerSwitch, kSetVibrationSwitch, kGetVibrationSwitch, kSetSoftwareEStop,
    kGetSoftwareEStop, kSetUseBroadcastId, kGetUseBroadcastId, kManualCalibration, kSetZeroPosition,
    kSetCurrentPositionAsZero, kGetZeroPosition, kSetAutoCalibration, kGetAutoCalibration,
    kGetMaxContinuousCurrent, kSetAutoClearMotorError, kGetAutoClearMotorError, kGetHardwareVersion,
    kGetMotorOnlineStatus, kSetJointPositionLimits, kSetJointSpeedLimits, kResetFingerDefaults,
    kGetSystemStatus, kGetSystemCurrent, kGetSystemVoltage, kGetSystemPower, kGetSystemTemperature,
    kSetJointMitParams, kHandMitControl, kHandMitControlWithoutRetry, kSetAllMitKp, kSetAllMitKd,
    kSetAllMitPositions, kSetAllMitVelocities, kSetAllMitTorques, kSetAllMitParams,
    kSetAllMitParamsWithoutRetry,
    // the servo rows
    kServoJointWithGains, kServoJoint, kServoHandWithGains, kServoHand, kServoFingerWithGains,
    kServoFinger, kServoThumbWithGains, kServoThumb, kSetServoLpfAlpha, kGetServoLpfAlpha,
    kSetServoFilterMode, kGetServoFilterMode, kSetServoDampingOmega, kGetServoDampingOmega,
    kStartServoDrag, kUpdateServoDrag, kCancelServoDrag, kStopServoDrag>(
    "src/python/api/tavi3_control");

}  // namespace

}  // namespace kx::py
