// The running part shared by every planning trajectory task: once per time step it evaluates the
// plan at the real elapsed time, and under the context's lock checks that no newer motion has
// taken over, lets collision and stall detection look at the hand, sends the tick's command and
// records the planned positions; when the plan has run its course it sends the final hold.
//
// The lock is held only for a tick's work, never while the plan is evaluated or the loop sleeps.
// Ticks fall on the grid start + k x dt; a tick that overruns its slot is followed at once by the
// next, and grid points that passed meanwhile are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/collision/tavi3_collision_detection.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The default gains of the methods that take none.
inline constexpr float kDefaultKp = 1.0f;
inline constexpr float kDefaultKd = 0.1f;

// The command of one tick: the planned positions (degrees) and velocities (rpm) of the task's
// joints, in the task's order.
using TickCommand =
    std::function<Status(DeviceState&, std::span<const float> positions,
                         std::span<const float> velocities_rpm, const rt::StopToken&)>;
// The final hold at the targets.
using HoldCommand = std::function<Status(DeviceState&, const rt::StopToken&)>;

struct PlannedMotion {
    std::uint8_t slave_id = 0;
    std::uint64_t session = 0;  // the task's claim on motion_session
    QuinticPlan plan;
    std::vector<std::uint16_t> joints;  // one per segment
    std::vector<float> kp;              // per joint, for the detection step
    std::vector<float> kd;
    float dt = 0.0f;
    // The finger motion with per-joint gains runs without detection.
    bool detect = true;
    TickCommand tick;
    HoldCommand hold;
    // The record of a newer session seen in the loop: (the task's session, the counter's value).
    std::function<void(std::uint64_t, std::uint64_t)> on_interrupted;
    // The record after a successful final hold.
    std::function<void()> on_complete;
};

// Runs the motion to its end: completed (hold sent), overtaken by a newer session (in the loop,
// with its record; before the hold, silently), or stopped by protection, all successes; or the
// first error of a command. `services` are the detection step's.
Status run_planned_motion(DeviceContext& context, const PlannedMotion& motion,
                          const DetectionServices& services, const rt::StopToken& token);

// The services the tasks give the detection step: the bulk status read and the steady clock.
const DetectionServices& default_detection_services();

}  // namespace kx::zelko
