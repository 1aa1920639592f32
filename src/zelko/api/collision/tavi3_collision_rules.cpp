/*
 * Pure arithmetic behind collision detection: the functions here work from their arguments alone,
 * so the history word, the period estimate and the activation instant live with the caller. A
 * verdict from sample_violates goes into the history through push_violation, and
 * violations_in_window counts the newest bits for comparison with the threshold from
 * debounce_window. That window depends on the period estimate which next_sample_period_ms adapts.
 * For a confirmed collision, protection_command and protection_strategy_record turn the same
 * strategy into gains and into text.
 */
#include "zelko/api/collision/tavi3_collision_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "utils/saturating_cast.hpp"

namespace kx::zelko {

namespace {

constexpr float kMinIntervalMs = 2.0f;
constexpr float kMaxIntervalMs = 500.0f;
constexpr float kPeriodKeep = 0.8f;
constexpr float kIntervalWeight = 0.2f;

constexpr std::uint64_t kMinWindow = 4;
// The history is a 32-bit word, so a wider window would ask for samples that have already been
// shifted out.
constexpr std::uint64_t kMaxWindow = 32;
constexpr std::uint32_t kMinThreshold = 2;
constexpr float kMinSamples = 2.0f;

constexpr float kSoftStopKp = 1.0f;
constexpr float kSoftStopKd = 0.2f;
constexpr float kUndrivenKp = 1.0f;
constexpr float kUndrivenKd = 0.1f;

// The position error must arrive as a magnitude, because only the current has its sign removed
// here.
bool software_violation(const CollisionProtectionConfig& config, float position_error,
                        float current) {
    return position_error > config.max_position_error || std::fabs(current) > config.max_current;
}

// Seconds and nanoseconds as one single-precision value, then in milliseconds.
float interval_ms(rt::Clock::duration since_last) {
    using namespace std::chrono;
    // A clock that stood still or went back counts as 0 ms, which next_sample_period_ms then
    // raises to its 2 ms floor.
    if (since_last <= rt::Clock::duration::zero()) return 0.0f;
    const auto whole = duration_cast<seconds>(since_last);
    const auto nanos = duration_cast<nanoseconds>(since_last - whole);
    const float secs = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
    return secs * 1000.0f;
}

}  // namespace

bool sample_violates(const CollisionProtectionConfig& config, float position_error, float current,
                     bool stall) {
    switch (config.source) {
        case CollisionDetectionSource::SoftwareOnly:
            return software_violation(config, position_error, current);
        case CollisionDetectionSource::Hybrid:
            return stall || software_violation(config, position_error, current);
        case CollisionDetectionSource::HardwareOnly:
            // Leaves the switch for the shared return, so a source value outside the enum also
            // relies on the stall flag alone.
            break;
    }
    return stall;
}

DebounceWindow debounce_window(std::uint32_t debounce_time_ms, float sample_period_ms) {
    // 100 ms at a 10 ms period gives 10 samples, width 20, threshold 10. 30 ms at 20 ms gives 1.5,
    // rounded to 2 samples, width 4, threshold 2. 1000 ms at 10 ms gives 100 samples, but width
    // and threshold both stop at 32, so the whole window must violate.
    const float ratio = static_cast<float>(debounce_time_ms) / sample_period_ms;
    // fmaxf takes the other operand for a NaN: a period that makes no sense gives the minimum.
    const float rounded = std::fmaxf(std::roundf(ratio), kMinSamples);
    // A period of 0 makes the ratio infinite, and a plain cast of a float beyond the integer's
    // range is undefined behaviour.
    const auto samples = saturating_cast<std::uint32_t>(rounded);
    // Doubled in 64 bits, so that a huge sample count cannot wrap to a small one before the clamp.
    const std::uint64_t width =
        std::min(std::max(std::uint64_t{2} * samples, kMinWindow), kMaxWindow);
    const auto width32 = static_cast<std::uint32_t>(width);
    return {samples, width32, std::max(kMinThreshold, std::min(samples, width32))};
}

std::uint32_t violations_in_window(std::uint32_t history, std::uint32_t width) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate full mask. Width 4 gives the
    // mask 1111, so the history 110101 counts 2 violations.
    const std::uint32_t mask = width >= 32 ? ~0u : ((1u << width) - 1u);
    return static_cast<std::uint32_t>(std::popcount(history & mask));
}

float next_sample_period_ms(float period_ms, rt::Clock::duration since_last) {
    // From an estimate of 10 ms, a gap of 20 ms gives 8 + 4 = 12 ms. A pause of 5 s enters as 500
    // ms and gives 8 + 100 = 108 ms.
    const float interval =
        std::fminf(std::fmaxf(interval_ms(since_last), kMinIntervalMs), kMaxIntervalMs);
    return period_ms * kPeriodKeep + interval * kIntervalWeight;
}

bool activation_expired(std::optional<Instant> activated_at, std::uint32_t auto_clear_time_ms,
                        Instant now) {
    if (auto_clear_time_ms == 0 || !activated_at) return false;
    const rt::Clock::duration since =
        now > *activated_at ? now - *activated_at : rt::Clock::duration::zero();
    return since >= std::chrono::milliseconds(auto_clear_time_ms);
}

ProtectionCommand protection_command(CollisionProtectionStrategy strategy,
                                     std::span<const float, kJointCount> measured_positions,
                                     std::span<const std::uint16_t> driven_joints,
                                     std::span<const float> kp, std::span<const float> kd) {
    // All lists start at zero, which ZeroForce relies on for its gains and every strategy for its
    // velocities and torques.
    ProtectionCommand command;
    std::copy(measured_positions.begin(), measured_positions.end(), command.positions.begin());
    switch (strategy) {
        case CollisionProtectionStrategy::ZeroForce:
            break;
        case CollisionProtectionStrategy::HoldActual: {
            // The fill comes first, so the loop below overrides only the driven joints; if an id
            // is listed twice, its last gains win.
            command.kp.fill(kUndrivenKp);
            command.kd.fill(kUndrivenKd);
            const std::size_t n = std::min({driven_joints.size(), kp.size(), kd.size()});
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint16_t joint = driven_joints[i];
                if (joint >= kJointCount) continue;
                command.kp[joint] = kp[i];
                command.kd[joint] = kd[i];
            }
            break;
        }
        case CollisionProtectionStrategy::SoftStop:
        // An unknown strategy value gets the soft hold rather than the zero gains the command
        // starts with.
        default:
            command.kp.fill(kSoftStopKp);
            command.kd.fill(kSoftStopKd);
            break;
    }
    return command;
}

std::string protection_strategy_record(CollisionProtectionStrategy strategy,
                                       std::string_view joints) {
    switch (strategy) {
        case CollisionProtectionStrategy::ZeroForce:
            return fmt::format(
                "Collision strategy: ZeroForce. Relaxing joints after collision on {}.", joints);
        case CollisionProtectionStrategy::HoldActual:
            return fmt::format(
                "Collision strategy: HoldActual. Holding current positions after collision on {}.",
                joints);
        case CollisionProtectionStrategy::SoftStop:
        default:
            break;
    }
    // Also reached for unknown strategy values, so the text matches the gains protection_command
    // picks for them.
    return fmt::format(
        "Collision strategy: SoftStop. Setting low stiffness stabilizing hold on {}.", joints);
}

}  // namespace kx::zelko
