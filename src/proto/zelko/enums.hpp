// The native enumerations of the hand's protocol and of the kit's own codes.
//
// Each member list is an X-macro (X(name, value)) so that the native enum and the table that
// drives its Python class are made from one list; see enum_defs.cpp.
#pragma once

#include <cstdint>

#include "proto/zelko/reg_addr_tavi3.hpp"

namespace kx::proto {

// Hardware model of a hand; derived from the serial-number prefix.
#define KX_ZELKO_HARDWARE_TYPE_MEMBERS(X) \
    X(Tavi3Vexar, 20)                     \
    X(Tavi3VexarTouch, 21)                \
    X(Tavi3VexarViveviRodur, 22)          \
    X(Tavi3Tolin, 23)                     \
    X(Tavi3TolinTouch, 24)                \
    X(Tavi3Dalm, 26)                      \
    X(Tavi3DalmTouch, 27)

// Transport kind of a connection or of a found hand.
#define KX_ZELKO_PROTOCOL_TYPE_MEMBERS(X) \
    X(Auto, 0)                            \
    X(Modbus, 1)                          \
    X(CanFd, 3)                           \
    X(EtherCAT, 4)

// RS-485 bit rate in Mbit/s (the register Rs485Baudrate holds another code).
#define KX_BAUDRATE_MEMBERS(X) \
    X(Baud1Mbps, 1)            \
    X(Baud2Mbps, 2)            \
    X(Baud3Mbps, 3)            \
    X(Baud5Mbps, 5)

// CAN FD data-phase bit rate in Mbit/s (the register CanFdBaudrate holds another code).
#define KX_BAUDRATE_CAN_MEMBERS(X) \
    X(Baud1Mbps, 1)                \
    X(Baud2Mbps, 2)                \
    X(Baud4Mbps, 4)                \
    X(Baud5Mbps, 5)

// Result codes.
#define KX_ZELKO_ERROR_MEMBERS(X) \
    X(Success, 0)                 \
    X(Unknown, 1)                 \
    X(InvalidParams, 2)           \
    X(InvalidData, 3)             \
    X(ParseFailed, 4)             \
    X(AllocFailed, 5)             \
    X(ReadFailed, 6)              \
    X(OperationFailed, 7)         \
    X(SystemIsBusy, 11)

// Side of the hand.
#define KX_HAND_TYPE_MEMBERS(X) \
    X(Left, 0)                  \
    X(Right, 1)

// Size and side of the hand.
#define KX_SKU_TYPE_MEMBERS(X) \
    X(MediumRight, 1)          \
    X(MediumLeft, 2)           \
    X(SmallRight, 3)           \
    X(SmallLeft, 4)

// Unit modes of the finger interface.
#define KX_FINGER_UNIT_MODE_MEMBERS(X) \
    X(Normalized, 0)                   \
    X(Physical, 1)

// States of a firmware update.
#define KX_DFU_STATE_MEMBERS(X) \
    X(Idle, 0)                  \
    X(Starting, 1)              \
    X(Started, 2)               \
    X(Transfer, 3)              \
    X(Completed, 4)             \
    X(Aborted, 5)

// Kind of tactile sensor of a slave.
#define KX_TOUCH_VENDOR_MEMBERS(X) \
    X(Unknown, 0)                  \
    X(Pressure, 1)                 \
    X(Matrix, 2)

// Codes of the hand's control-mode registers.
#define KX_CONTROL_MODE_MEMBERS(X) \
    X(Position, 0)                 \
    X(Speed, 1)                    \
    X(Current, 2)                  \
    X(Impedance, 4)                \
    X(Damping, 5)

// Image that a firmware update writes.
#define KX_OTA_TARGET_MEMBERS(X) \
    X(MainFw, 0)                 \
    X(Image, 1)                  \
    X(MotorFw, 2)

// Output mode of the pressure sensors.
#define KX_TOUCH_DATA_MODE_MEMBERS(X) \
    X(TactileArray, 0)                \
    X(ForceSummary, 1)

// Value type of the tactile module data.
#define KX_TOUCH_MODULE_VALUE_TYPE_MEMBERS(X) \
    X(AdcValue, 0)                            \
    X(RawValue, 1)                            \
    X(Force, 2)

// Output mode of the matrix tactile modules.
#define KX_MATRIX_TOUCH_OUTPUT_MODE_MEMBERS(X) \
    X(AdcValue, 0)                             \
    X(Force, 1)

// Tare command of the matrix tactile modules.
#define KX_MATRIX_TOUCH_TARE_COMMAND_MEMBERS(X) \
    X(Tare, 1)                                  \
    X(Cancel, 2)

// Force-tare command of the pressure tactile modules.
#define KX_PRESSURE_TOUCH_FORCE_TARE_COMMAND_MEMBERS(X) \
    X(Invalid, 0)                                       \
    X(Clear, 2)                                         \
    X(RestoreFactory, 3)

// Tare status of the matrix tactile modules.
#define KX_MATRIX_TOUCH_TARE_STATUS_MEMBERS(X) \
    X(NotTared, 0)                             \
    X(Tared, 1)                                \
    X(BusyOrFailed, 2)

// Exit reasons of a firmware-upgrade protocol that the kit's update does not use.
#define KX_DFU_EXIT_REASON_MEMBERS(X) \
    X(FirmwareVersionMismatch, 1)     \
    X(HardwareVersionMismatch, 2)     \
    X(FirmwareFileCorrupted, 3)       \
    X(Unknown, 4)

// Command codes of that firmware-upgrade protocol.
#define KX_DFU_COMMAND_TYPE_MEMBERS(X) \
    X(RequestDeviceInfo, 240)          \
    X(StartUpgrade, 241)               \
    X(TransferData, 242)               \
    X(TransferDone, 243)               \
    X(ExitUpgrade, 244)

// Object-index bases of the EtherCAT protocol kind.
#define KX_ETHERCAT_ADDRESS_MEMBERS(X) \
    X(TX, 0x6000)                      \
    X(RX, 0x7000)                      \
    X(Config, 0x8000)

// Configuration sub-indices of the EtherCAT protocol kind.
#define KX_ETHERCAT_CONFIG_INDEX_MEMBERS(X) \
    X(SkuType, 1)                           \
    X(LedSwitch, 2)                         \
    X(BuzzerSwitch, 3)                      \
    X(VibrationSwitch, 4)                   \
    X(UnitMode, 5)                          \
    X(ManualCalibration, 6)                 \
    X(AutoCalibration, 7)                   \
    X(CtrlFirmwareVersion, 17)              \
    X(CtrlSerialNumber, 18)                 \
    X(FoeFileType, 21)                      \
    X(FoeAuthCode, 22)                      \
    X(HardwareVersion, 23)

// File-transfer targets of the EtherCAT protocol kind.
#define KX_ETHERCAT_FOE_TYPE_MEMBERS(X) \
    X(Wrist, 1)                         \
    X(Control, 2)

// Tactile sub-index bases of the EtherCAT protocol kind.
#define KX_EC_TAVI3_TOUCH_SDO_SUB_IDX_MEMBERS(X) \
    X(SwitchBase, 7)                             \
    X(FwVersionBase, 21)

#define KX_PROTO_ENUMERATOR(name, value) name = value,
enum class ZelkoHardwareType : std::uint8_t { KX_ZELKO_HARDWARE_TYPE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class ZelkoProtocolType : std::uint8_t { KX_ZELKO_PROTOCOL_TYPE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class Baudrate : std::uint8_t { KX_BAUDRATE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class BaudrateCAN : std::uint8_t { KX_BAUDRATE_CAN_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class ZelkoError : std::uint8_t { KX_ZELKO_ERROR_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class HandType : std::uint8_t { KX_HAND_TYPE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class SkuType : std::uint8_t { KX_SKU_TYPE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class FingerUnitMode : std::uint8_t { KX_FINGER_UNIT_MODE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class DfuState : std::uint8_t { KX_DFU_STATE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class TouchVendor : std::uint8_t { KX_TOUCH_VENDOR_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class ControlMode : std::uint8_t { KX_CONTROL_MODE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class OtaTarget : std::uint8_t { KX_OTA_TARGET_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class TouchDataMode : std::uint8_t { KX_TOUCH_DATA_MODE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class TouchModuleValueType : std::uint8_t {
    KX_TOUCH_MODULE_VALUE_TYPE_MEMBERS(KX_PROTO_ENUMERATOR)
};
enum class MatrixTouchOutputMode : std::uint8_t {
    KX_MATRIX_TOUCH_OUTPUT_MODE_MEMBERS(KX_PROTO_ENUMERATOR)
};
enum class MatrixTouchTareCommand : std::uint8_t {
    KX_MATRIX_TOUCH_TARE_COMMAND_MEMBERS(KX_PROTO_ENUMERATOR)
};
enum class PressureTouchForceTareCommand : std::uint8_t {
    KX_PRESSURE_TOUCH_FORCE_TARE_COMMAND_MEMBERS(KX_PROTO_ENUMERATOR)
};
enum class MatrixTouchTareStatus : std::uint8_t {
    KX_MATRIX_TOUCH_TARE_STATUS_MEMBERS(KX_PROTO_ENUMERATOR)
};
enum class DfuExitReason : std::uint8_t { KX_DFU_EXIT_REASON_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class DfuCommandType : std::uint8_t { KX_DFU_COMMAND_TYPE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class EtherCATAddress : std::uint16_t { KX_ETHERCAT_ADDRESS_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class EtherCATConfigIndex : std::uint8_t {
    KX_ETHERCAT_CONFIG_INDEX_MEMBERS(KX_PROTO_ENUMERATOR)
};
enum class EtherCATFoeType : std::uint8_t { KX_ETHERCAT_FOE_TYPE_MEMBERS(KX_PROTO_ENUMERATOR) };
enum class EcTavi3TouchSdoSubIdx : std::uint8_t {
    KX_EC_TAVI3_TOUCH_SDO_SUB_IDX_MEMBERS(KX_PROTO_ENUMERATOR)
};
#undef KX_PROTO_ENUMERATOR

}  // namespace kx::proto
