// Servo-drag sessions: a host streams one joint's target from an event source (a slider, a
// joystick) by a start, any number of updates and a stop (or a cancel). The context keeps one
// `ServoDragStream` per (slave, joint) under its lock and the newest target of each in the
// shared `servo_drag_targets` table, which an update writes without the context's lock; one
// worker per context (tavi3_servo_drag_worker.hpp) turns the streams into servo commands.
//
// Lock order: the context's lock, then the targets table's short lock; an update takes the
// latter alone. The start and the worker wait for the context's lock at most kServoDragLockBound
// (lock_within, or lock_within_async for a start that holds no thread while it waits), and each
// writes its own texts about the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/state/servo_state.hpp"

namespace kx::zelko {

inline constexpr const char* kServoLogTarget = "kx_tavi3_sdk::zelko::api::tavi3_motor";

inline constexpr std::chrono::milliseconds kServoDragLockBound{500};
// A wait at least this long is worth a Warn record.
inline constexpr std::chrono::milliseconds kServoDragLockSlow{50};

struct BoundedGuard {
    DeviceContext::Guard guard;
    std::chrono::milliseconds waited;  // whole milliseconds, rounded down
};

// The context's lock within `bound`, giving up without keeping a place in the lock's queue:
// ErrorKind::TimedOut when `bound` passes first, Error::cancelled() when `token` stops first.
Result<BoundedGuard> lock_within(DeviceContext& context, std::chrono::milliseconds bound,
                                 const rt::StopToken& token);

// As lock_within, holding no thread while it waits in the lock's queue: `done` runs once, as a
// task on `runtime`, with the outcome. It keeps the context alive while it waits.
void lock_within_async(std::shared_ptr<DeviceContext> context, std::chrono::milliseconds bound,
                       const rt::StopToken& token, rt::Runtime& runtime,
                       std::function<void(Result<BoundedGuard>)> done);

// Whole milliseconds from `from` to now, 0 when the clock reads earlier.
std::chrono::milliseconds whole_ms_since(Instant from);

// "start_servo_drag J{} timed out waiting for DeviceContext lock after 500ms".
Error servo_drag_lock_timeout_error(std::uint16_t joint_id);

struct ServoDragStart {
    std::uint8_t slave_id = 0;
    std::uint16_t joint_id = 0;
    float target_pos = 0.0f;
    float kp = 0.0f;
    float kd = 0.0f;
    float vel_cap_rpm = 0.0f;
    std::uint64_t interval_ms = 0;
    std::uint64_t idle_timeout_ms = 0;
    std::uint8_t filter_mode = 0;  // stored as given
    float omega = 0.0f;            // stored clamped to [0.0001, 1000]
};

// Refuses, before locking, "joint_id must be 0..20", "interval_ms must be positive" and a slave
// id without joint limits (248..255), whose stream could never be commanded. Waits at most
// 500 ms for the lock; stores the filter mode and omega (kept when the guard then refuses);
// refuses a collision-active joint; creates or replaces the stream and its cached target; and
// launches the worker when none runs, or wakes the sleeping one so that it serves the new stream
// at once. Sends nothing itself. Holds no thread while it waits: `done` gets the outcome once, on
// the calling thread for a refusal made before locking, else as a task on `runtime`.
void start_servo_drag(std::shared_ptr<DeviceContext> context, const ServoDragStart& start,
                      const rt::StopToken& token, rt::Runtime& runtime,
                      std::function<void(Status)> done);

// The newest target of an active stream, without the context's lock. "joint_id must be 0..20";
// "servo_drag is not active for slave {} joint {}" when the pair has no stream.
Status update_servo_drag(ServoDragTargets& targets, std::uint8_t slave_id, std::uint16_t joint_id,
                         float target_pos);

// Removes the pair's cached target, then its stream, which it returns. Removing the last stream
// wakes a sleeping worker, which then ends at its next set-up.
std::optional<ServoDragStream> remove_servo_drag_stream(DeviceState& state, std::uint8_t slave_id,
                                                        std::uint16_t joint_id);

// With the context's lock held: "joint_id must be 0..20"; removes the stream; unless the joint
// is collision-active, holds `final_pos` through servo_joint with velocity 0 and the stream's
// gains (the default servo gains without a stream), whose error is the result.
Status stop_servo_drag(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                       float final_pos, const rt::StopToken& token);

// With the context's lock held: "joint_id must be 0..20"; removes the stream; sends nothing.
Status cancel_servo_drag(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id);

// True when the slave's protection is enabled and holds the joint (slave ids 0..247, joints
// 0..20; false otherwise).
bool servo_joint_held_by_protection(DeviceState& state, std::uint8_t slave_id,
                                    std::uint16_t joint_id);

}  // namespace kx::zelko
