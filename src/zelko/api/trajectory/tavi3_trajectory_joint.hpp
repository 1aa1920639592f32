// The steps of the background trajectory tasks of one joint (see MotionStep): timed by a
// duration, or by a speed through a front part that times the motion and then goes on as the
// motion timed by a duration.
#pragma once

#include <cstdint>
#include <memory>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// "Duration must be positive" and "dt must be in (0, duration]" before the device is touched;
// then under the lock "Cannot execute trajectory: joint {} is collision active", the clamp of
// the target (which refuses joint ids above 20 and slave ids without limits), the session claim
// and the start read; then the ticks (single-joint MIT block, once) and the hold.
MotionStep spawn_move_joint(std::uint8_t slave_id, std::uint16_t joint_id, float target,
                            float duration, float dt, float kp, float kd);

// "Speed must be positive" before the device is touched; the clamp and a status read (whose
// failure ends it) under the lock; then, after the lock, spawn_move_joint with the distance over
// speed x 6, at least 0.05 s.
MotionStep spawn_move_joint_with_speed(std::uint8_t slave_id, std::uint16_t joint_id, float target,
                                       float speed, float dt, float kp, float kd);

}  // namespace kx::zelko
