/*
 * Translates between register words and the touch enumerations, module rows and enable masks. The
 * functions are pure and keep no state. Decoding never fails: a word with no matching case falls
 * to a default member, so callers need no error path for odd values from the hand.
 */
#include "zelko/api/touch/tavi3_touch_map.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kx::zelko {

using proto::MatrixTouchOutputMode;
using proto::MatrixTouchTareStatus;
using proto::TouchDataMode;
using proto::TouchModuleValueType;

namespace {

// The high byte is dropped: 0x0102 decodes like 2.
constexpr std::uint8_t low_byte(std::uint16_t word) {
    return static_cast<std::uint8_t>(word & 0xFF);
}

}  // namespace

Status check_module_id(std::uint8_t module_id) {
    if (module_id > kMaxTouchModuleId) {
        return Error::runtime(fmt::format("module_id must be 0..10, got {}", module_id));
    }
    return {};
}

const TouchModuleRow& touch_module(std::uint8_t module_id) {
    // The clamp keeps the index inside the table even for an unchecked id: 200 gives row 10.
    return kTouchModules[std::min<std::size_t>(module_id, kMaxTouchModuleId)];
}

TouchDataMode decode_touch_data_mode(std::uint16_t word) {
    // Every low byte except 1 means TactileArray, 0 included.
    return low_byte(word) == 1 ? TouchDataMode::ForceSummary : TouchDataMode::TactileArray;
}

TouchModuleValueType decode_touch_module_value_type(std::uint16_t word) {
    switch (low_byte(word)) {
        case 1:
            return TouchModuleValueType::RawValue;
        case 2:
            return TouchModuleValueType::Force;
        default:
            return TouchModuleValueType::AdcValue;
    }
}

MatrixTouchOutputMode decode_matrix_output_mode(std::uint16_t word) {
    return low_byte(word) == 1 ? MatrixTouchOutputMode::Force : MatrixTouchOutputMode::AdcValue;
}

MatrixTouchTareStatus decode_matrix_tare_status(std::uint16_t word) {
    switch (low_byte(word)) {
        case 1:
            return MatrixTouchTareStatus::Tared;
        case 2:
            return MatrixTouchTareStatus::BusyOrFailed;
        default:
            return MatrixTouchTareStatus::NotTared;
    }
}

// The conversion loses RawValue: sent through here and back through value_type_of, it returns as
// AdcValue.
MatrixTouchOutputMode output_mode_of(TouchModuleValueType value_type) {
    return value_type == TouchModuleValueType::Force ? MatrixTouchOutputMode::Force
                                                     : MatrixTouchOutputMode::AdcValue;
}

TouchModuleValueType value_type_of(MatrixTouchOutputMode mode) {
    return mode == MatrixTouchOutputMode::Force ? TouchModuleValueType::Force
                                                : TouchModuleValueType::AdcValue;
}

// Bits 0x0005 switch on words 0 and 2 and leave the other nine off.
std::vector<std::uint16_t> enable_words(std::uint16_t bits) {
    std::vector<std::uint16_t> words(kTouchModuleCount);
    for (std::uint8_t m = 0; m < kTouchModuleCount; ++m)
        words[m] = switch_word(module_bit(bits, m));
    return words;
}

std::uint16_t enabled_mask(std::span<const std::uint16_t> words) {
    std::uint16_t mask = 0;
    // Words past the eleventh are ignored, which keeps bits 11..15 clear. An empty span gives mask
    // 0, and three words on, off, on give 0x0005.
    const std::size_t n = std::min(words.size(), kTouchModuleCount);
    for (std::size_t m = 0; m < n; ++m) {
        if (switch_on(words[m])) mask = with_module_bit(mask, static_cast<std::uint8_t>(m), true);
    }
    return mask;
}

}  // namespace kx::zelko
