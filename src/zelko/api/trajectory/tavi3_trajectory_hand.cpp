/*
 * Moves all joints of the hand together along one plan, timed either by a given duration or by a
 * speed. Both entry points work in the same stages: start_hand clamps, claims the session and
 * reads the joints under the lock, an unlocked step settles the timing, and the plan's callback
 * lets hand_motion build the PlannedMotion that the shared loop runs. HandStart carries the
 * results of the locked stage to the later ones. The entry points differ in their start checks, in
 * where the duration comes from and in their records.
 */
#include "zelko/api/trajectory/tavi3_trajectory_hand.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_start.hpp"

namespace kx::zelko {

namespace {

// What the start under the first lock leaves to the rest of the task.
struct HandStart {
    // May still have the wrong length when start_hand returns; check_hand_length has to pass
    // before the list is planned or held.
    std::vector<float> targets;  // clamped
    std::uint64_t session = 0;
    MotionStart from;
};

// Under the lock: the clamped targets, a new motion session and where the joints start. A failed
// status read leaves the fallback start and a warning naming the task, which goes on.
Result<HandStart> start_hand(DeviceState& state, std::uint8_t slave_id,
                             const std::vector<float>& targets,
                             const std::vector<std::uint16_t>& joints, std::string_view task,
                             const rt::StopToken& token) {
    // Clamping comes before the claim, so a target list refused here leaves the running motion
    // alone. A failure after begin_motion no longer does.
    auto clamped = clamp_joint_targets(joint_limit_row(state, slave_id), slave_id, targets);
    if (!clamped) return std::move(clamped).error();
    HandStart s;
    s.targets = std::move(*clamped);
    s.session = state.motion.begin_motion();
    // Read under the same lock as the claim. The positions serve as the start of the plan and, for
    // a motion timed by speed, also as the base of its duration.
    s.from = read_motion_start(state, slave_id, joints, token);
    if (s.from.read_error) {
        KX_WARN(kTrajectoryLogTarget,
                "{}: read motor status failed ({}). Using robust fallback positions.", task,
                s.from.read_error->message);
    }
    return s;
}

// Guards the lists that hand_motion puts side by side: gains and zeros are built with kJointCount
// entries, so the targets of the hold must have as many.
Status check_hand_length(const std::vector<float>& targets) {
    if (targets.size() == kJointCount) return {};
    return Error::runtime(
        fmt::format("target_positions must have {} elements, got {}", kJointCount, targets.size()));
}

// The largest distance a joint has to go; a NaN distance is passed over.
float largest_distance(const std::vector<float>& targets, const std::vector<float>& from) {
    float largest = 0.0f;
    // Stops at the shorter list. Targets {10, 50} from {0, 80} give distances 10 and 30, so the
    // result is 30; with an empty list it stays 0.
    for (std::size_t i = 0; i < targets.size() && i < from.size(); ++i) {
        // std::fmaxf returns the other operand when one is NaN, which keeps the largest distance
        // found so far. A plain comparison could let the NaN through, depending on the operand
        // order.
        largest = std::fmaxf(largest, std::fabs(targets[i] - from[i]));
    }
    return largest;
}

// The ticks and the hold of a whole-hand motion: the hand block without retry per tick, the
// retrying whole-hand command (collision guard included) for the hold.
PlannedMotion hand_motion(std::uint8_t slave_id, HandStart s, QuinticPlan plan,
                          std::vector<std::uint16_t> joints, float dt, float kp, float kd) {
    PlannedMotion motion;
    motion.slave_id = slave_id;
    motion.session = s.session;
    motion.plan = std::move(plan);
    motion.joints = std::move(joints);
    // One gain pair serves the whole hand, repeated for each joint because the command takes a
    // list per value.
    motion.kp.assign(kJointCount, kp);
    motion.kd.assign(kJointCount, kd);
    motion.dt = dt;
    // The closure owns copies of the gains and zeros, since motion is moved on after this function
    // returns. The lists passed to the command are views that need their vectors alive during the
    // call.
    motion.tick = [slave_id, kp_list = motion.kp, kd_list = motion.kd,
                   zeros = std::vector<float>(kJointCount, 0.0f)](
                      DeviceState& state, std::span<const float> positions,
                      std::span<const float> velocities, const rt::StopToken& token) {
        return hand_mit_command_without_retry(
            state, slave_id, {kp_list, kd_list, positions, velocities, zeros}, token);
    };
    // Takes the targets out of s, which is this function's own copy, so the caller's HandStart is
    // untouched. Both the velocity and the last list are zero here: the hand is to rest at the
    // clamped targets.
    motion.hold = [slave_id, kp_list = motion.kp, kd_list = motion.kd,
                   targets = std::move(s.targets), zeros = std::vector<float>(kJointCount, 0.0f)](
                      DeviceState& state, const rt::StopToken& token) {
        return hand_mit_command(state, slave_id, {kp_list, kd_list, targets, zeros, zeros}, token);
    };
    return motion;
}

}  // namespace

MotionStep spawn_move_hand(std::uint8_t slave_id, std::vector<float> targets, float duration,
                           float dt, float kp, float kd) {
    // The step runs after this function has returned, so it takes the target list with it by
    // value.
    return MotionStep::locked([=, targets = std::move(targets)](
                                  DeviceState& state, const rt::StopToken& token) -> MotionStep {
        const auto joints = joint_range(0, kJointCount);
        const auto active = collision_active_joints(state, slave_id, joints);
        // Refused before start_hand claims a session, so this error does not disturb a motion that
        // is already running.
        if (!active.empty()) return collision_active_error(active);
        auto started = start_hand(state, slave_id, targets, joints, "spawn_move_hand", token);
        if (!started) return std::move(started).error();
        // The remaining checks need only the captured values, so they run with the lock released.
        // By now the session is claimed, and an error from here on does not give it back.
        return MotionStep::unlocked([=,
                                     s = std::move(*started)](const rt::StopToken&) -> MotionStep {
            KX_TRY(check_hand_length(s.targets));
            KX_TRY(check_duration_and_time_step(duration, dt));
            return plan_motion_then(
                slave_id, s.from, duration, s.targets, joints, [=](QuinticPlan plan) {
                    KX_DEBUG(kTrajectoryLogTarget,
                             "spawn_move_hand (Background): {} joints, T={}s (eff={}s), dt={}s, "
                             "Kp={}, Kd={}",
                             kJointCount, text::fixed_f32(duration, 2),
                             text::fixed_f32(plan.effective_duration, 2), text::fixed_f32(dt, 3),
                             text::shortest_f32(kp), text::shortest_f32(kd));
                    // s is passed by copy, because the captured HandStart is const inside this
                    // callback.
                    PlannedMotion motion =
                        hand_motion(slave_id, s, std::move(plan), joints, dt, kp, kd);
                    motion.on_interrupted = [](std::uint64_t session, std::uint64_t current) {
                        KX_DEBUG(kTrajectoryLogTarget,
                                 "spawn_move_hand: session {} interrupted by session {}. Exiting "
                                 "loop.",
                                 session, current);
                    };
                    motion.on_complete = [] {
                        KX_DEBUG(kTrajectoryLogTarget, "spawn_move_hand: trajectory complete");
                    };
                    return run_planned_motion(std::move(motion), default_detection_services());
                });
        });
    });
}

// Works like spawn_move_hand, but the duration can only be worked out after the start positions
// are read, so the timing check moves behind the locked start.
MotionStep spawn_move_hand_with_speed(std::uint8_t slave_id, std::vector<float> targets,
                                      float speed, float dt, float kp, float kd) {
    return MotionStep::locked([=, targets = std::move(targets)](
                                  DeviceState& state, const rt::StopToken& token) -> MotionStep {
        const auto joints = joint_range(0, kJointCount);
        auto started =
            start_hand(state, slave_id, targets, joints, "spawn_move_hand_with_speed", token);
        if (!started) return std::move(started).error();
        // Must come before the distance is taken: largest_distance ignores surplus entries, so a
        // list of the wrong length would still yield a plausible duration.
        KX_TRY(check_hand_length(started->targets));
        return MotionStep::unlocked(
            [=, s = std::move(*started)](const rt::StopToken&) -> MotionStep {
                // The joint with the longest way sets the time for all. With 90 degrees to go at
                // 10 rpm this is 90 / (10 * 6) = 1.5 s; with 1 degree it would be about 0.017 s,
                // so the lower bound of 0.05 s applies.
                const float duration =
                    speed_timed_duration(largest_distance(s.targets, s.from.positions), speed);
                // Only dt is checked here, since the duration is derived. A dt of 0.1 s passes
                // against 1.5 s but is refused when a short move comes out at 0.05 s.
                KX_TRY(check_time_step(dt, duration));
                return plan_motion_then(
                    slave_id, s.from, duration, s.targets, joints, [=](QuinticPlan plan) {
                        KX_DEBUG(kTrajectoryLogTarget,
                                 "spawn_move_hand_with_speed (Background): {} joints, T={}s "
                                 "(eff={}s), speed={} rpm, dt={}s, Kp={}, Kd={}",
                                 kJointCount, text::fixed_f32(duration, 2),
                                 text::fixed_f32(plan.effective_duration, 2),
                                 text::shortest_f32(speed), text::fixed_f32(dt, 3),
                                 text::shortest_f32(kp), text::shortest_f32(kd));
                        PlannedMotion motion =
                            hand_motion(slave_id, s, std::move(plan), joints, dt, kp, kd);
                        motion.on_interrupted = [](std::uint64_t session, std::uint64_t) {
                            KX_DEBUG(kTrajectoryLogTarget,
                                     "spawn_move_hand_with_speed: session {} interrupted. Exiting "
                                     "loop.",
                                     session);
                        };
                        motion.on_complete = [] {
                            KX_DEBUG(kTrajectoryLogTarget,
                                     "spawn_move_hand_with_speed: trajectory complete");
                        };
                        return run_planned_motion(std::move(motion), default_detection_services());
                    });
            });
    });
}

}  // namespace kx::zelko
