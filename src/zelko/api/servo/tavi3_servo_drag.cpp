/*
 * Starts, retargets and ends per-joint drag streams that a background worker serves. A start
 * checks its arguments, waits a bounded time for the device lock, records the stream and its
 * target, and then launches the worker or wakes the running one. Stream records live in the device
 * state and need its lock, while the targets sit in a separate table that update_servo_drag can
 * reach without that state. Both use the same slave and joint key and are set and erased together,
 * so stop and cancel both go through remove_servo_drag_stream.
 */
#include "zelko/api/servo/tavi3_servo_drag.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "utils/logging/log.hpp"
#include "utils/runtime/deadline_stops.hpp"
#include "zelko/api/collision/collision_guard.hpp"
#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/api/servo/tavi3_servo.hpp"
#include "zelko/api/servo/tavi3_servo_drag_worker.hpp"
#include "zelko/api/servo/tavi3_servo_filter.hpp"

namespace kx::zelko {

// Rounds down, so 1.9 ms counts as 1, and gives zero for an instant that is not in the past.
std::chrono::milliseconds whole_ms_since(Instant from) {
    const Instant now = rt::Clock::now();
    if (now <= from) return std::chrono::milliseconds::zero();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - from);
}

// Turns the bound into a deadline and returns the guard together with the time spent waiting, so
// that the caller can report a slow lock.
Result<BoundedGuard> lock_within(DeviceContext& context, std::chrono::milliseconds bound,
                                 const rt::StopToken& token) {
    const Instant start = rt::Clock::now();
    auto guard = context.lock_until(start + bound, token);
    if (!guard.ok()) return std::move(guard).error();
    return BoundedGuard{std::move(guard).value(), whole_ms_since(start)};
}

void lock_within_async(std::shared_ptr<DeviceContext> context, std::chrono::milliseconds bound,
                       const rt::StopToken& token, rt::Runtime& runtime,
                       std::function<void(Result<BoundedGuard>)> done) {
    const Instant start = rt::Clock::now();
    // This one token stops on the caller's stop and also when the bound passes, so the callback
    // has to find out which of the two happened.
    const rt::StopToken wait = rt::child_stopped_after(token, bound);
    // The reference is taken before context is moved into the callback, after which the parameter
    // is empty. The callback's copy keeps the device alive during the wait.
    DeviceContext& device = *context;
    device.lock_async(wait, runtime,
                      [context = std::move(context), token, start,
                       done = std::move(done)](Result<DeviceContext::Guard> guard) mutable {
                          if (guard.ok()) {
                              done(BoundedGuard{std::move(guard).value(), whole_ms_since(start)});
                              return;
                          }
                          // Stopped while the caller's own token was not: the bound passed.
                          if (guard.error().is_cancelled() && !token.stop_requested()) {
                              // Carries no text: start_with_lock recognises the kind and writes
                              // the message with the joint number.
                              done(Error{ErrorKind::TimedOut, {}});
                              return;
                          }
                          done(std::move(guard).error());
                      });
}

Error servo_drag_lock_timeout_error(std::uint16_t joint_id) {
    return Error::runtime(
        fmt::format("start_servo_drag J{} timed out waiting for DeviceContext lock after {}ms",
                    joint_id, kServoDragLockBound.count()));
}

// Any error from the check counts as held, whatever its reason.
bool servo_joint_held_by_protection(DeviceState& state, std::uint8_t slave_id,
                                    std::uint16_t joint_id) {
    return !ensure_joint_not_held(state, slave_id, joint_id).ok();
}

namespace {

// These checks need nothing from the device state, so a bad request fails at once and does not
// wait for the lock.
Status refused_before_locking(const ServoDragStart& start) {
    KX_TRY(check_joint_id(start.joint_id));
    if (start.interval_ms == 0) return Error::runtime("interval_ms must be positive");
    if (!SlaveTable::has_entry(start.slave_id)) return no_joint_limits_error(start.slave_id);
    return {};
}

Status start_with_lock(const std::shared_ptr<DeviceContext>& context, const ServoDragStart& start,
                       Result<BoundedGuard> locked) {
    if (!locked.ok()) {
        if (locked.error().kind == ErrorKind::TimedOut) {
            return servo_drag_lock_timeout_error(start.joint_id);
        }
        return std::move(locked).error();
    }
    // A slow lock is only logged; the start goes on.
    if (locked->waited >= kServoDragLockSlow) {
        KX_WARN(kServoLogTarget, "start_servo_drag J{} waited {}ms for DeviceContext lock",
                start.joint_id, locked->waited.count());
    }
    DeviceState& state = *locked->guard;
    ServoState& servo = state.servo;
    // Filter mode and omega belong to the whole device, so a start for one joint also sets them
    // for other servo commands. They are stored before the check for a held joint and stay set if
    // that check refuses the start.
    servo.servo_filter_mode = start.filter_mode;
    servo.servo_damping_omega =
        clamp_servo_setting(start.omega, kMinServoDampingOmega, kMaxServoDampingOmega);
    KX_TRY(ensure_joint_not_held(state, start.slave_id, start.joint_id));

    const Instant now = rt::Clock::now();
    const SlaveJointKey key{start.slave_id, start.joint_id};
    // A second start for the same slave and joint replaces the earlier stream. The speed cap is
    // stored as a magnitude, so -30 becomes 30.
    servo.servo_drag_streams[key] = ServoDragStream{
        .slave_id = start.slave_id,
        .joint_id = start.joint_id,
        .target_pos = start.target_pos,
        .last_sent_pos = start.target_pos,
        .kp = start.kp,
        .kd = start.kd,
        .vel_cap_rpm = std::fabs(start.vel_cap_rpm),
        .interval_ms = start.interval_ms,
        .idle_timeout_ms = start.idle_timeout_ms,
        .target_updated_at = now,
        .hold_sent = false,
    };
    // From here on update_servo_drag finds the joint active. The target carries the same instant
    // as the stream record.
    state.shared.servo_drag_targets->set(key, DragTarget{start.target_pos, now});

    // The flag is read and set under one hold of the lock, so two starts in a row cannot both
    // launch a worker.
    const bool launch = !servo.servo_drag_worker_running;
    servo.servo_drag_worker_running = true;
    // A running worker may be asleep for another stream's interval; the stop request on its wake
    // source cuts that sleep short so it can take up the new stream.
    if (!launch && servo.servo_drag_worker_wake) servo.servo_drag_worker_wake->request_stop();
    locked->guard.unlock();  // the new worker's first set-up must not wait for this start
    if (launch) spawn_servo_drag_worker(context);
    return {};
}

}  // namespace

void start_servo_drag(std::shared_ptr<DeviceContext> context, const ServoDragStart& start,
                      const rt::StopToken& token, rt::Runtime& runtime,
                      std::function<void(Status)> done) {
    Status refused = refused_before_locking(start);
    // A refusal calls done directly, before this function returns, so the caller must be ready for
    // that.
    if (!refused.ok()) return done(std::move(refused));
    // A second owner is needed because one call both passes the context and moves it into the
    // callback, and the order in which arguments are evaluated is not fixed.
    std::shared_ptr<DeviceContext> locking = context;
    lock_within_async(std::move(locking), kServoDragLockBound, token, runtime,
                      [context = std::move(context), start,
                       done = std::move(done)](Result<BoundedGuard> locked) mutable {
                          // The guard moves into the call and is gone when it returns, so done
                          // runs without the device lock and may take it again.
                          Status outcome = start_with_lock(context, start, std::move(locked));
                          context.reset();  // let go of before the outcome goes
                          done(std::move(outcome));
                      });
}

Status update_servo_drag(ServoDragTargets& targets, std::uint8_t slave_id, std::uint16_t joint_id,
                         float target_pos) {
    KX_TRY(check_joint_id(joint_id));
    // Replaces the target together with its time. It fails if the joint has no entry, so an update
    // cannot start a drag or revive one that was removed.
    if (!targets.update({slave_id, joint_id}, DragTarget{target_pos, rt::Clock::now()})) {
        return Error::runtime(
            fmt::format("servo_drag is not active for slave {} joint {}", slave_id, joint_id));
    }
    return {};
}

std::optional<ServoDragStream> remove_servo_drag_stream(DeviceState& state, std::uint8_t slave_id,
                                                        std::uint16_t joint_id) {
    const SlaveJointKey key{slave_id, joint_id};
    // Erased whether or not a stream is found, so later updates for this joint are refused.
    state.shared.servo_drag_targets->erase(key);
    auto& streams = state.servo.servo_drag_streams;
    const auto found = streams.find(key);
    if (found == streams.end()) return std::nullopt;
    // Copied out first, because erasing invalidates the iterator and stop_servo_drag still needs
    // the stream's gains.
    ServoDragStream removed = found->second;
    streams.erase(found);
    // A worker asleep for a long interval would otherwise keep its thread until that ends.
    if (streams.empty() && state.servo.servo_drag_worker_wake) {
        state.servo.servo_drag_worker_wake->request_stop();
    }
    return removed;
}

Status stop_servo_drag(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                       float final_pos, const rt::StopToken& token) {
    KX_TRY(check_joint_id(joint_id));
    // The stream goes before the final command is sent, so that the worker has no record left from
    // which to send an older target afterwards.
    const std::optional<ServoDragStream> removed =
        remove_servo_drag_stream(state, slave_id, joint_id);
    // A held joint gets no final command, yet the stop succeeds because the stream has been
    // removed.
    if (servo_joint_held_by_protection(state, slave_id, joint_id)) return {};
    // Without a stream the final position is still sent, with the default gains 1.0 and 0.1.
    const float kp = removed ? removed->kp : kDefaultServoKp;
    const float kd = removed ? removed->kd : kDefaultServoKd;
    return servo_joint(state, slave_id, joint_id, final_pos, 0.0f, kp, kd, token);
}

// Ends the stream without sending anything to the hand, and succeeds even if the joint had no
// stream.
Status cancel_servo_drag(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id) {
    KX_TRY(check_joint_id(joint_id));
    remove_servo_drag_stream(state, slave_id, joint_id);
    return {};
}

}  // namespace kx::zelko
