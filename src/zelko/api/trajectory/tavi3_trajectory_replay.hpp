// Replay of a recording: one MIT command per sample with the caller's gains and a velocity
// feed-forward from the next sample, paced by dt from one start instant (never skipping a
// sample), then a hold at the last sample. The caller holds the context's lock for the whole
// run; replay leaves motion_session alone.
//
// Refusals, after the lock and before anything is sent: an empty recording, then "dt must be
// positive" for a dt that is not finite or is below 1 µs, and a run whose end lies beyond the
// clock's range. A failed command ends the run with its error; no hold is sent then. Records at
// Info to `kx_tavi3_sdk::zelko::api::tavi3_trajectory`.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Frames of 21 positions, each checked when it is reached or when it gives the velocities of
// the frame before it ("Frame {} has {} joints, expected 21"); whole-hand commands with retry,
// under the collision guard unless kp and kd are both zero.
Status replay_hand(DeviceState& state, std::uint8_t slave_id,
                   const std::vector<std::vector<float>>& trajectory, float dt, float kp, float kd,
                   const rt::StopToken& token);

// One joint's positions through the single-joint MIT block (the joint id goes out unchecked).
Status replay_joint(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                    const std::vector<float>& positions, float dt, float kp, float kd,
                    const rt::StopToken& token);

}  // namespace kx::zelko
