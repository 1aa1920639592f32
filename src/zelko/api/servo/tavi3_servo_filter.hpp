// The pure steps of servo smoothing: which filter a command uses, the clamp of a target to its
// joint's limit pair, and one step of each filter for one joint. Nothing here reads the clock,
// the bus or the context; the servo commands (tavi3_servo.hpp) apply them to a slave's state.
//
// Every filter output is clamped to the joint's limits, so that neither the first-order output
// (seeded from measured positions, which may lie outside) nor the second-order one (which may
// overshoot) commands a joint past them. A NaN target never enters a filter's memory: the joint
// keeps its state and is commanded to the filter's present position.
#pragma once

#include <cstdint>
#include <optional>

#include "zelko/state/servo_state.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

enum class ServoFilter : std::uint8_t {
    None = 0,
    FirstOrderLpf = 1,
    SecondOrderCriticallyDamped = 2
};

// Whether a command drives one joint or a group (a finger, the thumb, the hand): a stored mode
// above 2 smooths the first first order and the second second order.
enum class ServoCommandKind : std::uint8_t { Joint, Group };

// The filter of a command: the stored mode when it is not 0, else first order while alpha is
// below 1.0, else none.
ServoFilter effective_servo_filter(std::uint8_t stored_mode, float lpf_alpha,
                                   ServoCommandKind kind);

// What the Python setters and the drag start store for a mode: 1 and 2 as given, anything else 0.
std::uint8_t stored_servo_filter_mode(std::uint8_t mode);

// The bounds of the device-wide smoothing settings.
inline constexpr float kMinServoLpfAlpha = 0.0001f;
inline constexpr float kMaxServoLpfAlpha = 1.0f;
inline constexpr float kMinServoDampingOmega = 0.0001f;
inline constexpr float kMaxServoDampingOmega = 1000.0f;
// The maximum with the lower bound, then the minimum with the upper bound (infinities land on a
// bound). The callers refuse NaN before they get here.
float clamp_servo_setting(float value, float lower, float upper);

// min(max, max(min, x)), defined for any pair: an unordered pair (min > max) gives max, a NaN
// bound is no bound, and a NaN target stays NaN.
float clamp_to_limit_pair(float target, JointLimit limit);

// The second-order filter's time step for a slave: the seconds since its previous second-order
// command clamped to [0.001, 0.05], 0.005 without one.
inline constexpr float kFirstServoStepS = 0.005f;
inline constexpr float kMinServoStepS = 0.001f;
inline constexpr float kMaxServoStepS = 0.05f;
float servo_time_step(std::optional<Instant> previous, Instant now);

// y' = (1 - alpha) y + alpha x, clamped to the limits. A NaN target returns y unchanged.
float first_order_step(float y, float target, float alpha, JointLimit limit);

// The critically damped second-order step over `dt` seconds: v' = v + (w^2 (x - p) - 2 w v) h,
// p' = p + v' h, repeated over sub-steps h = dt / n with the fewest n that keeps w h <= 0.5
// (so one plain step wherever w dt <= 0.5; the plain step alone grows without bound once w dt
// passes about 0.83). The position is then clamped to the limits; a clamped position stops the
// joint (velocity 0). A NaN target returns the joint unchanged.
inline constexpr float kMaxOmegaTimesStep = 0.5f;
DampedJoint second_order_step(DampedJoint joint, float target, float omega, float dt,
                              JointLimit limit);

// The plain step (one step over `dt`, no clamp): what the sub-stepped one equals while
// w dt <= 0.5.
DampedJoint plain_second_order_step(DampedJoint joint, float target, float omega, float dt);

}  // namespace kx::zelko
