// The hand's register map by name: every member's value is its 16-bit register address.
//
// The kit's operations use their own address constants; this list is the one place where the
// whole map stands together (and the Python class RegAddrTavi3, which the module does not add).
#pragma once

#include <cstdint>

namespace kx::proto {

// Rows give decimal addresses. Several blocks are spaced for 21 joints at one word each:
// MitBatchKpBase 1300 plus joint 20 is 1320, the last word before MitBatchKdBase at 1321. The
// Motor0Sn to Motor20Sn rows step by 10 instead, so row n is 3060 + 10 * n and row 20 is 3260.
// Every row but the last needs its trailing backslash, and no line comment may stand between rows:
// lines are joined before comments are removed, so it would swallow the rest of the list.
#define KX_REG_ADDR_TAVI3_MEMBERS(X)    \
    X(MotorZeroOffsetBase, 60)          \
    X(SetCurrentPositionAsZero, 81)     \
    X(FactoryKey, 90)                   \
    X(EnterOta, 100)                    \
    X(HandType, 101)                    \
    X(ResetFingerDefaults, 102)         \
    X(FactoryReset, 103)                \
    X(BuzzerSwitch, 105)                \
    X(VibrationSwitch, 106)             \
    X(TouchScreenSwitch, 107)           \
    X(SlaveId, 108)                     \
    X(Rs485Baudrate, 109)               \
    X(CanFdBaudrate, 110)               \
    X(SoftwareReboot, 111)              \
    X(AutoCalibration, 112)             \
    X(ManualCalibration, 113)           \
    X(CalibrationCurrent, 114)          \
    X(MaxContinuousCurrent, 116)        \
    X(ClearMotorError, 117)             \
    X(TeachingMode, 118)                \
    X(SoftwareEStop, 119)               \
    X(UseBroadcastId, 120)              \
    X(SetSerialNumber, 121)             \
    X(AutoClearMotorError, 131)         \
    X(TouchVendor, 135)                 \
    X(GlobalProtectCurrent, 200)        \
    X(JointProtectCurrentBase, 201)     \
    X(JointMinPositionBase, 240)        \
    X(JointMaxPositionBase, 270)        \
    X(JointMinSpeedBase, 300)           \
    X(JointMaxSpeedBase, 321)           \
    X(OtaCmd, 500)                      \
    X(OtaStatus, 501)                   \
    X(OtaTotalSizeH, 502)               \
    X(OtaTotalSizeL, 503)               \
    X(OtaOffsetH, 504)                  \
    X(OtaOffsetL, 505)                  \
    X(OtaPacketSize, 506)               \
    X(OtaErrorCode, 507)                \
    X(OtaTarget, 508)                   \
    X(OtaDataBase, 510)                 \
    X(SingleJointId, 1000)              \
    X(SingleJointCtrlMode, 1001)        \
    X(SingleJointCtrlParam, 1002)       \
    X(MultiJointCtrlMode, 1010)         \
    X(MultiJointParamBase, 1011)        \
    X(MitJointId, 1050)                 \
    X(MitKp, 1051)                      \
    X(MitKd, 1052)                      \
    X(MitPos, 1053)                     \
    X(MitVel, 1054)                     \
    X(MitTorqueFf, 1055)                \
    X(MultiMitBase, 1100)               \
    X(MitBatchKpBase, 1300)             \
    X(MitBatchKdBase, 1321)             \
    X(MitBatchPosBase, 1342)            \
    X(MitBatchVelBase, 1363)            \
    X(MitBatchTorqueBase, 1384)         \
    X(FingerIndex, 1500)                \
    X(FingerCtrlMode, 1501)             \
    X(FingerParamBase, 1502)            \
    X(ThumbCtrlMode, 1510)              \
    X(ThumbParamBase, 1511)             \
    X(FingerMitIndex, 1520)             \
    X(FingerMitParamBase, 1521)         \
    X(ThumbMitParamBase, 1550)          \
    X(SystemStatus, 1800)               \
    X(SystemCurrent, 1801)              \
    X(SystemVoltage, 1802)              \
    X(SystemPower, 1803)                \
    X(SystemTemperature, 1804)          \
    X(MotorSpeedBase, 2030)             \
    X(MotorPositionBase, 2060)          \
    X(MotorCurrentBase, 2090)           \
    X(MotorErrorCodeBase, 2120)         \
    X(MotorTemperatureBase, 2150)       \
    X(MotorOnlineBase, 3020)            \
    X(FirmwareVersion, 3030)            \
    X(HardwareVersion, 3040)            \
    X(SerialNumber, 3050)               \
    X(Motor0Sn, 3060)                   \
    X(Motor1Sn, 3070)                   \
    X(Motor2Sn, 3080)                   \
    X(Motor3Sn, 3090)                   \
    X(Motor4Sn, 3100)                   \
    X(Motor5Sn, 3110)                   \
    X(Motor6Sn, 3120)                   \
    X(Motor7Sn, 3130)                   \
    X(Motor8Sn, 3140)                   \
    X(Motor9Sn, 3150)                   \
    X(Motor10Sn, 3160)                  \
    X(Motor11Sn, 3170)                  \
    X(Motor12Sn, 3180)                  \
    X(Motor13Sn, 3190)                  \
    X(Motor14Sn, 3200)                  \
    X(Motor15Sn, 3210)                  \
    X(Motor16Sn, 3220)                  \
    X(Motor17Sn, 3230)                  \
    X(Motor18Sn, 3240)                  \
    X(Motor19Sn, 3250)                  \
    X(Motor20Sn, 3260)                  \
    X(MotorFwVersionBase, 3300)         \
    X(TouchEnableBase, 4000)            \
    X(TouchClearAll, 4011)              \
    X(TouchClearBase, 4012)             \
    X(TouchDataType, 4023)              \
    X(TouchModuleValueType, 4024)       \
    X(PressureTouchForceTareAll, 4025)  \
    X(PressureTouchForceTareBase, 4026) \
    X(TouchSummaryBase, 4100)           \
    X(TouchPalmArray, 4200)             \
    X(TouchThumbTipArray, 4250)         \
    X(TouchThumbPadArray, 4290)         \
    X(TouchIndexTipArray, 4350)         \
    X(TouchIndexPadArray, 4400)         \
    X(TouchMiddleTipArray, 4460)        \
    X(TouchMiddlePadArray, 4500)        \
    X(TouchRingTipArray, 4560)          \
    X(TouchRingPadArray, 4600)          \
    X(TouchPinkyTipArray, 4660)         \
    X(TouchPinkyPadArray, 4700)

// Turns a row such as X(SlaveId, 108) into "SlaveId = 108,". Each address is written out, so
// adding or moving a row never shifts another member, as it would with implicit numbering. The
// comma after the last row is legal in an enumerator list. A repeated name is a compile error, but
// a repeated address is not, so the compiler won't notice two names for one register. The macro is
// undefined right after its use, which keeps it out of the files that include this header.
#define KX_REG_ADDR_ENUMERATOR(name, value) name = value,
// The 16-bit base is needed because most addresses exceed 255; a value above 65535 would be
// rejected by the compiler. Scoping matters too: HandType, OtaTarget, TouchVendor and
// TouchModuleValueType are members here and also enum types of kx::proto, and unscoped members
// would clash with them. Nothing converts to an integer by itself, so code needs a cast or
// enum_value(), which gives 108 for SlaveId. An address inside a block, such as
// JointProtectCurrentBase + 5 = 206, is a valid value of the type but has no member name.
enum class RegAddrTavi3 : std::uint16_t { KX_REG_ADDR_TAVI3_MEMBERS(KX_REG_ADDR_ENUMERATOR) };
#undef KX_REG_ADDR_ENUMERATOR

}  // namespace kx::proto
