// The requests of a full tactile read of a matrix hand, planned from the enable mask and the point
// counts alone, and the reading of their replies: pure functions, so that which registers a read
// asks for, and which reply values land in which module, can be checked without a hand.
//
// Modules are read in pairs (0-1, 2-3, 4-5, 6-7, 8-9) and module 10 alone. When both modules of a
// pair are enabled, one request covers the even module's whole block of 60 registers and the
// first point-count registers of the odd module's block, which follows it; the odd module's data
// then starts at reply index 60. A disabled module costs no request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/state/touch_cache.hpp"

namespace kx::zelko {

// What the full read takes for a mask it cannot read (all modules) and for counts it cannot read.
inline constexpr std::uint16_t kAllTouchModulesMask = 0x7FF;
inline constexpr std::uint16_t kFallbackPointCount = 60;

struct MatrixTouchRequest {
    // The modules whose data the reply carries: `first` alone, or `first` and `second` merged.
    std::uint8_t first = 0;
    std::optional<std::uint8_t> second;
    std::uint16_t address = 0;
    // In 32 bits: a merged request asks for 60 + a point count, which a 16-bit sum would wrap.
    std::uint32_t count = 0;

    bool merged() const { return second.has_value(); }
};

// The requests of one full read, in order. Mask bits 11..15 play no part.
std::vector<MatrixTouchRequest> plan_matrix_touch_read(std::uint16_t mask,
                                                       const TouchModuleCounts& counts);

// The values of the two modules of a merged reply: the first count(first) values, and count(second)
// values from index 60. Nothing when the reply holds too few values for either.
std::optional<std::pair<TouchWords, TouchWords>> split_merged_reply(
    std::span<const std::uint16_t> reply, std::uint16_t first_count, std::uint16_t second_count);

// The counts of a point-count reply: its first 11 values, or nothing when it holds fewer.
std::optional<TouchModuleCounts> point_counts_of(std::span<const std::uint16_t> reply);

// A point-count reply is kept for the rest of the context's life only when it holds exactly 11
// values.
bool point_counts_storable(std::span<const std::uint16_t> reply);

}  // namespace kx::zelko
