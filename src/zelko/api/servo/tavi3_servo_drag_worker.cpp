/*
 * Drives the active servo-drag streams from a background loop until none is left or the stop token
 * fires. Each pass of run_servo_drag_worker copies the stream keys and the shortest interval into
 * a Tick, then hands the keys one by one to serve_stream, which looks its stream up again because
 * the lock was free in between. Within a turn, decide produces a Due, and collision_check and
 * command act on that snapshot under one hold of the lock. A worker stop is reported apart from
 * trouble with a stream: trouble costs at most that stream, while a stop ends the loop through
 * release_worker_flag.
 */
#include "zelko/api/servo/tavi3_servo_drag_worker.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/sleep.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/servo/tavi3_servo.hpp"
#include "zelko/api/servo/tavi3_servo_drag.hpp"

namespace kx::zelko {

namespace {

using std::chrono::milliseconds;

// Used twice: as the deadline handed to the detection step and the command, and afterwards against
// the time they really took. kStepSlow only triggers a log record.
constexpr milliseconds kStepBound{500};
constexpr milliseconds kStepSlow{120};

std::string two_decimals(float v) {
    return text::fixed_f32(v, 2);
}

// The pacing sleep ends on time: the default slack of 50 µs per wake-up is a large share of a
// 1 ms tick. The thread is the runtime's, so its slack is put back when the worker ends.
class TightTimerSlack {
public:
    // Timer slack belongs to the calling thread and is counted in nanoseconds. The request is for
    // 1 because 0 would restore the thread's default instead of tightening it.
    TightTimerSlack() : previous_(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)) {
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    ~TightTimerSlack() {
        // A failed read leaves -1 in previous_, which must not be cast to a huge unsigned slack.
        if (previous_ > 0) (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_));
    }
    TightTimerSlack(const TightTimerSlack&) = delete;
    TightTimerSlack& operator=(const TightTimerSlack&) = delete;

private:
    int previous_;
};

struct Tick {
    // Keys rather than pointers or iterators, since a stream may be removed while the lock is free
    // between turns.
    std::vector<SlaveJointKey> keys;
    rt::Clock::duration interval = milliseconds(1);
    rt::StopToken wake;
};

enum class SetUp { Tick, Retry, End };

// The set-up of one tick: the streams' keys and the tick interval, or the end of the worker.
SetUp set_up_tick(DeviceContext& context, Tick& tick, const rt::StopToken& token) {
    auto locked = lock_within(context, kServoDragLockBound, token);
    if (!locked.ok()) {
        if (locked.error().kind != ErrorKind::TimedOut) return SetUp::End;
        KX_WARN(kServoLogTarget,
                "servo_drag worker timed out waiting for DeviceContext lock before tick setup "
                "after {}ms; retrying",
                kServoDragLockBound.count());
        return SetUp::Retry;
    }
    if (locked->waited >= kServoDragLockSlow) {
        KX_WARN(kServoLogTarget,
                "servo_drag worker waited {}ms for DeviceContext lock before tick setup",
                locked->waited.count());
    }
    ServoState& servo = locked->guard->servo;
    if (servo.servo_drag_streams.empty()) {
        // Cleared under the same hold of the lock that saw the map empty, so a start that takes
        // the lock next finds no worker running and launches one.
        servo.servo_drag_worker_running = false;
        servo.servo_drag_worker_wake.reset();
        return SetUp::End;
    }
    tick.keys.clear();
    std::uint64_t interval_ms = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [key, stream] : servo.servo_drag_streams) {
        tick.keys.push_back(key);
        interval_ms = std::min(interval_ms, stream.interval_ms);
    }
    // Streams asking for 20 ms and 5 ms give a 5 ms tick, and both are then served at that pace.
    // An interval of 0 is raised to 1 ms.
    tick.interval = std::max(rt::saturating_duration<milliseconds>(interval_ms),
                             rt::Clock::duration(milliseconds(1)));
    // As a child of the worker's token it also ends the sleep on a worker stop, while stopping it
    // alone leaves the worker running. Each tick needs a new one because a stopped token stays
    // stopped.
    tick.wake = token.child();
    servo.servo_drag_worker_wake = tick.wake;
    return SetUp::Tick;
}

// What the decision handed to the detection step and the command.
struct Due {
    float from = 0.0f;
    float to = 0.0f;
    float delta = 0.0f;
    std::uint64_t idle_elapsed_ms = 0;
    ServoDragStream stream;  // as decided
};

// Merges the cached target and decides; nothing when the stream is gone or skipped this tick.
std::optional<Due> decide(DeviceState& state, SlaveJointKey key) {
    const std::optional<DragTarget> cached = state.shared.servo_drag_targets->get(key);
    auto found = state.servo.servo_drag_streams.find(key);
    if (found == state.servo.servo_drag_streams.end()) return std::nullopt;
    ServoDragStream& stream = found->second;
    // Only a strictly newer target is merged. A newer one at the same position still restarts the
    // idle time and clears hold_sent, so it is sent once more as a hold.
    if (cached && cached->updated_at > stream.target_updated_at) {
        stream.target_pos = cached->target_pos;
        stream.target_updated_at = cached->updated_at;
        stream.hold_sent = false;
    }
    Due due;
    due.to = stream.target_pos;
    due.from = stream.last_sent_pos;
    due.delta = due.to - due.from;
    due.idle_elapsed_ms =
        static_cast<std::uint64_t>(whole_ms_since(stream.target_updated_at).count());
    const bool unchanged = due.delta == 0.0f;
    // With idle_timeout_ms 1000 and a move from 10 to 12, the first tick sends delta 2, the second
    // sends 12 again as the hold, and later ticks are skipped until 1000 ms have passed since the
    // target came. From then on it is sent on each tick. A timeout of 0 never skips.
    if (unchanged && stream.hold_sent && stream.idle_timeout_ms > due.idle_elapsed_ms) {
        return std::nullopt;
    }
    stream.last_sent_pos = due.to;
    if (unchanged) stream.hold_sent = true;
    // A copy, so that the later steps can still read the joint and gains after
    // remove_servo_drag_stream has erased the map entry.
    due.stream = stream;
    return due;
}

// How a bounded step ended.
enum class Bounded { Done, TimedOut, Stopped };

// A cancelled result can come from the step's deadline or from the worker's own stop, and only the
// worker's token tells which; when both apply, Stopped wins. Otherwise the time decides: a result
// after 499 ms is Done even if it is an error, one after 500 ms is TimedOut even if it succeeded.
template <class R>
Bounded bounded_outcome(const R& result, milliseconds took, const rt::StopToken& worker) {
    if (!result.ok() && result.error().is_cancelled()) {
        return worker.stop_requested() ? Bounded::Stopped : Bounded::TimedOut;
    }
    // A host callable cannot be cut off; one that came back after the bound counts as cut off.
    return took >= kStepBound ? Bounded::TimedOut : Bounded::Done;
}

// The detection step for the stream's joint: true when the worker goes on to the command.
std::optional<bool> collision_check(DeviceState& state, const Due& due,
                                    const DetectionServices& services, const rt::StopToken& token) {
    // An empty return value means the worker stopped; false means the stream has been removed and
    // the turn ends without a command.
    const ServoDragStream& s = due.stream;
    const std::uint16_t joints[] = {s.joint_id};
    const float kp[] = {s.kp};
    const float kd[] = {s.kd};
    const float planned[] = {due.to};
    const Instant start = rt::Clock::now();
    const Result<bool> hit =
        drag_collision_detection_step(state, s.slave_id, joints, kp, kd, planned, services,
                                      token.child_with_deadline(start + kStepBound));
    const milliseconds took = whole_ms_since(start);
    if (took >= kStepSlow) {
        KX_WARN(kServoLogTarget, "servo_drag J{} collision check took {}ms", s.joint_id,
                took.count());
    }
    switch (bounded_outcome(hit, took, token)) {
        case Bounded::Stopped:
            return std::nullopt;
        case Bounded::TimedOut:
            KX_WARN(kServoLogTarget,
                    "servo_drag J{} collision check timed out after {}ms; stopping stream",
                    s.joint_id, kStepBound.count());
            remove_servo_drag_stream(state, s.slave_id, s.joint_id);
            return false;
        case Bounded::Done:
            break;
    }
    if (!hit.ok()) {
        KX_WARN(kServoLogTarget, "servo_drag J{} collision check failed; stopping stream: {}",
                s.joint_id, hit.error().message);
        remove_servo_drag_stream(state, s.slave_id, s.joint_id);
        return false;
    }
    // A hit ends the stream with no log record here. Updates for the joint are then refused until
    // a new start creates a stream.
    if (*hit) {
        remove_servo_drag_stream(state, s.slave_id, s.joint_id);
        return false;
    }
    return true;
}

// The command; false when the worker's own token stopped.
bool command(DeviceState& state, const Due& due, const rt::StopToken& token) {
    // True tells the caller to carry on with the other streams, not that the command succeeded:
    // timed-out and failed commands return it too.
    const ServoDragStream& s = due.stream;
    const Instant start = rt::Clock::now();
    const Status sent = servo_joint(state, s.slave_id, s.joint_id, due.to, 0.0f, s.kp, s.kd,
                                    token.child_with_deadline(start + kStepBound));
    const milliseconds took = whole_ms_since(start);
    if (took >= kStepSlow) {
        KX_WARN(kServoLogTarget, "servo_drag J{} command took {}ms", s.joint_id, took.count());
    }
    switch (bounded_outcome(sent, took, token)) {
        case Bounded::Stopped:
            return false;
        case Bounded::TimedOut:
            KX_WARN(kServoLogTarget,
                    "servo_drag J{} command timed out after {}ms; stopping stream. from={}, "
                    "to={}, delta={}",
                    s.joint_id, kStepBound.count(), two_decimals(due.from), two_decimals(due.to),
                    two_decimals(due.delta));
            remove_servo_drag_stream(state, s.slave_id, s.joint_id);
            return true;
        case Bounded::Done:
            break;
    }
    if (sent.ok()) return true;
    // Read for the log record only; whether the stream is removed depends on the error's text
    // below.
    const bool collision_active = servo_joint_held_by_protection(state, s.slave_id, s.joint_id);
    KX_WARN(kServoLogTarget,
            "servo_drag J{} command failed: {}. from={}, to={}, delta={}, target_vel={}, kp={}, "
            "kd={}, interval={}ms, idle_elapsed={}ms, hold_sent={}, collision_active={}",
            s.joint_id, sent.error().message, two_decimals(due.from), two_decimals(due.to),
            two_decimals(due.delta), two_decimals(0.0f), two_decimals(s.kp), two_decimals(s.kd),
            s.interval_ms, due.idle_elapsed_ms, s.hold_sent, collision_active);
    // The match is on the message, so its wording must stay in step with what servo_joint reports.
    // Other failures keep the stream for later ticks.
    if (sent.error().message.find("collision protection is active") != std::string::npos) {
        remove_servo_drag_stream(state, s.slave_id, s.joint_id);
    }
    return true;
}

// One stream's turn; false when the worker's own token stopped.
bool serve_stream(DeviceContext& context, SlaveJointKey key, const DetectionServices& services,
                  const rt::StopToken& token) {
    const std::uint16_t joint_id = key.second;
    auto locked = lock_within(context, kServoDragLockBound, token);
    if (!locked.ok()) {
        if (locked.error().kind != ErrorKind::TimedOut) return false;
        KX_WARN(kServoLogTarget,
                "servo_drag J{} timed out waiting for DeviceContext lock after {}ms; skipping "
                "this tick",
                joint_id, kServoDragLockBound.count());
        return true;
    }
    if (locked->waited >= kServoDragLockSlow) {
        KX_WARN(kServoLogTarget, "servo_drag J{} waited {}ms for DeviceContext lock", joint_id,
                locked->waited.count());
    }
    // The guard lives until the function returns, so the decision, the detection step and the
    // command all work on the state under one lock.
    DeviceState& state = *locked->guard;
    const std::optional<Due> due = decide(state, key);
    if (!due) return true;
    const std::optional<bool> go_on = collision_check(state, *due, services, token);
    if (!go_on) return false;
    if (!*go_on) return true;
    return command(state, *due, token);
}

// A worker that ends for another reason than an empty stream map (its token stopped) must not
// leave the flag set, or no start would launch a worker again.
void release_worker_flag(DeviceContext& context) {
    // A fresh token, because the worker's own has stopped by now and would cancel this wait at
    // once.
    auto locked = lock_within(context, kServoDragLockBound, rt::StopToken{});
    if (!locked.ok()) return;
    locked->guard->servo.servo_drag_worker_running = false;
    locked->guard->servo.servo_drag_worker_wake.reset();
}

}  // namespace

void run_servo_drag_worker(const std::shared_ptr<DeviceContext>& context,
                           const DetectionServices& services, const rt::StopToken& token) {
    const TightTimerSlack slack;
    Tick tick;
    for (;;) {
        switch (set_up_tick(*context, tick, token)) {
            case SetUp::End:
                // Without a stop the map was empty and set_up_tick has already cleared the flag.
                // Clearing it again here could wipe the flag of a worker launched since.
                if (token.stop_requested()) release_worker_flag(*context);
                return;
            case SetUp::Retry:
                // The pause follows a wait that already used its full bound, so a blocked set-up
                // is tried about once a second.
                if (rt::sleep_for(kServoDragLockBound, token) == rt::WaitOutcome::Interrupted) {
                    release_worker_flag(*context);
                    return;
                }
                continue;
            case SetUp::Tick:
                break;
        }
        const Instant tick_start = rt::Clock::now();
        for (const SlaveJointKey& key : tick.keys) {
            if (!serve_stream(*context, key, services, token)) {
                release_worker_flag(*context);
                return;
            }
        }
        // Counted from the start of the tick, so the turns' own time is absorbed: with a 10 ms
        // interval, turns of 4 ms leave 6 ms of sleep and turns of 12 ms leave none. Lost time is
        // not made up.
        const Instant tick_end = rt::saturating_add(tick_start, tick.interval);
        if (rt::Clock::now() < tick_end) {
            // Woken early by a start: the new stream is served from the next set-up on.
            (void)rt::sleep_until(tick_end, tick.wake);
        }
        // The sleep's token also stops on a wake by a start or removal, so the worker's own token
        // must be asked.
        if (token.stop_requested()) {
            release_worker_flag(*context);
            return;
        }
    }
}

void spawn_servo_drag_worker(std::shared_ptr<DeviceContext> context) {
    auto handle =
        rt::spawn_background_task([context = std::move(context)](const rt::StopToken& token) {
            // Lives in the task's frame, so the reference passed to the loop stays valid until the
            // worker returns.
            const DetectionServices services;
            run_servo_drag_worker(context, services, token);
        });
    handle.detach();
}

}  // namespace kx::zelko
