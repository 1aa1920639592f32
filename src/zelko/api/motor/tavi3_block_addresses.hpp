// First registers of the motor command, status and setting blocks, named after the hand's
// register map, and the words of its switches and triggers. The block builders and decoders next
// to this header say what goes where.
#pragma once

#include <cstdint>

#include "proto/zelko/reg_addr_tavi3.hpp"

namespace kx::zelko {

// The cast keeps the low 16 bits of the enumerator. Being constexpr, it lets the register
// constants below be fixed at compile time.
constexpr std::uint16_t address_of(proto::RegAddrTavi3 reg) {
    return static_cast<std::uint16_t>(reg);
}

// The word of a switch state.
constexpr std::uint16_t switch_word(bool enabled) {
    // A switch that is on goes out as exactly 1, although switch_on accepts other non-zero words
    // when reading.
    return enabled ? 1 : 0;
}

// A switch is on when its whole word is not 0 (256 is on).
constexpr bool switch_on(std::uint16_t word) {
    // Comparing all 16 bits matters: narrowed to a byte, 256 would become 0 and read as off.
    return word != 0;
}

// The word that starts a one-shot action: a calibration, a clear, a restart.
inline constexpr std::uint16_t kTriggerWord = 1;

// Command blocks (holding registers).
inline constexpr std::uint16_t kSingleJointCommandRegister =
    address_of(proto::RegAddrTavi3::SingleJointId);
// The mode word sits here and joint j's parameter at offset 1 + j, so a full block spans 22 words
// and joint 20 ends it at offset 21.
inline constexpr std::uint16_t kMultiJointCommandRegister =
    address_of(proto::RegAddrTavi3::MultiJointCtrlMode);
// Six words start here: the joint id, then one set of five values. The id selects the joint, so
// the register is the same whichever joint is meant.
inline constexpr std::uint16_t kJointMitCommandRegister =
    address_of(proto::RegAddrTavi3::MitJointId);
// Interleaved and without an id word: joint j's set starts 5 j registers further on, so joint 2
// begins at offset 10 and joint 20 ends at offset 104.
inline constexpr std::uint16_t kHandMitBlockRegister =
    address_of(proto::RegAddrTavi3::MultiMitBase);
// grouped_mit_array_register counts the other arrays from here in steps of 21 registers, so kd,
// position, velocity and torque must lie at offsets 21, 42, 63 and 84 for the constants below to
// agree with it.
inline constexpr std::uint16_t kGroupedMitKpRegister =
    address_of(proto::RegAddrTavi3::MitBatchKpBase);
inline constexpr std::uint16_t kGroupedMitKdRegister =
    address_of(proto::RegAddrTavi3::MitBatchKdBase);
inline constexpr std::uint16_t kGroupedMitPositionRegister =
    address_of(proto::RegAddrTavi3::MitBatchPosBase);
inline constexpr std::uint16_t kGroupedMitVelocityRegister =
    address_of(proto::RegAddrTavi3::MitBatchVelBase);
inline constexpr std::uint16_t kGroupedMitTorqueRegister =
    address_of(proto::RegAddrTavi3::MitBatchTorqueBase);
inline constexpr std::uint16_t kFingerCommandRegister =
    address_of(proto::RegAddrTavi3::FingerIndex);
// Unlike the finger block, this one has no index word: the mode comes first and five parameters
// follow, which again makes six words.
inline constexpr std::uint16_t kThumbCommandRegister =
    address_of(proto::RegAddrTavi3::ThumbCtrlMode);
// The finger index takes the first word and four sets of five follow, 21 words in total.
inline constexpr std::uint16_t kFingerMitCommandRegister =
    address_of(proto::RegAddrTavi3::FingerMitIndex);
// No index here either, so the first word is already a kp value, that of joint 20.
inline constexpr std::uint16_t kThumbMitCommandRegister =
    address_of(proto::RegAddrTavi3::ThumbMitParamBase);

// Setting registers (holding registers).
inline constexpr std::uint16_t kCalibrationCurrentRegister =
    address_of(proto::RegAddrTavi3::CalibrationCurrent);
inline constexpr std::uint16_t kMaxContinuousCurrentRegister =
    address_of(proto::RegAddrTavi3::MaxContinuousCurrent);
inline constexpr std::uint16_t kGlobalProtectCurrentRegister =
    address_of(proto::RegAddrTavi3::GlobalProtectCurrent);
inline constexpr std::uint16_t kJointProtectCurrentBaseRegister =
    address_of(proto::RegAddrTavi3::JointProtectCurrentBase);
inline constexpr std::uint16_t kJointMinPositionBaseRegister =
    address_of(proto::RegAddrTavi3::JointMinPositionBase);
inline constexpr std::uint16_t kJointMaxPositionBaseRegister =
    address_of(proto::RegAddrTavi3::JointMaxPositionBase);
inline constexpr std::uint16_t kJointMinSpeedBaseRegister =
    address_of(proto::RegAddrTavi3::JointMinSpeedBase);
inline constexpr std::uint16_t kJointMaxSpeedBaseRegister =
    address_of(proto::RegAddrTavi3::JointMaxSpeedBase);

// Status blocks (input registers).
inline constexpr std::uint16_t kSystemStatusRegister =
    address_of(proto::RegAddrTavi3::SystemStatus);
inline constexpr std::uint16_t kSystemCurrentRegister =
    address_of(proto::RegAddrTavi3::SystemCurrent);
inline constexpr std::uint16_t kSystemVoltageRegister =
    address_of(proto::RegAddrTavi3::SystemVoltage);
inline constexpr std::uint16_t kSystemPowerRegister = address_of(proto::RegAddrTavi3::SystemPower);
inline constexpr std::uint16_t kSystemTemperatureRegister =
    address_of(proto::RegAddrTavi3::SystemTemperature);
// read_all_motor_status starts its one read here, so word 0 of the window it passes to the decoder
// is this register.
inline constexpr std::uint16_t kMotorSpeedBaseRegister =
    address_of(proto::RegAddrTavi3::MotorSpeedBase);
inline constexpr std::uint16_t kMotorPositionBaseRegister =
    address_of(proto::RegAddrTavi3::MotorPositionBase);
inline constexpr std::uint16_t kMotorCurrentBaseRegister =
    address_of(proto::RegAddrTavi3::MotorCurrentBase);
inline constexpr std::uint16_t kMotorErrorCodeBaseRegister =
    address_of(proto::RegAddrTavi3::MotorErrorCodeBase);
inline constexpr std::uint16_t kMotorTemperatureBaseRegister =
    address_of(proto::RegAddrTavi3::MotorTemperatureBase);
inline constexpr std::uint16_t kMotorOnlineRegister =
    address_of(proto::RegAddrTavi3::MotorOnlineBase);
inline constexpr std::uint16_t kMotorFwVersionBaseRegister =
    address_of(proto::RegAddrTavi3::MotorFwVersionBase);

}  // namespace kx::zelko
