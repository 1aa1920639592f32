// Launching trajectories: each launcher starts its task as a background task on main_runtime,
// whatever thread or runtime calls it (a caller that may wait for the motion must not hold the
// threads the motion needs), and hands back the join handle without blocking or touching the
// device. The task holds no thread while it waits for the context's lock. Dropping the handle
// detaches the task; nothing here ever stops one. The waiting operations launch and await the
// task: its own result, or the join failure's text ("task {} was cancelled", "task {} panicked
// with message {}", "task {} panicked").
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/join_handle.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_digits.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

using MotionHandle = rt::JoinHandle<Status>;
using Context = std::shared_ptr<DeviceContext>;

// Runs the steps from `first` as a background task; the checks a step makes before its first
// lock are made at once, on the calling thread.
MotionHandle launch_motion(const Context& context, MotionStep first);

MotionHandle launch_move_hand(const Context& context, std::uint8_t slave_id,
                              std::vector<float> targets, float duration, float dt, float kp,
                              float kd);
// "Speed must be positive" at once, and no task, unless speed > 0 (NaN fails).
Result<MotionHandle> launch_move_hand_with_speed(const Context& context, std::uint8_t slave_id,
                                                 std::vector<float> targets, float speed, float dt,
                                                 float kp, float kd);
MotionHandle launch_move_joint(const Context& context, std::uint8_t slave_id,
                               std::uint16_t joint_id, float target, float duration, float dt,
                               float kp, float kd);
// The speed is the task's to check.
MotionHandle launch_move_joint_with_speed(const Context& context, std::uint8_t slave_id,
                                          std::uint16_t joint_id, float target, float speed,
                                          float dt, float kp, float kd);
MotionHandle launch_move_thumb(const Context& context, std::uint8_t slave_id, ThumbValues targets,
                               float duration, float dt, float kp, float kd);
MotionHandle launch_move_thumb_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                ThumbValues targets, float duration, float dt,
                                                ThumbValues kp, ThumbValues kd);
MotionHandle launch_move_finger(const Context& context, std::uint8_t slave_id,
                                std::uint16_t finger_index, FingerValues targets, float duration,
                                float dt, float kp, float kd);
MotionHandle launch_move_finger_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                 std::uint16_t finger_index, FingerValues targets,
                                                 float duration, float dt, FingerValues kp,
                                                 FingerValues kd);

// The task's outcome, a join failure as an error with its text. A stopped `token` ends the
// waiting (Error::cancelled()) and leaves the task running.
Status await_motion(MotionHandle handle, const rt::StopToken& token);

Status move_hand_and_wait(const Context& context, std::uint8_t slave_id, std::vector<float> targets,
                          float duration, float dt, float kp, float kd, const rt::StopToken& token);
Status move_hand_with_speed_and_wait(const Context& context, std::uint8_t slave_id,
                                     std::vector<float> targets, float speed, float dt, float kp,
                                     float kd, const rt::StopToken& token);
Status move_finger_and_wait(const Context& context, std::uint8_t slave_id,
                            std::uint16_t finger_index, FingerValues targets, float duration,
                            float dt, float kp, float kd, const rt::StopToken& token);

}  // namespace kx::zelko
