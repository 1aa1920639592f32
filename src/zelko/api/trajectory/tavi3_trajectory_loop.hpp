// The running part shared by every planning trajectory task: once per time step it evaluates the
// plan at the real elapsed time, and under the context's lock checks that no newer motion has
// taken over, lets collision and stall detection look at the hand, sends the tick's command and
// records the planned positions; when the plan has run its course it sends the final hold.
//
// The lock is held only for a tick's work, never while the plan is evaluated or the loop sleeps.
// Ticks fall on the grid start + k x dt; a tick that overruns its slot is followed at once by the
// next, and grid points that passed meanwhile are skipped.
//
// A task is written as a chain of steps: a part that runs under the context's lock, a part that
// runs without it, or the task's end. The task waits for each lock in the lock's queue without a
// thread (see launch_motion), so a crowd of motions waiting for one device holds none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/collision/tavi3_collision_detection.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_start.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

class MotionStep;
// Runs under the context's lock; the lock is released before the step it returns.
using LockedPart = std::function<MotionStep(DeviceState&, const rt::StopToken&)>;
// Runs without the lock (plans, records, sleeps).
using FreePart = std::function<MotionStep(const rt::StopToken&)>;

// What a motion task does next. The default is its successful end.
class MotionStep {
public:
    MotionStep() = default;
    // The task's end with this outcome.
    MotionStep(Status outcome) : next(std::move(outcome)) {}
    MotionStep(Error error) : next(Status(std::move(error))) {}

    static MotionStep locked(LockedPart part) { return MotionStep(std::move(part)); }
    static MotionStep unlocked(FreePart part) { return MotionStep(std::move(part)); }

    std::variant<Status, LockedPart, FreePart> next;

private:
    explicit MotionStep(LockedPart part) : next(std::move(part)) {}
    explicit MotionStep(FreePart part) : next(std::move(part)) {}
};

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

// The steps that run the motion to its end: completed (hold sent), overtaken by a newer session
// (in the loop, with its record; before the hold, silently), or stopped by protection, all
// successes; or the first error of a command. `services` are the detection step's. The grid
// starts when the first step runs.
MotionStep run_planned_motion(PlannedMotion motion, const DetectionServices& services);

// Plans the motion from `from` under a lock of its own (against the slave's limits as they are
// then), then goes on without the lock with `then(plan)`.
MotionStep plan_motion_then(std::uint8_t slave_id, MotionStart from, float duration,
                            std::vector<float> targets, std::vector<std::uint16_t> joints,
                            std::function<MotionStep(QuinticPlan)> then);

// The services the tasks give the detection step: the bulk status read and the steady clock.
const DetectionServices& default_detection_services();

}  // namespace kx::zelko
