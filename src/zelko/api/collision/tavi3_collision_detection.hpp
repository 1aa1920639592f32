// Collision and stall detection: once per tick, a streaming loop (a trajectory task, the servo-drag
// worker) asks whether the joints it drives have collided or stalled, and the step protects the
// hand when one has.
//
// Each step looks at the slave's newest motor status (the cached one while it is at most
// `max_cached_status_age_ms` old, else a fresh bulk read), evaluates every sample at most once
// per joint, filters the violations through a sliding-window debounce, and for the joints it
// confirms marks them collision-active (state and snapshot, tavi3_collision.hpp) and sends one
// protection command to all 21 joints with the configured strategy, bounded to 120 ms so that a
// stalled bus cannot hold the context's lock for long.
//
// The caller holds the context's lock for the whole step. Records go to
// `kx_tavi3_sdk::zelko::api::tavi3_trajectory`, all at Warn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/device.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// The bulk status read of all motors, which files its record in the slave's status cache
// (`read_all_motor_status`).
using MotorStatusRead =
    std::function<Result<Tavi3MotorStatusData>(DeviceState&, std::uint8_t, const rt::StopToken&)>;

// What a step uses beyond the device state: the status read, and the clock of the sample and
// activation instants. The streaming loops take the defaults; tests replace them to drive the
// windows by a table.
struct DetectionServices {
    MotorStatusRead read_motor_status = &read_all_motor_status;
    std::function<Instant()> now = [] { return rt::Clock::now(); };
};

// The bound of the protection command, and the time from which it counts as slow.
inline constexpr std::chrono::milliseconds kProtectionCommandBound{120};
inline constexpr std::chrono::milliseconds kProtectionCommandSlow{60};

// True when a collision or stall was confirmed on at least one of `active_joints` and the
// protection command was issued, whatever became of it; false when nothing was confirmed or the
// step was skipped (slave id above 247, lists of unequal lengths, protection disabled, no
// status to look at), which leaves the collision state untouched. `kp[i]`, `kd[i]` and
// `planned_positions[i]` belong to `active_joints[i]`; joint ids above 20 are ignored.
//
// Fails only with Error::cancelled(), when `token` stops during the status read or the
// protection command (joints confirmed by then stay active).
Result<bool> collision_detection_step(DeviceState& state, std::uint8_t slave_id,
                                      std::span<const std::uint16_t> active_joints,
                                      std::span<const float> kp, std::span<const float> kd,
                                      std::span<const float> planned_positions,
                                      const DetectionServices& services,
                                      const rt::StopToken& token);

// The servo-drag worker's form: the same step, which also announces that the drag joints are
// locked at their stall position.
Result<bool> drag_collision_detection_step(DeviceState& state, std::uint8_t slave_id,
                                           std::span<const std::uint16_t> active_joints,
                                           std::span<const float> kp, std::span<const float> kd,
                                           std::span<const float> planned_positions,
                                           const DetectionServices& services,
                                           const rt::StopToken& token);

}  // namespace kx::zelko
