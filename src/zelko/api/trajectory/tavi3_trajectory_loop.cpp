/*
 * Turns a planned motion into a chain of steps that alternates between work without the device
 * lock and work under it. next_tick evaluates the plan unlocked and asks for the lock; tick then
 * checks the session, runs detection, sends the command and returns an unlocked sleep that leads
 * back to next_tick. Once the plan's effective duration has passed, next_tick hands over to
 * final_hold instead. One shared MotionLoop carries the plan, the clock and the value buffers
 * between steps, kept alive by the closures that capture it.
 */
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"

#include <memory>
#include <utility>

#include "utils/saturating_cast.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_pacing.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_start.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kGridBeyondClock = "trajectory time step reaches beyond the clock's range";

// The next grid point after `elapsed`: the truncation of elapsed / dt (saturating, NaN gives
// 0), plus one, wrapping as the 32-bit step counter it is.
std::uint64_t next_grid_step(float elapsed, float dt) {
    const auto done = saturating_cast<std::uint32_t>(elapsed / dt);
    return static_cast<std::uint32_t>(done + 1u);
}

}  // namespace

const DetectionServices& default_detection_services() {
    // Lives until the program ends, so the pointer a running motion keeps to it stays valid.
    static const DetectionServices services;
    return services;
}

namespace {

// The loop's state, shared by its steps.
struct MotionLoop {
    MotionLoop(PlannedMotion m, const DetectionServices& s)
        : motion(std::move(m)),
          services(&s),
          grid(rt::Clock::now(), time_step_us(motion.dt)),
          positions(motion.plan.segments.size()),
          velocities(motion.plan.segments.size()) {}

    // Must stay declared before grid and the buffers: members are initialised in declaration
    // order, and those read motion.dt and motion.plan.
    PlannedMotion motion;
    const DetectionServices* services;
    FixedRateClock grid;
    std::vector<float> positions;
    std::vector<float> velocities;
};

MotionStep next_tick(std::shared_ptr<MotionLoop> loop);

MotionStep final_hold(DeviceState& state, const MotionLoop& loop, const rt::StopToken& token) {
    const PlannedMotion& motion = loop.motion;
    if (!state.motion.is_current(motion.session)) return {};
    KX_TRY(motion.hold(state, token));
    if (motion.on_complete) motion.on_complete();
    return {};
}

MotionStep tick(DeviceState& state, const std::shared_ptr<MotionLoop>& loop, float elapsed,
                const rt::StopToken& token) {
    const PlannedMotion& motion = loop->motion;
    // Checked under the lock and before any command, so an overtaken motion cannot overwrite what
    // the newer one has sent.
    if (!state.motion.is_current(motion.session)) {
        if (motion.on_interrupted)
            motion.on_interrupted(motion.session, state.motion.motion_session);
        return {};
    }
    if (motion.detect) {
        auto stopped = collision_detection_step(state, motion.slave_id, motion.joints, motion.kp,
                                                motion.kd, loop->positions, *loop->services, token);
        if (!stopped) return std::move(stopped).error();
        // A stop by detection ends the task as a success, without this tick's command or the final
        // hold.
        if (*stopped) return {};
    }
    KX_TRY(motion.tick(state, loop->positions, loop->velocities, token));
    record_commanded_positions(state, motion.slave_id, motion.joints, loop->positions);
    // The sleep is a step of its own so that the lock is released first. With dt 0.01 and elapsed
    // 0.025 the next step is 3, due at 30 ms; if the tick lasts until 42 ms, the sleep returns at
    // once, the plan is evaluated at about 0.042 and step 5 follows, so step 4 is skipped.
    return MotionStep::unlocked([loop, elapsed](const rt::StopToken& t) -> MotionStep {
        KX_TRY(loop->grid.sleep_until_step(next_grid_step(elapsed, loop->motion.dt), t,
                                           kGridBeyondClock));
        return next_tick(loop);
    });
}

// Evaluates the plan at the real elapsed time, then waits for the lock for the tick (or, once
// the plan has run its course, for the hold).
MotionStep next_tick(std::shared_ptr<MotionLoop> loop) {
    const PlannedMotion& motion = loop->motion;
    const float elapsed = elapsed_seconds(loop->grid.start(), rt::Clock::now());
    if (elapsed >= motion.plan.effective_duration) {
        return MotionStep::locked([loop](DeviceState& state, const rt::StopToken& token) {
            return final_hold(state, *loop, token);
        });
    }
    for (std::size_t i = 0; i < motion.plan.segments.size(); ++i) {
        loop->positions[i] = motion.plan.segments[i].position(elapsed);
        loop->velocities[i] = motion.plan.segments[i].velocity(elapsed) / kDegreesPerSecondPerRpm;
    }
    // The values belong to the instant before the wait for the lock; a long wait sends them late,
    // not recomputed.
    return MotionStep::locked([loop, elapsed](DeviceState& state, const rt::StopToken& token) {
        return tick(state, loop, elapsed, token);
    });
}

}  // namespace

MotionStep plan_motion_then(std::uint8_t slave_id, MotionStart from, float duration,
                            std::vector<float> targets, std::vector<std::uint16_t> joints,
                            std::function<MotionStep(QuinticPlan)> then) {
    return MotionStep::locked(
        [slave_id, from = std::move(from), duration, targets = std::move(targets),
         joints = std::move(joints),
         then = std::move(then)](DeviceState& state, const rt::StopToken&) -> MotionStep {
            auto plan = plan_motion(state, slave_id, from, duration, targets, joints);
            if (!plan) return std::move(plan).error();
            return MotionStep::unlocked(
                [then, plan = std::move(*plan)](const rt::StopToken&) { return then(plan); });
        });
}

MotionStep run_planned_motion(PlannedMotion motion, const DetectionServices& services) {
    // Held through a shared_ptr because std::function needs a copyable callable. The motion is
    // moved out when the part runs, so it can run only once; services is kept as a bare pointer
    // and must outlive the task.
    return MotionStep::unlocked([motion = std::make_shared<PlannedMotion>(std::move(motion)),
                                 services = &services](const rt::StopToken&) {
        return next_tick(std::make_shared<MotionLoop>(std::move(*motion), *services));
    });
}

}  // namespace kx::zelko
