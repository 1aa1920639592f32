/*
 * Moves a single joint in the background, timed by a duration or by a speed. The duration form
 * does the whole job: it checks, clamps, claims the session, reads the start, plans, and hands the
 * shared loop a PlannedMotion that writes one joint's MIT block. The speed form only turns the
 * speed into a duration from the joint's present position and then continues as the duration form.
 * It claims no session itself, so an error while it works out the time leaves a running motion
 * alone.
 */
#include "zelko/api/trajectory/tavi3_trajectory_joint.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_launch.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_start.hpp"

namespace kx::zelko {

// Timing is checked as soon as the function is called; the rest waits for the lock. The refusal
// and the clamp both precede begin_motion, so neither error interrupts a motion in progress.
MotionStep spawn_move_joint(std::uint8_t slave_id, std::uint16_t joint_id, float target,
                            float duration, float dt, float kp, float kd) {
    KX_TRY(check_duration_and_time_step(duration, dt));
    return MotionStep::locked([=](DeviceState& state, const rt::StopToken& token) -> MotionStep {
        // The start read, the plan and the loop work on lists, so the joint travels as a list of
        // one and its values are found at index 0.
        const std::vector<std::uint16_t> joints{joint_id};
        if (is_joint_collision_active(state, slave_id, joint_id)) {
            return Error::runtime(
                fmt::format("Cannot execute trajectory: joint {} is collision active", joint_id));
        }
        auto checked =
            clamp_joint_target(joint_limit_row(state, slave_id), slave_id, joint_id, target);
        if (!checked) return std::move(checked).error();
        const float clamped = *checked;
        // From here on this motion owns the session, and a failed status read below does not end
        // it: planning goes on from the fallback position named in the warning.
        const std::uint64_t session = state.motion.begin_motion();
        MotionStart from = read_motion_start(state, slave_id, joints, token);
        if (from.read_error) {
            KX_WARN(kTrajectoryLogTarget,
                    "spawn_move_joint: J{} read motor status failed ({}). Using robust fallback "
                    "position {}°",
                    joint_id, from.read_error->message, text::fixed_f32(from.positions[0], 2));
        }
        // Copied out before from is moved into the plan call, because the record in the callback
        // still needs both values.
        const float start_position = from.positions[0];
        const float start_velocity = from.velocities[0];
        return plan_motion_then(
            slave_id, std::move(from), duration, {clamped}, joints, [=](QuinticPlan plan) {
                // T in this record is the plan's effective duration, which may differ from the
                // duration the caller asked for.
                KX_DEBUG(kTrajectoryLogTarget,
                         "spawn_move_joint (Background): J{} {}° → {}°, v0={}°/s, T={}s, dt={}s, "
                         "Kp={}, Kd={}",
                         joint_id, text::fixed_f32(start_position, 2), text::fixed_f32(clamped, 2),
                         text::fixed_f32(start_velocity, 1),
                         text::fixed_f32(plan.effective_duration, 2), text::fixed_f32(dt, 3),
                         text::shortest_f32(kp), text::shortest_f32(kd));
                PlannedMotion motion;
                motion.slave_id = slave_id;
                motion.session = session;
                motion.plan = std::move(plan);
                motion.joints = joints;
                motion.kp = {kp};
                motion.kd = {kd};
                motion.dt = dt;
                // The five values are kp, kd, position, velocity and torque; position and velocity
                // come from the current sample and the torque stays 0.
                motion.tick = [slave_id, joint_id, kp, kd](DeviceState& st,
                                                           std::span<const float> positions,
                                                           std::span<const float> velocities,
                                                           const rt::StopToken& tick_token) {
                    return write_joint_mit_block(st, slave_id, joint_id,
                                                 {kp, kd, positions[0], velocities[0], 0.0f},
                                                 CommandOrigin::KitMotion, tick_token);
                };
                // Uses the clamped target and zero velocity instead of the last sample, so the
                // joint is told to rest where the plan was aimed.
                motion.hold = [slave_id, joint_id, kp, kd, clamped](
                                  DeviceState& st, const rt::StopToken& hold_token) {
                    return write_joint_mit_block(st, slave_id, joint_id,
                                                 {kp, kd, clamped, 0.0f, 0.0f},
                                                 CommandOrigin::KitMotion, hold_token);
                };
                motion.on_interrupted = [joint_id](std::uint64_t own, std::uint64_t current) {
                    KX_DEBUG(kTrajectoryLogTarget,
                             "spawn_move_joint: J{} trajectory session {} interrupted by session "
                             "{}. Exiting loop.",
                             joint_id, own, current);
                };
                motion.on_complete = [joint_id] {
                    KX_DEBUG(kTrajectoryLogTarget, "spawn_move_joint: J{} trajectory complete",
                             joint_id);
                };
                return run_planned_motion(std::move(motion), default_detection_services());
            });
    });
}

MotionStep spawn_move_joint_with_speed(std::uint8_t slave_id, std::uint16_t joint_id, float target,
                                       float speed, float dt, float kp, float kd) {
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a test
    // for speed <= 0 would let it pass.
    if (!(speed > 0.0f)) return Error::runtime("Speed must be positive");
    return MotionStep::locked([=](DeviceState& state, const rt::StopToken& token) -> MotionStep {
        // Clamped first so that the time fits the distance really travelled. From 30 degrees
        // towards 120 with a limit of 90, 60 degrees remain, which at 10 rpm takes 60 / (10 * 6) =
        // 1 s and not 1.5 s.
        auto checked =
            clamp_joint_target(joint_limit_row(state, slave_id), slave_id, joint_id, target);
        if (!checked) return std::move(checked).error();
        const float clamped = *checked;
        // Unlike in the duration form, a failed read ends the task here: the duration depends on
        // the measured position, and no fallback is used for it.
        auto status = read_all_motor_status(state, slave_id, token);
        if (!status) return std::move(status).error();
        // A joint beyond the end of the reported list counts as standing at 0 degrees.
        const float position =
            joint_id < status->positions.size() ? status->positions[joint_id] : 0.0f;
        const float duration = speed_timed_duration(std::fabs(clamped - position), speed);
        // Leaves the lock before going on, as spawn_move_joint returns a step that asks for the
        // lock itself. That step checks dt against the derived duration, looks for an active
        // collision and reads the start afresh, so the path begins where the joint is then, while
        // the duration keeps the earlier reading.
        return MotionStep::unlocked([=](const rt::StopToken&) {
            return spawn_move_joint(slave_id, joint_id, clamped, duration, dt, kp, kd);
        });
    });
}

}  // namespace kx::zelko
