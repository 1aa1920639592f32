// The motion rows of the trajectory family of DeviceContext: the whole hand and one joint, then
// one finger and the thumb, each in its synchronous form (the task is started and None returned
// at once; its outcome reaches nobody) and its _wait form (a future of the task's outcome;
// cancelling it stops the waiting, not the motion). The rows are registered, in this order, by
// the one list of trajectory.cpp.
//
// The call itself checks only what the rows name: the speed of the whole-hand speed moves and
// the lengths of the digit lists, and it refuses a NaN target position (JointPosition), which no
// clamp to the joint limits can place. Every other check is the task's, reported by the _wait
// form; the fire-and-forget form logs it.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "python/binding/method_row.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_launch.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"

namespace kx::py::motion {

using zelko::Context;
using zelko::FingerValues;
using zelko::kDefaultKd;
using zelko::kDefaultKp;
using zelko::MotionHandle;
using zelko::ThumbValues;
using Values = std::vector<float>;

// --- call-time checks -----------------------------------------------------------------------

inline Status check_speed(float speed) {
    // Written as a test for what is accepted, so that NaN is refused along with zero and negative
    // speeds: every ordered comparison with NaN is false. Positive infinity passes this test.
    if (speed > 0.0f) return {};
    return Error::runtime("Speed must be positive");
}

// The parameters mirror the row's arguments slave_id, target_positions, speed and dt. Of the two
// floats the first is the speed, and the second, dt, is left to the task.
inline Status speed_must_be_positive(const std::uint8_t&, const JointPositions&, const float& speed,
                                     const float&) {
    return check_speed(speed);
}

// Takes the two gains as further unnamed floats, because a check must accept every argument of its
// row. The gains themselves are not examined here.
inline Status speed_must_be_positive_with_gains(const std::uint8_t&, const JointPositions&,
                                                const float& speed, const float&, const float&,
                                                const float&) {
    return check_speed(speed);
}

// Compares for equality, so nothing is padded or cut. The name goes into the message to tell the
// caller which list is wrong: five targets for a finger give "target_positions must have exactly 4
// elements".
inline Status check_length(const Values& values, std::size_t count, const char* name) {
    if (values.size() == count) return {};
    return Error::runtime(fmt::format("{} must have exactly {} elements", name, count));
}

// The two leading integers are slave_id and finger_id. Neither is tested, so a finger_id outside 1
// to 4 gets past this check and is left to the task.
inline Status finger_targets(const std::uint8_t&, const std::uint8_t&,
                             const JointPositions& targets, const float&, const float&) {
    return check_length(targets.degrees, zelko::kFingerJointCount, "target_positions");
}

// Here kp and kd are single numbers for the whole finger, so the targets are the one argument with
// a length to check.
inline Status finger_targets_with_gains(const std::uint8_t&, const std::uint8_t&,
                                        const JointPositions& targets, const float&, const float&,
                                        const float&, const float&) {
    return check_length(targets.degrees, zelko::kFingerJointCount, "target_positions");
}

// Here kp and kd are lists with one gain for each joint, and all three lists must have the
// finger's joint count.
inline Status finger_lists(const std::uint8_t&, const std::uint8_t&, const JointPositions& targets,
                           const float&, const float&, const Values& kp, const Values& kd) {
    // The first wrong list ends the check, in the order of the arguments. With 4 targets, 3 values
    // in kp and 2 in kd, the error names kp, and kd is reported only after kp has been put right.
    KX_TRY(check_length(targets.degrees, zelko::kFingerJointCount, "target_positions"));
    KX_TRY(check_length(kp, zelko::kFingerJointCount, "kp"));
    return check_length(kd, zelko::kFingerJointCount, "kd");
}

// Has one leading integer where the finger check has two, since the thumb needs no finger_id.
inline Status thumb_targets(const std::uint8_t&, const JointPositions& targets, const float&,
                            const float&) {
    return check_length(targets.degrees, zelko::kThumbJointCount, "target_positions");
}

// The four unnamed floats are duration, dt, kp and kd. The scalar gains have no length, so this
// comes down to the same test as thumb_targets.
inline Status thumb_targets_with_gains(const std::uint8_t&, const JointPositions& targets,
                                       const float&, const float&, const float&, const float&) {
    return check_length(targets.degrees, zelko::kThumbJointCount, "target_positions");
}

// The thumb's counterpart of finger_lists: targets, then kp, then kd, each of the thumb's joint
// count. A set of lists made for a finger fails at the targets, with 4 values where 5 are needed.
inline Status thumb_lists(const std::uint8_t&, const JointPositions& targets, const float&,
                          const float&, const Values& kp, const Values& kd) {
    KX_TRY(check_length(targets.degrees, zelko::kThumbJointCount, "target_positions"));
    KX_TRY(check_length(kp, zelko::kThumbJointCount, "kp"));
    return check_length(kd, zelko::kThumbJointCount, "kd");
}

// The checked list as the task's fixed group (the call-time check has fixed its length).
template <std::size_t N>
std::array<float, N> group(const Values& values) {
    // Starts from zeros and copies no more than the list holds, so a wrong length can't read or
    // write out of bounds. It would still change the meaning: three values for a four-joint finger
    // leave a last target of 0 degrees, which is a real position. A row that uses group()
    // therefore needs its length check.
    std::array<float, N> out{};
    std::copy_n(values.begin(), std::min(N, values.size()), out.begin());
    return out;
}

// --- operations in the methods' parameter order -----------------------------------------------

inline MotionHandle move_joint_with_gains(const Context& context, std::uint8_t slave_id,
                                          std::uint16_t joint_id, JointPosition target,
                                          float duration, float dt, float kp, float kd) {
    // From target.degrees on, the launcher is given nothing but floats. The compiler accepts them
    // in any order, so a swap of duration and dt, or of kp and kd, would go unnoticed.
    return zelko::launch_move_joint(context, slave_id, joint_id, target.degrees, duration, dt, kp,
                                    kd);
}

// The short form exists because the binding takes its parameters from the function's signature:
// the row without gains needs a function without them. The default gains are filled in here and
// the rest is handed on unchanged.
inline MotionHandle move_joint(const Context& context, std::uint8_t slave_id,
                               std::uint16_t joint_id, JointPosition target, float duration,
                               float dt) {
    return move_joint_with_gains(context, slave_id, joint_id, target, duration, dt, kDefaultKp,
                                 kDefaultKd);
}

// Has the same parameter types as move_joint_with_gains, but the float after the target is a speed
// and not a duration. Binding the wrong one of the two to a row would compile and misread the
// caller's number.
inline MotionHandle move_joint_with_speed_and_gains(const Context& context, std::uint8_t slave_id,
                                                    std::uint16_t joint_id, JointPosition target,
                                                    float speed, float dt, float kp, float kd) {
    // The speed goes on unchecked, as the single-joint rows name no check. Zero or a negative
    // value is left for the launched task to deal with.
    return zelko::launch_move_joint_with_speed(context, slave_id, joint_id, target.degrees, speed,
                                               dt, kp, kd);
}

// Adds the default gains to the speed form, so both single-joint speed methods go through one
// launcher call.
inline MotionHandle move_joint_with_speed(const Context& context, std::uint8_t slave_id,
                                          std::uint16_t joint_id, JointPosition target, float speed,
                                          float dt) {
    return move_joint_with_speed_and_gains(context, slave_id, joint_id, target, speed, dt,
                                           kDefaultKp, kDefaultKd);
}

// Passes the list on at whatever length the caller gave it. Unlike the finger and thumb operations
// it doesn't use group(), so a wrong number of targets stays visible to the task and is not hidden
// by zeros.
inline MotionHandle move_hand_with_gains(const Context& context, std::uint8_t slave_id,
                                         const JointPositions& targets, float duration, float dt,
                                         float kp, float kd) {
    return zelko::launch_move_hand(context, slave_id, targets.degrees, duration, dt, kp, kd);
}

// Uses the same default gains as the single-joint and digit forms, one kp and one kd for all
// joints.
inline MotionHandle move_hand(const Context& context, std::uint8_t slave_id,
                              const JointPositions& targets, float duration, float dt) {
    return move_hand_with_gains(context, slave_id, targets, duration, dt, kDefaultKp, kDefaultKd);
}

// The call has checked the speed, so the launcher always starts the task.
inline MotionHandle move_hand_with_speed_and_gains(const Context& context, std::uint8_t slave_id,
                                                   const JointPositions& targets, float speed,
                                                   float dt, float kp, float kd) {
    // This launcher returns a handle that may be absent, unlike the duration-based one, so the
    // result has to be tested before it is dereferenced.
    auto handle =
        zelko::launch_move_hand_with_speed(context, slave_id, targets.degrees, speed, dt, kp, kd);
    // The handle is moved out of its wrapper. The default-constructed one gives the function a
    // value to return when there is no handle; the row's speed check keeps that branch out of the
    // normal path.
    return handle ? std::move(*handle) : MotionHandle{};
}

// Serves the fire-and-forget row alone. The _wait row has an operation of its own below, because
// there the speed is refused at another moment.
inline MotionHandle move_hand_with_speed(const Context& context, std::uint8_t slave_id,
                                         const JointPositions& targets, float speed, float dt) {
    return move_hand_with_speed_and_gains(context, slave_id, targets, speed, dt, kDefaultKp,
                                          kDefaultKd);
}

// The speed is refused when awaited, before any task exists.
inline Status move_hand_with_speed_and_gains_wait(const Context& context, std::uint8_t slave_id,
                                                  const JointPositions& targets, float speed,
                                                  float dt, float kp, float kd,
                                                  const rt::StopToken& token) {
    // Gives back the outcome itself and not a handle, so the waiting happens inside this call. The
    // token is what lets that wait be ended from outside, which is why it has to be passed on.
    return zelko::move_hand_with_speed_and_wait(context, slave_id, targets.degrees, speed, dt, kp,
                                                kd, token);
}

// Supplies the default gains and hands the token on. Without the token the short form could not be
// stopped while it waits.
inline Status move_hand_with_speed_wait(const Context& context, std::uint8_t slave_id,
                                        const JointPositions& targets, float speed, float dt,
                                        const rt::StopToken& token) {
    return move_hand_with_speed_and_gains_wait(context, slave_id, targets, speed, dt, kDefaultKp,
                                               kDefaultKd, token);
}

inline MotionHandle move_finger_with_gains(const Context& context, std::uint8_t slave_id,
                                           std::uint8_t finger_id, const JointPositions& targets,
                                           float duration, float dt, float kp, float kd) {
    // group() turns the list into an array of the finger's joint count, the type the launcher
    // takes. The list has the right length by then, because both rows that bind this function name
    // finger_targets_with_gains.
    return zelko::launch_move_finger(context, slave_id, finger_id,
                                     group<zelko::kFingerJointCount>(targets.degrees), duration, dt,
                                     kp, kd);
}

// Its rows use finger_targets, the check without gain parameters, although the call continues into
// the form with gains. A check has to match the signature that the row binds, not the function
// reached in the end.
inline MotionHandle move_finger(const Context& context, std::uint8_t slave_id,
                                std::uint8_t finger_id, const JointPositions& targets,
                                float duration, float dt) {
    return move_finger_with_gains(context, slave_id, finger_id, targets, duration, dt, kDefaultKp,
                                  kDefaultKd);
}

// Takes the gains as lists, so that each joint of the finger can have its own stiffness and
// damping, and uses a launcher of its own for them.
inline MotionHandle move_finger_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                 std::uint8_t finger_id,
                                                 const JointPositions& targets, float duration,
                                                 float dt, const Values& kp, const Values& kd) {
    constexpr std::size_t n = zelko::kFingerJointCount;
    // All three lists are cut to the same n. They pair up by position: the second value of kp and
    // the second of kd belong to the joint of the second target.
    return zelko::launch_move_finger_with_joint_gains(context, slave_id, finger_id,
                                                      group<n>(targets.degrees), duration, dt,
                                                      group<n>(kp), group<n>(kd));
}

// Differs from the finger form in having no finger_id and in the larger joint count. One kp and
// one kd serve all five joints.
inline MotionHandle move_thumb_with_gains(const Context& context, std::uint8_t slave_id,
                                          const JointPositions& targets, float duration, float dt,
                                          float kp, float kd) {
    return zelko::launch_move_thumb(
        context, slave_id, group<zelko::kThumbJointCount>(targets.degrees), duration, dt, kp, kd);
}

// Fills in the default gains for the thumb. Its rows check the list with thumb_targets before this
// function copies it into a group.
inline MotionHandle move_thumb(const Context& context, std::uint8_t slave_id,
                               const JointPositions& targets, float duration, float dt) {
    return move_thumb_with_gains(context, slave_id, targets, duration, dt, kDefaultKp, kDefaultKd);
}

inline MotionHandle move_thumb_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                const JointPositions& targets, float duration,
                                                float dt, const Values& kp, const Values& kd) {
    // Naming the count once keeps the targets and both gain lists at the same length, which is the
    // length thumb_lists has checked.
    constexpr std::size_t n = zelko::kThumbJointCount;
    return zelko::launch_move_thumb_with_joint_gains(context, slave_id, group<n>(targets.degrees),
                                                     duration, dt, group<n>(kp), group<n>(kd));
}

// --- rows -------------------------------------------------------------------------------------

// Where the fire-and-forget forms log how their task failed: the trajectory tasks' own target.
inline constexpr const char* kMotionLogTarget = zelko::kTrajectoryLogTarget;

// The argument names stand in the order of the operation's parameters after the context. As an
// example of the units, a duration of 2 s with a dt of 0.01 s spans 2 / 0.01 = 200 control
// periods.
inline constexpr auto kMoveJoint = device_method<&move_joint, shape::Launch>(
    "tavi3_move_joint", {"slave_id", "joint_id", "target_pos", "duration", "dt"},
    "Move a single joint using quintic polynomial trajectory.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    joint_id: Joint index (0-based)\n"
    "    target_pos: Target position in degrees\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds (e.g., 0.01 for 100Hz)",
    {.log_target = kMotionLogTarget});
// Binds the same operation as the row above, and the shape alone makes it wait. It sets no log
// target, because the outcome goes to the future and the caller sees a failure there.
inline constexpr auto kMoveJointWait = device_method<&move_joint, shape::LaunchAndWait>(
    "tavi3_move_joint_wait", {"slave_id", "joint_id", "target_pos", "duration", "dt"},
    "Move a single joint and wait until completed (Blocking).");
// Names no check, so a speed of zero is not refused at the call as it is in the whole-hand speed
// row. The caller of this form gets None, and the failure of the task can be found only in the
// log.
inline constexpr auto kMoveJointWithSpeed = device_method<&move_joint_with_speed, shape::Launch>(
    "tavi3_move_joint_with_speed", {"slave_id", "joint_id", "target_pos", "speed", "dt"},
    "Move a single joint to target position with specified speed.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    joint_id: Joint index (0-based)\n"
    "    target_pos: Target position in degrees\n"
    "    speed: Target speed in rpm\n"
    "    dt: Control period in seconds",
    {.log_target = kMotionLogTarget});
// Reports through its future what the form above can only log, including whatever the task finds
// wrong with the speed.
inline constexpr auto kMoveJointWithSpeedWait =
    device_method<&move_joint_with_speed, shape::LaunchAndWait>(
        "tavi3_move_joint_with_speed_wait", {"slave_id", "joint_id", "target_pos", "speed", "dt"},
        "Move a single joint to target position with specified speed and wait until completed "
        "(Blocking).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    joint_id: Joint index (0-based)\n"
        "    target_pos: Target position in degrees\n"
        "    speed: Target speed in rpm\n"
        "    dt: Control period in seconds");
// Both gains are named arguments of the row, and kDefaultKp and kDefaultKd play no part in it. A
// caller who wants the defaults uses tavi3_move_joint.
inline constexpr auto kMoveJointWithGains = device_method<&move_joint_with_gains, shape::Launch>(
    "tavi3_move_joint_with_gains",
    {"slave_id", "joint_id", "target_pos", "duration", "dt", "kp", "kd"},
    "Move a single joint with custom Kp/Kd gains (Non-blocking).",
    {.log_target = kMotionLogTarget});
// The seven names must stay the same as in the non-waiting row, since both bind one operation with
// one parameter order.
inline constexpr auto kMoveJointWithGainsWait =
    device_method<&move_joint_with_gains, shape::LaunchAndWait>(
        "tavi3_move_joint_with_gains_wait",
        {"slave_id", "joint_id", "target_pos", "duration", "dt", "kp", "kd"},
        "Move a single joint with custom Kp/Kd gains and wait until completed (Blocking).");
// The fourth argument is the speed, where tavi3_move_joint_with_gains has the duration. The two
// signatures are otherwise alike, so positional callers must not mix them up.
inline constexpr auto kMoveJointWithSpeedAndGains =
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
        {.log_target = kMotionLogTarget});
// Shares its operation with the row above. Cancelling the future ends the wait, and the joint goes
// on to its target.
inline constexpr auto kMoveJointWithSpeedAndGainsWait =
    device_method<&move_joint_with_speed_and_gains, shape::LaunchAndWait>(
        "tavi3_move_joint_with_speed_and_gains_wait",
        {"slave_id", "joint_id", "target_pos", "speed", "dt", "kp", "kd"},
        "Move a single joint to target position with specified speed and custom Kp/Kd gains and "
        "wait until completed (Blocking).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    joint_id: Joint index (0-based)\n"
        "    target_pos: Target position in degrees\n"
        "    speed: Target speed in rpm\n"
        "    dt: Control period in seconds\n"
        "    kp: Position gain\n"
        "    kd: Velocity damping gain");
// Has no length check, so a list of the wrong size is accepted at the call and None is returned.
// The complaint then comes from the task and ends up in the log.
inline constexpr auto kMoveHand = device_method<&move_hand, shape::Launch>(
    "tavi3_move_hand", {"slave_id", "target_positions", "duration", "dt"},
    "Move all joints using quintic polynomial trajectories.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of target positions in degrees (length = joint count)\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds",
    {.log_target = kMotionLogTarget});
// With the same operation and again no check, a wrong number of targets appears here as the
// failure of the future, not as an exception at the call.
inline constexpr auto kMoveHandWait = device_method<&move_hand, shape::LaunchAndWait>(
    "tavi3_move_hand_wait", {"slave_id", "target_positions", "duration", "dt"},
    "Move all joints using quintic polynomial trajectories and wait for completion (Blocking).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of target positions in degrees (length = joint count)\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds");
// The check runs at the call, so a speed of 0 raises at once with "Speed must be positive" and no
// task is started. It also backs the operation, which relies on a valid speed to get a handle.
inline constexpr auto kMoveHandWithSpeed = device_method<&move_hand_with_speed, shape::Launch>(
    "tavi3_move_hand_with_speed", {"slave_id", "target_positions", "speed", "dt"},
    "Move all joints to target positions with uniform speed (Non-blocking).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of target positions in degrees (length = joint count)\n"
    "    speed: Target speed in rpm\n"
    "    dt: Control period in seconds",
    {.check = &speed_must_be_positive, .log_target = kMotionLogTarget});
// The odd one among the _wait rows: it binds a function that returns a Status and uses the
// Awaitable shape. It names no check, so a bad speed makes the awaitable fail and does not raise
// at the call.
inline constexpr auto kMoveHandWithSpeedWait = device_method<&move_hand_with_speed_wait,
                                                             shape::Awaitable>(
    "tavi3_move_hand_with_speed_wait", {"slave_id", "target_positions", "speed", "dt"},
    "Move all joints to target positions with uniform speed and wait for completion (Blocking).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of target positions in degrees (length = joint count)\n"
    "    speed: Target speed in rpm\n"
    "    dt: Control period in seconds");
// Moves by duration, so there is no speed to check and the row sets only its log target.
inline constexpr auto kMoveHandWithGains = device_method<&move_hand_with_gains, shape::Launch>(
    "tavi3_move_hand_with_gains", {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
    "Move all joints with custom Kp/Kd gains (Non-blocking).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of target positions in degrees (length = joint count)\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds\n"
    "    kp: Position gain\n"
    "    kd: Velocity damping gain",
    {.log_target = kMotionLogTarget});
// Can use LaunchAndWait, as the duration-based operation returns a plain handle and has no speed
// to refuse before a task exists.
inline constexpr auto kMoveHandWithGainsWait =
    device_method<&move_hand_with_gains, shape::LaunchAndWait>(
        "tavi3_move_hand_with_gains_wait",
        {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
        "Move all joints with custom Kp/Kd gains and wait for completion (Blocking).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    target_positions: List of target positions in degrees (length = joint count)\n"
        "    duration: Total motion time in seconds\n"
        "    dt: Control period in seconds\n"
        "    kp: Position gain\n"
        "    kd: Velocity damping gain");
// Needs the check variant with gains, because the check has to accept all six arguments. The
// shorter speed_must_be_positive would not match this row.
inline constexpr auto kMoveHandWithSpeedAndGains =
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
        {.check = &speed_must_be_positive_with_gains, .log_target = kMotionLogTarget});
// Follows tavi3_move_hand_with_speed_wait: Awaitable shape, no check, and the speed refused in the
// awaitable. The two waiting speed rows should stay alike, so that callers meet the same error at
// the same moment.
inline constexpr auto kMoveHandWithSpeedAndGainsWait =
    device_method<&move_hand_with_speed_and_gains_wait, shape::Awaitable>(
        "tavi3_move_hand_with_speed_and_gains_wait",
        {"slave_id", "target_positions", "speed", "dt", "kp", "kd"},
        "Move all joints with speed and custom Kp/Kd gains and wait for completion (Blocking).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    target_positions: List of target positions in degrees (length = joint count)\n"
        "    speed: Target speed in rpm\n"
        "    dt: Control period in seconds\n"
        "    kp: Position gain\n"
        "    kd: Velocity damping gain");
// The length check matters more here than for the whole hand. The operation copies the list into a
// fixed group, after which the task could no longer tell that a value had been missing.
inline constexpr auto kMoveFinger = device_method<&move_finger, shape::Launch>(
    "tavi3_move_finger", {"slave_id", "finger_id", "target_positions", "duration", "dt"},
    "Move a specific finger using quintic polynomial trajectory.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
    "    target_positions: List of 4 target positions in degrees\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds",
    {.check = &finger_targets, .log_target = kMotionLogTarget});
// Keeps the length check although it waits. A wrong length is therefore raised at the call in both
// forms, and only later failures differ between the future and the log.
inline constexpr auto kMoveFingerWait = device_method<&move_finger, shape::LaunchAndWait>(
    "tavi3_move_finger_wait", {"slave_id", "finger_id", "target_positions", "duration", "dt"},
    "Move a specific finger using quintic polynomial trajectory and wait for completion "
    "(Blocking).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
    "    target_positions: List of 4 target positions in degrees\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds",
    {.check = &finger_targets});
// Takes one kp and one kd for the finger. Lists of gains belong to the joint_gains rows below.
inline constexpr auto kMoveFingerWithGains = device_method<&move_finger_with_gains, shape::Launch>(
    "tavi3_move_finger_with_gains",
    {"slave_id", "finger_id", "target_positions", "duration", "dt", "kp", "kd"},
    "Move a specific finger with custom Kp/Kd gains and quintic trajectory control "
    "(Non-blocking).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
    "    target_positions: List of 4 target positions in degrees\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds\n"
    "    kp: Position gain\n"
    "    kd: Velocity damping gain",
    {.check = &finger_targets_with_gains, .log_target = kMotionLogTarget});
// Names the same check as its non-waiting partner and leaves out the log target, as the other
// LaunchAndWait rows do.
inline constexpr auto kMoveFingerWithGainsWait =
    device_method<&move_finger_with_gains, shape::LaunchAndWait>(
        "tavi3_move_finger_with_gains_wait",
        {"slave_id", "finger_id", "target_positions", "duration", "dt", "kp", "kd"},
        "Move a specific finger with custom Kp/Kd gains and wait for completion (Blocking).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
        "    target_positions: List of 4 target positions in degrees\n"
        "    duration: Total motion time in seconds\n"
        "    dt: Control period in seconds\n"
        "    kp: Position gain\n"
        "    kd: Velocity damping gain",
        {.check = &finger_targets_with_gains});
// Uses finger_lists, which covers kp and kd as well as the targets. With finger_targets_with_gains
// a short gain list could not be caught, and group() would fill it up with gains of zero.
inline constexpr auto kMoveFingerWithJointGains =
    device_method<&move_finger_with_joint_gains, shape::Launch>(
        "tavi3_move_finger_with_joint_gains",
        {"slave_id", "finger_id", "target_positions", "duration", "dt", "kp", "kd"},
        "Move a specific finger with joint-specific Kp/Kd gains (4 joints) (Non-blocking).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
        "    target_positions: List of 4 target positions in degrees\n"
        "    duration: Total motion time in seconds\n"
        "    dt: Control period in seconds\n"
        "    kp: List of 4 position gains\n"
        "    kd: List of 4 velocity damping gains",
        {.check = &finger_lists, .log_target = kMotionLogTarget});
// Three lists of four values are checked before the launch, so the future stands for a motion
// whose targets and gains are complete.
inline constexpr auto kMoveFingerWithJointGainsWait =
    device_method<&move_finger_with_joint_gains, shape::LaunchAndWait>(
        "tavi3_move_finger_with_joint_gains_wait",
        {"slave_id", "finger_id", "target_positions", "duration", "dt", "kp", "kd"},
        "Move a specific finger with joint-specific Kp/Kd gains (4 joints) and wait for completion "
        "(Blocking).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
        "    target_positions: List of 4 target positions in degrees\n"
        "    duration: Total motion time in seconds\n"
        "    dt: Control period in seconds\n"
        "    kp: List of 4 position gains\n"
        "    kd: List of 4 velocity damping gains",
        {.check = &finger_lists});
// Expects five targets and has no finger_id. A call written for tavi3_move_finger can't be reused
// by changing the name alone.
inline constexpr auto kMoveThumb = device_method<&move_thumb, shape::Launch>(
    "tavi3_move_thumb", {"slave_id", "target_positions", "duration", "dt"},
    "Move thumb using quintic polynomial trajectory (Non-blocking / Background Spawn).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of 5 target positions in degrees\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds",
    {.check = &thumb_targets, .log_target = kMotionLogTarget});
// A wrong number of targets raises at the call, before there is a future to await. Code that
// handles errors only around the await will miss it.
inline constexpr auto kMoveThumbWait = device_method<&move_thumb, shape::LaunchAndWait>(
    "tavi3_move_thumb_wait", {"slave_id", "target_positions", "duration", "dt"},
    "Move thumb using quintic polynomial trajectory and wait for completion (Blocking / Await).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of 5 target positions in degrees\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds",
    {.check = &thumb_targets});
// The same two gains apply to all five thumb joints. The check looks at the targets alone, and the
// values of the gains are left to the task.
inline constexpr auto kMoveThumbWithGains = device_method<&move_thumb_with_gains, shape::Launch>(
    "tavi3_move_thumb_with_gains", {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
    "Move thumb with custom Kp/Kd gains and quintic trajectory control (Non-blocking / Background "
    "Spawn).\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    target_positions: List of 5 target positions in degrees\n"
    "    duration: Total motion time in seconds\n"
    "    dt: Control period in seconds\n"
    "    kp: Position gain\n"
    "    kd: Velocity damping gain",
    {.check = &thumb_targets_with_gains, .log_target = kMotionLogTarget});
// Binds the operation of the row above with the waiting shape, so a change to
// move_thumb_with_gains affects both methods.
inline constexpr auto kMoveThumbWithGainsWait =
    device_method<&move_thumb_with_gains, shape::LaunchAndWait>(
        "tavi3_move_thumb_with_gains_wait",
        {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
        "Move thumb with custom Kp/Kd gains and wait for completion (Blocking / Await).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    target_positions: List of 5 target positions in degrees\n"
        "    duration: Total motion time in seconds\n"
        "    dt: Control period in seconds\n"
        "    kp: Position gain\n"
        "    kd: Velocity damping gain",
        {.check = &thumb_targets_with_gains});
// Targets, kp and kd need five values each, in the same joint order. The check is thumb_lists,
// because group() would otherwise turn a missing gain into zero.
inline constexpr auto kMoveThumbWithJointGains =
    device_method<&move_thumb_with_joint_gains, shape::Launch>(
        "tavi3_move_thumb_with_joint_gains",
        {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
        "Move thumb with joint-specific Kp/Kd gains (5 joints) and quintic trajectory control "
        "(Non-blocking / Background Spawn).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    target_positions: List of 5 target positions in degrees\n"
        "    duration: Total motion time in seconds\n"
        "    dt: Control period in seconds\n"
        "    kp: List of 5 position gains\n"
        "    kd: List of 5 velocity damping gains",
        {.check = &thumb_lists, .log_target = kMotionLogTarget});
// Closes the family with the same operation and check as the row above. What differs is where a
// failure of the task goes: to the future here, to the log there.
inline constexpr auto kMoveThumbWithJointGainsWait =
    device_method<&move_thumb_with_joint_gains, shape::LaunchAndWait>(
        "tavi3_move_thumb_with_joint_gains_wait",
        {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
        "Move thumb with joint-specific Kp/Kd gains (5 joints) and wait for completion (Blocking / "
        "Await).\n"
        "\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    target_positions: List of 5 target positions in degrees\n"
        "    duration: Total motion time in seconds\n"
        "    dt: Control period in seconds\n"
        "    kp: List of 5 position gains\n"
        "    kd: List of 5 velocity damping gains",
        {.check = &thumb_lists});

}  // namespace kx::py::motion
