// The servo-drag worker: one background task per context that serves every servo-drag stream on
// a common tick, the smallest interval any stream asks for.
//
// A tick: a set-up under the context's lock lists the streams (the worker ends, clearing
// `servo_drag_worker_running`, when there are none); then each stream gets a turn under the lock
// of its own: the newest cached target is merged, a command is decided (a changed target is
// sent; an unchanged one once more as a hold, then again only once `idle_timeout_ms` has passed
// since the target came), the collision and stall detection step runs for the joint, and the
// target goes out through servo_joint with velocity 0. The lock is released between turns and
// during the tick's sleep; every wait for it is bounded at 500 ms, and so are the detection step
// and the command. The worker ends a stream on a confirmed collision or stall, a bound that
// passed, or a command refused by collision protection.
//
// Records go to `kx_tavi3_sdk::zelko::api::tavi3_motor`, all at Warn; float values in them are
// written with two decimals ("NaN", "inf" and "-inf" for the values that have none).
#pragma once

#include <memory>

#include "utils/runtime/stop_token.hpp"
#include "zelko/api/collision/tavi3_collision_detection.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Starts the worker on the runtime the calling thread runs inside, else on the main-worker
// runtime; the task holds `context` until it ends. The caller has set
// `servo_drag_worker_running`.
void spawn_servo_drag_worker(std::shared_ptr<DeviceContext> context);

// The worker's body, until a set-up finds no stream or `token` stops.
void run_servo_drag_worker(const std::shared_ptr<DeviceContext>& context,
                           const DetectionServices& services, const rt::StopToken& token);

}  // namespace kx::zelko
