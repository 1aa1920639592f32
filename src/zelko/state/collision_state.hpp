// One slave's collision and stall detection state, kept between the detection steps. Its
// construction value is the state of a slave with nothing examined yet: resetting a slave's
// detection is assigning a fresh CollisionState.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zelko/structs.hpp"

namespace kx::zelko {

// The estimate of the time between two status samples before any sample has been seen.
inline constexpr float kDefaultSamplingPeriodMs = 16.7f;

struct CollisionState {
    // The joint is in a confirmed collision or stall, and since when.
    std::array<bool, kJointCount> collision_active{};
    std::array<std::optional<Instant>, kJointCount> collision_activated_at{};
    // `sequence` of the cached status last examined for the joint; 0 means none yet, which no
    // stored status carries.
    std::array<std::uint64_t, kJointCount> last_examined_sequence{};
    // One bit per examined sample, newest in bit 0.
    std::array<std::uint32_t, kJointCount> violation_history{};
    float sampling_period_ms = kDefaultSamplingPeriodMs;
    std::optional<Instant> last_sample_time;
    std::uint64_t last_sample_sequence = 0;
};

}  // namespace kx::zelko
