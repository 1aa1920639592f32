// The tactile register map of both sensor kinds, the table of the 11 tactile modules and the
// encoding of every touch register: constant data and pure functions, shared by all touch
// operations (tavi3_touch.hpp).
//
// Pressure sensors answer in the pressure registers (4000..4141 and the module arrays from 4200,
// named by RegAddrTavi3); matrix sensors in the matrix registers 5003..5237, 5240..5899 and
// 5900..5910, which RegAddrTavi3 does not name. Register values are 16-bit words; a value that
// carries an enumeration is decoded from its low byte, an enable switch from its whole word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/zelko/enum_traits.hpp"
#include "proto/zelko/enums.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/state/touch_cache.hpp"

namespace kx::zelko {

inline constexpr const char* kTouchLogTarget = "kx_tavi3_sdk::zelko::api::tavi3_touch";

// Register words as the hand returned them.
using TouchWords = std::vector<std::uint16_t>;

// --- modules ---------------------------------------------------------------------------------

inline constexpr std::uint8_t kMaxTouchModuleId = kTouchModuleCount - 1;

// Every matrix module owns a block of this many data registers, the next module's block follows.
inline constexpr std::uint16_t kMatrixTouchBlockLength = 60;
inline constexpr std::uint16_t kMatrixTouchDataBase = 5240;

// The first data register of the matrix module `module_id`.
constexpr std::uint16_t matrix_data_block(std::uint8_t module_id) {
    return static_cast<std::uint16_t>(kMatrixTouchDataBase + kMatrixTouchBlockLength * module_id);
}

struct TouchModuleRow {
    std::string_view name;
    // Input registers of the module's pressure array: the arrays are not evenly spaced.
    std::uint16_t pressure_base;
    std::uint16_t pressure_count;
    // Holding registers of the module's matrix data block.
    std::uint16_t matrix_data_base;
};

inline constexpr std::array<TouchModuleRow, kTouchModuleCount> kTouchModules{{
    {"Palm", address_of(proto::RegAddrTavi3::TouchPalmArray), 36, matrix_data_block(0)},
    {"ThumbTip", address_of(proto::RegAddrTavi3::TouchThumbTipArray), 31, matrix_data_block(1)},
    {"ThumbPad", address_of(proto::RegAddrTavi3::TouchThumbPadArray), 57, matrix_data_block(2)},
    {"IndexTip", address_of(proto::RegAddrTavi3::TouchIndexTipArray), 21, matrix_data_block(3)},
    {"IndexPad", address_of(proto::RegAddrTavi3::TouchIndexPadArray), 52, matrix_data_block(4)},
    {"MiddleTip", address_of(proto::RegAddrTavi3::TouchMiddleTipArray), 21, matrix_data_block(5)},
    {"MiddlePad", address_of(proto::RegAddrTavi3::TouchMiddlePadArray), 52, matrix_data_block(6)},
    {"RingTip", address_of(proto::RegAddrTavi3::TouchRingTipArray), 21, matrix_data_block(7)},
    {"RingPad", address_of(proto::RegAddrTavi3::TouchRingPadArray), 52, matrix_data_block(8)},
    {"PinkyTip", address_of(proto::RegAddrTavi3::TouchPinkyTipArray), 21, matrix_data_block(9)},
    {"PinkyPad", address_of(proto::RegAddrTavi3::TouchPinkyPadArray), 52, matrix_data_block(10)},
}};

// "module_id must be 0..10, got {}" above 10: every operation with a module id asks this first.
Status check_module_id(std::uint8_t module_id);

// The module's row; `module_id` has passed check_module_id.
const TouchModuleRow& touch_module(std::uint8_t module_id);

// The register of `module_id` in a row of per-module registers that starts at `base`.
constexpr std::uint16_t module_register(std::uint16_t base, std::uint8_t module_id) {
    return static_cast<std::uint16_t>(base + module_id);
}

// --- registers -------------------------------------------------------------------------------

inline constexpr std::uint16_t kPressureTouchEnableBase =
    address_of(proto::RegAddrTavi3::TouchEnableBase);
inline constexpr std::uint16_t kTouchClearAll = address_of(proto::RegAddrTavi3::TouchClearAll);
inline constexpr std::uint16_t kTouchClearBase = address_of(proto::RegAddrTavi3::TouchClearBase);
inline constexpr std::uint16_t kTouchDataType = address_of(proto::RegAddrTavi3::TouchDataType);
inline constexpr std::uint16_t kTouchModuleValueType =
    address_of(proto::RegAddrTavi3::TouchModuleValueType);
inline constexpr std::uint16_t kPressureTouchForceTareAll =
    address_of(proto::RegAddrTavi3::PressureTouchForceTareAll);
inline constexpr std::uint16_t kPressureTouchForceTareBase =
    address_of(proto::RegAddrTavi3::PressureTouchForceTareBase);
inline constexpr std::uint16_t kTouchSummaryBase =
    address_of(proto::RegAddrTavi3::TouchSummaryBase);
inline constexpr std::uint16_t kTouchSummaryLength = 42;

inline constexpr std::uint16_t kMatrixTouchSerialNumberBase = 5003;
inline constexpr std::uint16_t kMatrixTouchSerialNumberLength = 16;
inline constexpr std::uint16_t kMatrixTouchRestartAll = 5179;
inline constexpr std::uint16_t kMatrixTouchRestartBase = 5180;
inline constexpr std::uint16_t kMatrixTouchPointCountBase = 5191;
inline constexpr std::uint16_t kMatrixTouchOutputModeAll = 5202;
inline constexpr std::uint16_t kMatrixTouchOutputModeBase = 5203;
inline constexpr std::uint16_t kMatrixTouchTareAll = 5214;
inline constexpr std::uint16_t kMatrixTouchTareBase = 5215;
inline constexpr std::uint16_t kMatrixTouchTareStatusAll = 5226;
inline constexpr std::uint16_t kMatrixTouchTareStatusBase = 5227;
inline constexpr std::uint16_t kMatrixTouchEnableBase = 5900;

// The first of the module's 16 serial-number registers.
constexpr std::uint16_t matrix_serial_number_register(std::uint8_t module_id) {
    return static_cast<std::uint16_t>(kMatrixTouchSerialNumberBase +
                                      kMatrixTouchSerialNumberLength * module_id);
}

// The first of the 11 enable switches of the sensor kind.
constexpr std::uint16_t touch_enable_base(bool matrix) {
    return matrix ? kMatrixTouchEnableBase : kPressureTouchEnableBase;
}

// --- encoding --------------------------------------------------------------------------------

// A command or setting goes to the hand as its member's integer value.
template <class E>
constexpr std::uint16_t touch_word(E value) {
    return proto::enum_value(value);
}

proto::TouchDataMode decode_touch_data_mode(std::uint16_t word);
proto::TouchModuleValueType decode_touch_module_value_type(std::uint16_t word);
proto::MatrixTouchOutputMode decode_matrix_output_mode(std::uint16_t word);
proto::MatrixTouchTareStatus decode_matrix_tare_status(std::uint16_t word);

// On a matrix hand the module value type is carried by the output mode of all modules, which
// knows no raw values: RawValue goes out as AdcValue.
proto::MatrixTouchOutputMode output_mode_of(proto::TouchModuleValueType value_type);
proto::TouchModuleValueType value_type_of(proto::MatrixTouchOutputMode mode);

// The 11 switch words of a mask: word m is 1 when bit m is set. Bits 11..15 go nowhere.
std::vector<std::uint16_t> enable_words(std::uint16_t bits);

// The mask of switch words: bit m set when word m is on, for the words that are there (at most
// 11); bits of missing words and bits 11..15 clear.
std::uint16_t enabled_mask(std::span<const std::uint16_t> words);

// `mask` with bit `module_id` set or cleared.
constexpr std::uint16_t with_module_bit(std::uint16_t mask, std::uint8_t module_id, bool enabled) {
    const auto bit = static_cast<std::uint16_t>(1u << module_id);
    return enabled ? static_cast<std::uint16_t>(mask | bit)
                   : static_cast<std::uint16_t>(mask & ~bit);
}

constexpr bool module_bit(std::uint16_t mask, std::uint8_t module_id) {
    return ((mask >> module_id) & 1u) != 0;
}

}  // namespace kx::zelko
