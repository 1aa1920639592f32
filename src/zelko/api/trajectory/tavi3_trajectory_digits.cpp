/*
 * Moves the thumb or one finger along a planned path in the background. The four entry points fill
 * a DigitMotion, and run_digit_motion turns it into a chain of steps: a timing check, a locked
 * start that refuses, clamps, claims the session and reads the joints, then a plan whose callback
 * assembles the PlannedMotion for the shared loop. What the later steps need travels in one
 * immutable shared DigitMotion, because they run after the entry point has returned. Ticks and
 * hold both write through its write_block, which is where thumb and finger take different
 * commands.
 */
#include "zelko/api/trajectory/tavi3_trajectory_digits.hpp"

#include <fmt/format.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_start.hpp"

namespace kx::zelko {

namespace {

// Writes one digit's block of five values per joint (kp, kd, position, velocity, torque).
using BlockWriter =
    std::function<Status(DeviceState&, std::span<const float>, const rt::StopToken&)>;

// What differs between the four digit tasks.
struct DigitMotion {
    // Kept as a bare pointer and read by records written long after the entry point returned, so
    // it must point to a string literal or other static text.
    const char* task;     // the task's name in its records
    std::string subject;  // "F1 " for a finger, empty for the thumb
    // These lists run in parallel: entry i of joints, targets, kp and kd belongs to the same
    // joint. All four need the same length, since the loops index them up to joints.size().
    std::vector<std::uint16_t> joints;
    std::vector<float> targets, kp, kd;
    float duration = 0.0f;
    float dt = 0.0f;
    bool detect = true;
    log::Level start_level = log::Level::Debug;
    log::Level complete_level = log::Level::Debug;
    BlockWriter write_block;
};

// Lays the joints out one after another, so joint i starts at slot 5 * i. For the thumb, joint 18
// is i = 2 and fills slots 10 to 14, with slot 14, the torque, fixed at 0. positions and
// velocities need at least one entry per joint.
std::vector<float> digit_block(const DigitMotion& d, std::span<const float> positions,
                               std::span<const float> velocities) {
    std::vector<float> block;
    block.reserve(d.joints.size() * kMitSetWords);
    for (std::size_t i = 0; i < d.joints.size(); ++i) {
        block.insert(block.end(), {d.kp[i], d.kd[i], positions[i], velocities[i], 0.0f});
    }
    return block;
}

// Common path of the four entry points. Bad timing comes back as an error straight away, before a
// locked step is even built.
MotionStep run_digit_motion(std::uint8_t slave_id, DigitMotion digit) {
    KX_TRY(check_duration_and_time_step(digit.duration, digit.dt));
    // The closures below are stored and run after this call has ended, so none of them may refer
    // to a local. They share this one const copy instead of each carrying its own lists.
    auto shared = std::make_shared<const DigitMotion>(std::move(digit));
    return MotionStep::locked([slave_id, shared](DeviceState& state,
                                                 const rt::StopToken& token) -> MotionStep {
        const DigitMotion& d = *shared;
        const auto active = collision_active_joints(state, slave_id, d.joints);
        if (!active.empty()) return collision_active_error(active);
        std::vector<float> clamped;
        const JointLimitRow* limits = joint_limit_row(state, slave_id);
        for (std::size_t i = 0; i < d.joints.size(); ++i) {
            // The first target that cannot be clamped ends the start. The clamped values feed both
            // the plan and the hold, so the two aim at the same position.
            auto target = clamp_joint_target(limits, slave_id, d.joints[i], d.targets[i]);
            if (!target) return std::move(target).error();
            clamped.push_back(*target);
        }
        // Has to stay below the last check that can refuse: moved further up, a rejected call
        // would already have interrupted the running motion.
        const std::uint64_t session = state.motion.begin_motion();
        MotionStart from = read_motion_start(state, slave_id, d.joints, token);
        // A failed read does not end the task: from still carries positions to start from, so the
        // motion is planned from those and only a warning is left.
        if (from.read_error) {
            KX_WARN(kTrajectoryLogTarget,
                    "{}: {}read motor status failed ({}). Using robust fallback positions.", d.task,
                    d.subject, from.read_error->message);
        }
        return plan_motion_then(
            slave_id, std::move(from), d.duration, clamped, d.joints,
            [slave_id, shared, session, clamped](QuinticPlan plan) {
                KX_LOG(shared->start_level, kTrajectoryLogTarget,
                       "{} (Background): {}starting trajectory. T={}s (eff={}s), dt={}s",
                       shared->task, shared->subject, text::fixed_f32(shared->duration, 2),
                       text::fixed_f32(plan.effective_duration, 2), text::fixed_f32(shared->dt, 3));
                PlannedMotion motion;
                motion.slave_id = slave_id;
                motion.session = session;
                motion.plan = std::move(plan);
                motion.joints = shared->joints;
                motion.kp = shared->kp;
                motion.kd = shared->kd;
                motion.dt = shared->dt;
                motion.detect = shared->detect;
                // Each tick builds a fresh block from the planned sample; gains come from the
                // shared DigitMotion and stay the same for the whole motion.
                motion.tick = [shared](DeviceState& st, std::span<const float> positions,
                                       std::span<const float> velocities,
                                       const rt::StopToken& tick_token) {
                    return shared->write_block(st, digit_block(*shared, positions, velocities),
                                               tick_token);
                };
                // Holds at the clamped targets with zero velocity rather than repeating the last
                // planned sample, so the digit is told to rest there.
                motion.hold = [shared, clamped](DeviceState& st, const rt::StopToken& hold_token) {
                    const std::vector<float> rest(clamped.size(), 0.0f);
                    return shared->write_block(st, digit_block(*shared, clamped, rest), hold_token);
                };
                motion.on_interrupted = [shared](std::uint64_t own, std::uint64_t) {
                    KX_DEBUG(kTrajectoryLogTarget, "{}: {}session {} interrupted. Exiting loop.",
                             shared->task, shared->subject, own);
                };
                motion.on_complete = [shared] {
                    KX_LOG(shared->complete_level, kTrajectoryLogTarget,
                           "{}: {}trajectory complete", shared->task, shared->subject);
                };
                return run_planned_motion(std::move(motion), default_detection_services());
            });
    });
}

// Turns the fixed-size arrays into vectors, so that one DigitMotion type can carry the thumb's
// five joints as well as a finger's four.
template <std::size_t N>
std::vector<float> values(const std::array<float, N>& a) {
    return {a.begin(), a.end()};
}

// Cannot fail, as the thumb's joints are fixed; timing is left to run_digit_motion. Detection and
// both Debug record levels keep their defaults.
DigitMotion thumb_motion(std::uint8_t slave_id, const char* task, const ThumbValues& targets,
                         float duration, float dt, const ThumbValues& kp, const ThumbValues& kd) {
    DigitMotion d;
    d.task = task;
    d.joints = joint_range(kThumbJoints.first, kThumbJointCount);
    d.targets = values(targets);
    d.kp = values(kp);
    d.kd = values(kd);
    d.duration = duration;
    d.dt = dt;
    // first<kThumbMitValues>() requires a block of at least that many floats; digit_block supplies
    // five for each of the thumb's joints.
    d.write_block = [slave_id](DeviceState& state, std::span<const float> block,
                               const rt::StopToken& token) {
        return write_thumb_mit_block(state, slave_id, block.first<kThumbMitValues>(),
                                     CommandOrigin::KitMotion, token);
    };
    return d;
}

// Resolves the finger index to its joints before anything else, so with a bad index and a bad
// duration together the index error is the one reported.
Result<DigitMotion> finger_motion(std::uint8_t slave_id, const char* task,
                                  std::uint16_t finger_index, const FingerValues& targets,
                                  float duration, float dt, const FingerValues& kp,
                                  const FingerValues& kd) {
    auto range = finger_joints(finger_index);
    if (!range) return std::move(range).error();
    DigitMotion d;
    d.task = task;
    d.subject = fmt::format("F{} ", finger_index);
    d.joints = joint_range(range->first, kFingerJointCount);
    d.targets = values(targets);
    d.kp = values(kp);
    d.kd = values(kd);
    d.duration = duration;
    d.dt = dt;
    d.complete_level = log::Level::Info;
    d.write_block = [slave_id, finger_index](DeviceState& state, std::span<const float> block,
                                             const rt::StopToken& token) {
        return write_finger_mit_block(state, slave_id, finger_index,
                                      block.first<kFingerMitValues>(), CommandOrigin::KitMotion,
                                      token);
    };
    return d;
}

// Spreads a single gain over all joints of the digit, so the one-gain forms share the path of the
// per-joint forms: repeated<4>(2.0f) gives {2, 2, 2, 2}.
template <std::size_t N>
std::array<float, N> repeated(float value) {
    std::array<float, N> a;
    a.fill(value);
    return a;
}

}  // namespace

MotionStep spawn_move_thumb(std::uint8_t slave_id, ThumbValues targets, float duration, float dt,
                            float kp, float kd) {
    return run_digit_motion(
        slave_id, thumb_motion(slave_id, "spawn_move_thumb", targets, duration, dt,
                               repeated<kThumbJointCount>(kp), repeated<kThumbJointCount>(kd)));
}

MotionStep spawn_move_thumb_with_joint_gains(std::uint8_t slave_id, ThumbValues targets,
                                             float duration, float dt, ThumbValues kp,
                                             ThumbValues kd) {
    return run_digit_motion(slave_id, thumb_motion(slave_id, "spawn_move_thumb_with_joint_gains",
                                                   targets, duration, dt, kp, kd));
}

MotionStep spawn_move_finger(std::uint8_t slave_id, std::uint16_t finger_index,
                             FingerValues targets, float duration, float dt, float kp, float kd) {
    auto d = finger_motion(slave_id, "spawn_move_finger", finger_index, targets, duration, dt,
                           repeated<kFingerJointCount>(kp), repeated<kFingerJointCount>(kd));
    if (!d) return std::move(d).error();
    return run_digit_motion(slave_id, std::move(*d));
}

MotionStep spawn_move_finger_with_joint_gains(std::uint8_t slave_id, std::uint16_t finger_index,
                                              FingerValues targets, float duration, float dt,
                                              FingerValues kp, FingerValues kd) {
    auto d = finger_motion(slave_id, "spawn_move_finger_with_joint_gains", finger_index, targets,
                           duration, dt, kp, kd);
    if (!d) return std::move(d).error();
    // Switches detection off for the running motion only. The start in run_digit_motion does not
    // look at this flag and still refuses joints that are collision active.
    d->detect = false;
    d->start_level = log::Level::Info;
    return run_digit_motion(slave_id, std::move(*d));
}

}  // namespace kx::zelko
