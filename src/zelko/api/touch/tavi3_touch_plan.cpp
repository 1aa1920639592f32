/*
 * Turns an enable mask and the point counts into a list of register requests, and cuts the replies
 * back into per-module values. The planner merges two enabled neighbours into one request, and
 * split_merged_reply undoes that merge with the same block length, so the two must change
 * together. The point-count helpers decide separately whether a reply is usable and whether it may
 * be kept. No bus or state is involved.
 */
#include "zelko/api/touch/tavi3_touch_plan.hpp"

#include <algorithm>

namespace kx::zelko {

namespace {

// Pairs 0-1 .. 8-9; module 10 has no partner.
constexpr std::uint8_t kPairedModules = 10;
constexpr std::uint8_t kLoneModule = 10;

MatrixTouchRequest single_request(std::uint8_t module_id, const TouchModuleCounts& counts) {
    return {module_id, std::nullopt, touch_module(module_id).matrix_data_base, counts[module_id]};
}

}  // namespace

// With mask 0x407, bits 0, 1, 2 and 10 are set. The loop gives a merged request for 0-1 and a
// single one for 2, and the last step adds one for 10: three requests in ascending module order.
// An empty mask gives an empty plan.
std::vector<MatrixTouchRequest> plan_matrix_touch_read(std::uint16_t mask,
                                                       const TouchModuleCounts& counts) {
    std::vector<MatrixTouchRequest> plan;
    for (std::uint8_t even = 0; even < kPairedModules; even += 2) {
        const auto odd = static_cast<std::uint8_t>(even + 1);
        const bool even_on = module_bit(mask, even);
        const bool odd_on = module_bit(mask, odd);
        if (even_on && odd_on) {
            // The even module's own count is not used here, because its whole block must be read
            // to reach the odd one. With counts[odd] at 30 the request asks for 60 + 30 = 90
            // registers.
            plan.push_back({even, odd, touch_module(even).matrix_data_base,
                            std::uint32_t{kMatrixTouchBlockLength} + counts[odd]});
        } else if (even_on) {
            plan.push_back(single_request(even, counts));
        } else if (odd_on) {
            plan.push_back(single_request(odd, counts));
        }
    }
    if (module_bit(mask, kLoneModule)) plan.push_back(single_request(kLoneModule, counts));
    return plan;
}

std::optional<std::pair<TouchWords, TouchWords>> split_merged_reply(
    std::span<const std::uint16_t> reply, std::uint16_t first_count, std::uint16_t second_count) {
    const std::size_t second_end = std::size_t{kMatrixTouchBlockLength} + second_count;
    // Both bounds are needed, as a first count above 60 + second_count would pass the first test
    // alone and run past the end. With counts 40 and 30, second_end is 90: the first module gets
    // indexes 0..39, the second 60..89, and 40..59 are dropped.
    if (reply.size() < second_end || reply.size() < first_count) return std::nullopt;
    return std::pair{TouchWords(reply.begin(), reply.begin() + first_count),
                     TouchWords(reply.begin() + kMatrixTouchBlockLength,
                                reply.begin() + static_cast<std::ptrdiff_t>(second_end))};
}

std::optional<TouchModuleCounts> point_counts_of(std::span<const std::uint16_t> reply) {
    if (reply.size() < kTouchModuleCount) return std::nullopt;
    TouchModuleCounts counts{};
    std::copy_n(reply.begin(), kTouchModuleCount, counts.begin());
    return counts;
}

// Stricter than point_counts_of: a reply of 12 values still yields counts for the current read,
// but is not stored.
bool point_counts_storable(std::span<const std::uint16_t> reply) {
    return reply.size() == kTouchModuleCount;
}

}  // namespace kx::zelko
