// The steps of the background trajectory tasks of one digit (see MotionStep): the thumb's five
// joints (16..20) or the four joints of one finger, with one pair of gains for all of them or one
// pair per joint. They make every start check before they claim motion_session, so a motion that
// fails them leaves a running motion alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

using ThumbValues = std::array<float, kThumbJointCount>;
using FingerValues = std::array<float, kFingerJointCount>;

// "Duration must be positive", "dt must be in (0, duration]" before the lock; then the refusal
// of collision-active joints, the clamp of each target as its joint, the session claim and the
// start read; ticks and hold through the thumb MIT block (once each). Debug records.
MotionStep spawn_move_thumb(std::uint8_t slave_id, ThumbValues targets, float duration, float dt,
                            float kp, float kd);
MotionStep spawn_move_thumb_with_joint_gains(std::uint8_t slave_id, ThumbValues targets,
                                             float duration, float dt, ThumbValues kp,
                                             ThumbValues kd);

// As the thumb, on the finger's joints through the finger MIT block, after a first check of the
// finger index ("finger_index must be 1..4"). Completion records at Info. The form with per-joint
// gains runs no collision detection once started.
MotionStep spawn_move_finger(std::uint8_t slave_id, std::uint16_t finger_index,
                             FingerValues targets, float duration, float dt, float kp, float kd);
MotionStep spawn_move_finger_with_joint_gains(std::uint8_t slave_id, std::uint16_t finger_index,
                                              FingerValues targets, float duration, float dt,
                                              FingerValues kp, FingerValues kd);

}  // namespace kx::zelko
