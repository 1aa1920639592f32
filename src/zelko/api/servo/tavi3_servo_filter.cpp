/*
 * Chooses a smoothing filter and advances one joint by one step of it. The caller passes the
 * joint's state in and keeps what comes back; nothing is stored here. servo_time_step supplies the
 * dt for second_order_step, and both filter steps finish in clamp_to_limit_pair.
 */
#include "zelko/api/servo/tavi3_servo_filter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kx::zelko {

namespace {
constexpr float kMaxStepSpan = 64.0f;
}  // namespace

ServoFilter effective_servo_filter(std::uint8_t stored_mode, float lpf_alpha,
                                   ServoCommandKind kind) {
    switch (stored_mode) {
        case 0:
            // At alpha 1 the first-order output equals its target, so no filter is needed.
            return lpf_alpha < 1.0f ? ServoFilter::FirstOrderLpf : ServoFilter::None;
        case 1:
            return ServoFilter::FirstOrderLpf;
        case 2:
            return ServoFilter::SecondOrderCriticallyDamped;
        default:
            return kind == ServoCommandKind::Joint ? ServoFilter::FirstOrderLpf
                                                   : ServoFilter::SecondOrderCriticallyDamped;
    }
}

std::uint8_t stored_servo_filter_mode(std::uint8_t mode) {
    return (mode == 1 || mode == 2) ? mode : 0;
}

float clamp_servo_setting(float value, float lower, float upper) {
    const float raised = value > lower ? value : lower;
    return raised < upper ? raised : upper;
}

float clamp_to_limit_pair(float target, JointLimit limit) {
    // Written with comparisons: a NaN target fails both and stays NaN, a NaN bound never wins.
    const float raised = target < limit.min ? limit.min : target;
    return raised > limit.max ? limit.max : raised;
}

float servo_time_step(std::optional<Instant> previous, Instant now) {
    if (!previous) return kFirstServoStepS;
    // A previous time later than now counts as zero elapsed and so yields the minimum step.
    const auto elapsed = now > *previous ? now - *previous : Instant::duration::zero();
    const float seconds = std::chrono::duration<float>(elapsed).count();
    if (seconds < kMinServoStepS) return kMinServoStepS;
    if (seconds > kMaxServoStepS) return kMaxServoStepS;
    return seconds;
}

float first_order_step(float y, float target, float alpha, JointLimit limit) {
    if (std::isnan(target)) return y;
    // With y 10, target 20 and alpha 0.25 the result is 12.5, or 12 under a maximum of 12.
    return clamp_to_limit_pair((1.0f - alpha) * y + alpha * target, limit);
}

DampedJoint plain_second_order_step(DampedJoint joint, float target, float omega, float dt) {
    const float velocity =
        joint.velocity +
        (omega * omega * (target - joint.position) - 2.0f * omega * joint.velocity) * dt;
    // The position uses the new velocity, not the old one; swapping the order would change the
    // filter's stability.
    return {joint.position + velocity * dt, velocity};
}

DampedJoint second_order_step(DampedJoint joint, float target, float omega, float dt,
                              JointLimit limit) {
    if (std::isnan(target)) return joint;
    const float span = omega * dt;
    int steps = 1;
    // Omega 100 and dt 0.02 give a span of 2, hence 4 sub-steps of 0.005 s. The cap of 64 allows
    // at most 128.
    if (span > kMaxOmegaTimesStep) {
        // The settings' bounds (omega <= 1000, dt <= 0.05) keep this near 100; the cap only keeps
        // a span past them from asking for an unbounded loop.
        steps = static_cast<int>(std::ceil(std::min(span, kMaxStepSpan) / kMaxOmegaTimesStep));
    }
    const float h = steps == 1 ? dt : dt / static_cast<float>(steps);
    for (int i = 0; i < steps; ++i) joint = plain_second_order_step(joint, target, omega, h);
    const float clamped = clamp_to_limit_pair(joint.position, limit);
    // Velocity is zeroed so that the next step does not start by pushing further past the limit.
    if (clamped != joint.position) return {clamped, 0.0f};
    return joint;
}

}  // namespace kx::zelko
