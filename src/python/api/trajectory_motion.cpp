// The motion rows of the trajectory family of DeviceContext for the whole hand and one joint,
// each in its synchronous form (the task is started and None returned at once; its outcome
// reaches nobody) and its _wait form (a future of the task's outcome; cancelling it stops the
// waiting, not the motion), made from the synchronous row. They open the family's block; the
// finger and thumb motions follow them (trajectory_digits.cpp).
//
// The call itself checks only the speed of the whole-hand speed moves, and it refuses a NaN
// target position (JointPosition), which no clamp to the joint limits can place. Every other
// check is the task's, reported by the _wait form; the fire-and-forget form logs it.
#include <cstdint>
#include <memory>
#include <vector>

#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_launch.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"

namespace kx::py::motion {

using zelko::Context;
using zelko::kDefaultKd;
using zelko::kDefaultKp;
using zelko::MotionHandle;
using Values = std::vector<float>;

// --- call-time checks -----------------------------------------------------------------------

inline Status check_speed(float speed) {
    // Written as "greater than zero" so that NaN is refused too: every ordered comparison with NaN
    // is false. Zero and negative speeds fail in the same way, while positive infinity passes this
    // test.
    if (speed > 0.0f) return {};
    return Error::runtime("Speed must be positive");
}

// Follows the parameters of move_hand_with_speed after the context: slave id, targets, speed, dt.
// The speed is the first of two floats, so picking the wrong one would test dt and still compile.
inline Status speed_must_be_positive(const std::uint8_t&, const JointPositions&, const float& speed,
                                     const float&) {
    return check_speed(speed);
}

// Same test for the form with gains. The last three floats are dt, kp and kd, and none of them is
// examined here; the signature just has to match move_hand_with_speed_and_gains.
inline Status speed_must_be_positive_with_gains(const std::uint8_t&, const JointPositions&,
                                                const float& speed, const float&, const float&,
                                                const float&) {
    return check_speed(speed);
}

// --- operations in the methods' parameter order -----------------------------------------------

inline MotionHandle move_joint_with_gains(const Context& context, std::uint8_t slave_id,
                                          std::uint16_t joint_id, JointPosition target,
                                          float duration, float dt, float kp, float kd) {
    // The wrapper type JointPosition has done its work once the argument is converted and tested
    // for NaN, so the bare number of degrees is passed on from here.
    return zelko::launch_move_joint(context, slave_id, joint_id, target.degrees, duration, dt, kp,
                                    kd);
}

// Takes the gains from the shared defaults and otherwise runs the same path as the method with
// gains. The joint id is 16 bits wide, while the slave id is 8.
inline MotionHandle move_joint(const Context& context, std::uint8_t slave_id,
                               std::uint16_t joint_id, JointPosition target, float duration,
                               float dt) {
    return move_joint_with_gains(context, slave_id, joint_id, target, duration, dt, kDefaultKp,
                                 kDefaultKd);
}

// Differs from move_joint_with_gains in its fifth argument, a speed in place of a duration. Both
// are floats, so the compiler does not notice if one is passed to the launcher meant for the
// other.
inline MotionHandle move_joint_with_speed_and_gains(const Context& context, std::uint8_t slave_id,
                                                    std::uint16_t joint_id, JointPosition target,
                                                    float speed, float dt, float kp, float kd) {
    return zelko::launch_move_joint_with_speed(context, slave_id, joint_id, target.degrees, speed,
                                               dt, kp, kd);
}

// Adds the default gains. No speed check is attached to the joint rows, so a speed of zero reaches
// the launcher from here, unlike in the whole-hand methods.
inline MotionHandle move_joint_with_speed(const Context& context, std::uint8_t slave_id,
                                          std::uint16_t joint_id, JointPosition target, float speed,
                                          float dt) {
    return move_joint_with_speed_and_gains(context, slave_id, joint_id, target, speed, dt,
                                           kDefaultKp, kDefaultKd);
}

// The target list goes to the launcher as it came, with no fixed-size array as for a finger or the
// thumb. Its length is not tested in the call, so a wrong count has to be reported by the task.
inline MotionHandle move_hand_with_gains(const Context& context, std::uint8_t slave_id,
                                         const JointPositions& targets, float duration, float dt,
                                         float kp, float kd) {
    return zelko::launch_move_hand(context, slave_id, targets.degrees, duration, dt, kp, kd);
}

// Default-gain form of the whole-hand move; the same kDefaultKp and kDefaultKd apply here as for a
// single joint.
inline MotionHandle move_hand(const Context& context, std::uint8_t slave_id,
                              const JointPositions& targets, float duration, float dt) {
    return move_hand_with_gains(context, slave_id, targets, duration, dt, kDefaultKp, kDefaultKd);
}

// The call has checked the speed, so the launcher always starts the task.
inline MotionHandle move_hand_with_speed_and_gains(const Context& context, std::uint8_t slave_id,
                                                   const JointPositions& targets, float speed,
                                                   float dt, float kp, float kd) {
    auto handle =
        zelko::launch_move_hand_with_speed(context, slave_id, targets.degrees, speed, dt, kp, kd);
    // The launcher may answer with an error instead of a handle, so the result is tested before it
    // is opened. An empty handle carries no reason for a refusal, which is why the waiting form
    // does not use this function and has its own below.
    return handle ? std::move(*handle) : MotionHandle{};
}

// Reaches the launcher through the form with gains, so it depends on the same earlier speed check
// and has the same empty-handle fallback.
inline MotionHandle move_hand_with_speed(const Context& context, std::uint8_t slave_id,
                                         const JointPositions& targets, float speed, float dt) {
    return move_hand_with_speed_and_gains(context, slave_id, targets, speed, dt, kDefaultKp,
                                          kDefaultKd);
}

// The `_wait` forms' launch: a speed that is refused ends the task at once with the refusal,
// which the awaitable then raises; nothing is sent.
inline MotionHandle move_hand_with_speed_and_gains_wait(const Context& context,
                                                        std::uint8_t slave_id,
                                                        const JointPositions& targets, float speed,
                                                        float dt, float kp, float kd) {
    auto handle =
        zelko::launch_move_hand_with_speed(context, slave_id, targets.degrees, speed, dt, kp, kd);
    // The error is moved into a task of its own, so the caller gets a real handle in both cases
    // and learns of a refusal by waiting. A speed of 0, for example, yields a future that fails,
    // where the synchronous method raises at the call.
    if (!handle) return zelko::launch_motion(context, std::move(handle).error());
    return std::move(*handle);
}

// Needed next to move_hand_with_speed because the waiting row must go through the launcher that
// keeps the error. Its parameters have to stay the same as those of the synchronous function.
inline MotionHandle move_hand_with_speed_wait(const Context& context, std::uint8_t slave_id,
                                              const JointPositions& targets, float speed,
                                              float dt) {
    return move_hand_with_speed_and_gains_wait(context, slave_id, targets, speed, dt, kDefaultKp,
                                               kDefaultKd);
}

// --- rows -------------------------------------------------------------------------------------

inline constexpr RowSection kMotionRows{blocks::kTrajectory,
                                        blocks::TrajectorySection::HandAndJointMotions};

// The names are matched to parameters by position, so their order must be that of move_joint. No
// check is listed, because a single target has no length and its NaN test belongs to the argument
// type. A duration of 2 s with a dt of 0.01 s spans 200 control periods.
KX_ROW(kMoveJoint, kMotionRows,
       device_method<&move_joint, shape::Launch>(
           "tavi3_move_joint", {"slave_id", "joint_id", "target_pos", "duration", "dt"},
           "Move a single joint using quintic polynomial trajectory.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    joint_id: Joint index (0-based)\n"
           "    target_pos: Target position in degrees\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds (e.g., 0.01 for 100Hz)",
           {.log_target = zelko::kTrajectoryLogTarget}));
// The one waiting row in this group that passes WaitDoc::SummaryOnly; the others leave that choice
// at its default.
KX_ROW(kMoveJointWait, kMotionRows,
       wait_twin<kMoveJoint, "Move a single joint and wait until completed (Blocking).",
                 WaitDoc::SummaryOnly>());
// The target is in degrees but the speed is in rpm, so the units differ within one call: 10 rpm is
// 60 degrees per second.
KX_ROW(kMoveJointWithSpeed, kMotionRows,
       device_method<&move_joint_with_speed, shape::Launch>(
           "tavi3_move_joint_with_speed", {"slave_id", "joint_id", "target_pos", "speed", "dt"},
           "Move a single joint to target position with specified speed.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    joint_id: Joint index (0-based)\n"
           "    target_pos: Target position in degrees\n"
           "    speed: Target speed in rpm\n"
           "    dt: Control period in seconds",
           {.log_target = zelko::kTrajectoryLogTarget}));
KX_ROW(kMoveJointWithSpeedWait, kMotionRows,
       wait_twin<kMoveJointWithSpeed,
                 "Move a single joint to target position with specified speed and wait until "
                 "completed (Blocking).">());
// Exposes the function that move_joint also calls, so passing the default gains by hand gives the
// same motion as tavi3_move_joint. The order duration, dt, kp, kd is four floats in a row and has
// to match the function.
KX_ROW(kMoveJointWithGains, kMotionRows,
       device_method<&move_joint_with_gains, shape::Launch>(
           "tavi3_move_joint_with_gains",
           {"slave_id", "joint_id", "target_pos", "duration", "dt", "kp", "kd"},
           "Move a single joint with custom Kp/Kd gains (Non-blocking).",
           {.log_target = zelko::kTrajectoryLogTarget}));
KX_ROW(kMoveJointWithGainsWait, kMotionRows,
       wait_twin<
           kMoveJointWithGains,
           "Move a single joint with custom Kp/Kd gains and wait until completed (Blocking).">());
// The fourth name is "speed", where the row with gains alone has "duration". A positional call
// moved from one method to the other is still accepted, but the number then means something else.
KX_ROW(kMoveJointWithSpeedAndGains, kMotionRows,
       device_method<&move_joint_with_speed_and_gains, shape::Launch>(
           "tavi3_move_joint_with_speed_and_gains",
           {"slave_id", "joint_id", "target_pos", "speed", "dt", "kp", "kd"},
           "Move a single joint to target position with specified speed and custom Kp/Kd gains "
           "(Non-blocking).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    joint_id: Joint index (0-based)\n"
           "    target_pos: Target position in degrees\n"
           "    speed: Target speed in rpm\n"
           "    dt: Control period in seconds\n"
           "    kp: Position gain\n"
           "    kd: Velocity damping gain",
           {.log_target = zelko::kTrajectoryLogTarget}));
// Uses the ordinary twin with no launcher of its own, since the joint's speed launcher returns a
// handle directly and has no refusal to carry over.
KX_ROW(kMoveJointWithSpeedAndGainsWait, kMotionRows,
       wait_twin<kMoveJointWithSpeedAndGains,
                 "Move a single joint to target position with specified speed and custom Kp/Kd "
                 "gains and wait until completed (Blocking).">());
// No length check is attached, although the text asks for one target per joint: the function sees
// just the list and the context, and the count is left to the task.
KX_ROW(kMoveHand, kMotionRows,
       device_method<&move_hand, shape::Launch>(
           "tavi3_move_hand", {"slave_id", "target_positions", "duration", "dt"},
           "Move all joints using quintic polynomial trajectories.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    target_positions: List of target positions in degrees (length = joint count)\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds",
           {.log_target = zelko::kTrajectoryLogTarget}));
KX_ROW(kMoveHandWait, kMotionRows,
       wait_twin<kMoveHand,
                 "Move all joints using quintic polynomial trajectories and wait for completion "
                 "(Blocking).">());
// The check runs on the converted arguments before the function, which relies on it: with a speed
// of -5 the caller gets "Speed must be positive" and no motion is launched.
KX_ROW(kMoveHandWithSpeed, kMotionRows,
       device_method<&move_hand_with_speed, shape::Launch>(
           "tavi3_move_hand_with_speed", {"slave_id", "target_positions", "speed", "dt"},
           "Move all joints to target positions with uniform speed (Non-blocking).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    target_positions: List of target positions in degrees (length = joint count)\n"
           "    speed: Target speed in rpm\n"
           "    dt: Control period in seconds",
           {.check = &speed_must_be_positive, .log_target = zelko::kTrajectoryLogTarget}));
// Passes a second function, which the other kinds of move do not need. With the synchronous one a
// refused speed would come back as an empty handle, and the reason would be lost to the awaiting
// caller.
KX_ROW(kMoveHandWithSpeedWait, kMotionRows,
       wait_twin<kMoveHandWithSpeed, &move_hand_with_speed_wait,
                 "Move all joints to target positions with uniform speed and wait for completion "
                 "(Blocking).">());
// A single kp and a single kd apply to the whole hand. Of the rows shown, only those for one
// finger or the thumb accept gains per joint.
KX_ROW(kMoveHandWithGains, kMotionRows,
       device_method<&move_hand_with_gains, shape::Launch>(
           "tavi3_move_hand_with_gains",
           {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
           "Move all joints with custom Kp/Kd gains (Non-blocking).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    target_positions: List of target positions in degrees (length = joint count)\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds\n"
           "    kp: Position gain\n"
           "    kd: Velocity damping gain",
           {.log_target = zelko::kTrajectoryLogTarget}));
KX_ROW(kMoveHandWithGainsWait, kMotionRows,
       wait_twin<kMoveHandWithGains,
                 "Move all joints with custom Kp/Kd gains and wait for completion (Blocking).">());
// Uses the six-argument version of the speed check, since the four-argument one does not fit a
// function that also takes kp and kd.
KX_ROW(kMoveHandWithSpeedAndGains, kMotionRows,
       device_method<&move_hand_with_speed_and_gains, shape::Launch>(
           "tavi3_move_hand_with_speed_and_gains",
           {"slave_id", "target_positions", "speed", "dt", "kp", "kd"},
           "Move all joints with speed and custom Kp/Kd gains (Non-blocking).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    target_positions: List of target positions in degrees (length = joint count)\n"
           "    speed: Target speed in rpm\n"
           "    dt: Control period in seconds\n"
           "    kp: Position gain\n"
           "    kd: Velocity damping gain",
           {.check = &speed_must_be_positive_with_gains,
            .log_target = zelko::kTrajectoryLogTarget}));
// Pairs the row with the _wait launcher that takes gains. Naming the plain speed launcher here
// would not fit, as it has no place for kp and kd.
KX_ROW(
    kMoveHandWithSpeedAndGainsWait, kMotionRows,
    wait_twin<
        kMoveHandWithSpeedAndGains, &move_hand_with_speed_and_gains_wait,
        "Move all joints with speed and custom Kp/Kd gains and wait for completion (Blocking).">());
}  // namespace kx::py::motion
