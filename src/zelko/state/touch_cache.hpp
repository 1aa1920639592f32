// What the touch operations remember of a slave's tactile sensors between calls, so that the full
// tactile read costs as few requests as the hand allows. Each value is absent until an operation
// has read it from the hand (or written it there) and is then only ever overwritten: nothing
// clears it while the context lives, not even a change of the slave's touch vendor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "proto/zelko/enums.hpp"

namespace kx::zelko {

// Palm, and the tip and pad of each digit.
inline constexpr std::size_t kTouchModuleCount = 11;

using TouchModuleCounts = std::array<std::uint16_t, kTouchModuleCount>;

struct TouchCache {
    // Point count of each matrix module, by module id, kept from the first reply that held all 11.
    std::optional<TouchModuleCounts> matrix_point_counts;
    // Bit m set when matrix module m is enabled, as last read, written or changed bit by bit.
    std::optional<std::uint16_t> matrix_enabled_mask;
    // The data mode of the pressure sensors, once read from or written to the hand.
    std::optional<proto::TouchDataMode> touch_data_mode;
};

}  // namespace kx::zelko
