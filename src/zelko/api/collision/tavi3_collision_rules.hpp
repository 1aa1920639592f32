// The rules of collision and stall detection that need neither the device nor the clock: which
// sample of a joint violates the configuration, how long the debounce window is and when it
// confirms, how the estimate of the sampling period adapts, when an activation has expired, and
// what the protection command of each strategy holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/runtime/clock.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// Bit 8 of a motor's status word: the motor reports a stall.
inline constexpr std::uint16_t kStallFlag = 0x0100;

inline bool stall_flag(std::uint16_t status_word) {
    return (status_word & kStallFlag) != 0;
}

// Whether one sample of a joint violates `config`: the absolute tracking error (degrees) above
// `max_position_error` or the absolute current (mA) above `max_current` for the software sources,
// the motor's stall flag for the hardware sources. Comparisons are strict, so a NaN never
// violates.
bool sample_violates(const CollisionProtectionConfig& config, float position_error, float current,
                     bool stall);

// The sliding window of a debounce time: `samples` is how many samples the debounce time spans at
// the estimated period (at least 2), the window looks at the newest `width` samples (twice that,
// 4..32) and confirms once `threshold` of them violate.
struct DebounceWindow {
    std::uint32_t samples = 0;
    std::uint32_t width = 0;
    std::uint32_t threshold = 0;
    friend bool operator==(const DebounceWindow&, const DebounceWindow&) = default;
};

// For a debounce time above 0 (a debounce time of 0 confirms on the first violating sample and
// has no window).
DebounceWindow debounce_window(std::uint32_t debounce_time_ms, float sample_period_ms);

// The history after one more sample, newest in bit 0; the oldest bit falls off.
inline std::uint32_t push_violation(std::uint32_t history, bool violated) {
    return (history << 1) | (violated ? 1u : 0u);
}

// Violations among the newest `width` samples of the history.
std::uint32_t violations_in_window(std::uint32_t history, std::uint32_t width);

// The estimated period after a new sample `since_last` after the previous one: the interval,
// held to 2..500 ms, weighs one fifth.
float next_sample_period_ms(float period_ms, rt::Clock::duration since_last);

// Whether an activation at `activated_at` has run out its `auto_clear_time_ms` at `now`: never
// with a time of 0 (held until reset) or without an activation instant; else once the time since
// it (0 while the clock reads earlier) reaches the auto-clear time.
bool activation_expired(std::optional<Instant> activated_at, std::uint32_t auto_clear_time_ms,
                        Instant now);

// The command sent to all 21 joints once a collision is confirmed: hold the measured positions
// at zero velocity and torque with the strategy's gains.
struct ProtectionCommand {
    std::array<float, kJointCount> kp{};
    std::array<float, kJointCount> kd{};
    std::array<float, kJointCount> positions{};
    std::array<float, kJointCount> velocities{};
    std::array<float, kJointCount> torques{};

    MitLists lists() const { return {kp, kd, positions, velocities, torques}; }
};

// SoftStop holds softly (kp 1.0, kd 0.2), ZeroForce lets go (0, 0), HoldActual keeps the gains the
// caller drove its joints with (`kp[i]`, `kd[i]` for `driven_joints[i]`; 1.0 and 0.1 for the
// joints it does not drive). Driven joint ids above 20 are ignored; the three lists are of equal
// length.
ProtectionCommand protection_command(CollisionProtectionStrategy strategy,
                                     std::span<const float, kJointCount> measured_positions,
                                     std::span<const std::uint16_t> driven_joints,
                                     std::span<const float> kp, std::span<const float> kd);

// The record that announces the strategy, naming the confirmed joints (`joints`, already
// rendered as a list).
std::string protection_strategy_record(CollisionProtectionStrategy strategy,
                                       std::string_view joints);

}  // namespace kx::zelko
