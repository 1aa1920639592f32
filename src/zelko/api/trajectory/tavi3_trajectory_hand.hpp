// The steps of the background trajectory tasks of the whole hand (see MotionStep): all 21
// joints along one quintic plan, timed by a duration or by a speed. Each claims motion_session
// before it checks its list's length and its timing, so a call that then fails has still ended the
// motion that was running.
//
// The tasks hold the context (shared) until they end; they take its lock for their start, their
// plan, each tick and the final hold (tavi3_trajectory_loop.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Refuses collision-active joints ("Cannot execute trajectory: joints [..] are collision
// active"), clamps the targets, claims the session and reads where the joints start; then
// "target_positions must have 21 elements, got {}", "Duration must be positive" and "dt must be
// in (0, duration]" (non-finite values and a dt below 1 µs refused with them).
MotionStep spawn_move_hand(std::uint8_t slave_id, std::vector<float> targets, float duration,
                           float dt, float kp, float kd);

// As spawn_move_hand without the refusal of collision-active joints; the length is checked
// under the first lock, and the duration is the largest distance over speed x 6 (degrees per
// second), at least 0.05 s, against which dt is checked. The speed was checked by its launcher.
MotionStep spawn_move_hand_with_speed(std::uint8_t slave_id, std::vector<float> targets,
                                      float speed, float dt, float kp, float kd);

}  // namespace kx::zelko
