/*
 * Checks the newest motor status of a slave against the positions its joints were meant to reach,
 * and answers a confirmed collision or stall with one protection command. Both public entry points
 * run the same step: get a sample, update the sampling period, judge each driven joint, mark the
 * confirmed ones active, then write the command. Sequence numbers kept in the slave's collision
 * state stop a cached sample from being counted twice. The result is true once joints were
 * confirmed, false when there was nothing to act on, and an error when the telemetry read or the
 * write was cancelled.
 */
#include "zelko/api/collision/tavi3_collision_detection.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "proto/zelko/enum_traits.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/collision/tavi3_collision_rules.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/state/motor_status_cache.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::api::tavi3_trajectory";

// The choice affects one log record only; detection and the protection command are the same for
// both.
enum class StepCaller { Loop, Drag };

// The caller's joints with their gains and planned positions, entry i for active_joints[i].
struct DrivenJoints {
    std::span<const std::uint16_t> joints;
    std::span<const float> kp;
    std::span<const float> kd;
    std::span<const float> planned;
};

// confirm_joints indexes `planned` with the position of a joint in `joints`, and a span does not
// check its bounds, so unequal lengths must be turned away first.
bool lengths_match(const DrivenJoints& d) {
    const std::size_t n = d.joints.size();
    return d.kp.size() == n && d.kd.size() == n && d.planned.size() == n;
}

// A record that the bulk read did not fill (stored by other means) is not looked at: the step
// must not index past it nor command a hold at positions it does not hold.
bool covers_every_joint(const Tavi3MotorStatusData& status) {
    return status.statuses.size() >= kJointCount && status.positions.size() >= kJointCount &&
           status.currents.size() >= kJointCount;
}

// The slave's newest status: the cached one while it is young enough, else a fresh read. Nothing
// when there is none to look at (logged).
Result<std::optional<MotorStatusCacheEntry>> telemetry(DeviceState& state, std::uint8_t slave_id,
                                                       const CollisionProtectionConfig& config,
                                                       const DetectionServices& services,
                                                       const rt::StopToken& token) {
    const auto max_age = std::chrono::milliseconds(config.max_cached_status_age_ms);
    if (auto cached = cached_motor_status(state, slave_id, max_age, services.now())) return cached;
    auto read = services.read_motor_status(state, slave_id, token);
    if (!read.ok()) {
        // Cancellation is the one read failure passed on as an error. Any other becomes an empty
        // optional, so the step ends with false and the caller can carry on.
        if (read.error().is_cancelled()) return std::move(read).error();
        KX_WARN(kLogTarget, "Collision detection: telemetry read failed: {}", read.error().message);
        return std::optional<MotorStatusCacheEntry>{};
    }
    // The read's result only tells success; the sample itself comes from the cache. The unlimited
    // age keeps a small configured maximum from rejecting what was just read.
    auto fresh = cached_motor_status(state, slave_id, rt::Clock::duration::max(), services.now());
    if (!fresh)
        KX_WARN(kLogTarget, "Collision detection: motor status cache missing after fresh read");
    return fresh;
}

// A sample not seen before updates the estimate of the sampling period; the first one after a
// reset only records its time.
void note_sample(CollisionState& cs, std::uint64_t sequence, Instant now) {
    // Steps can run faster than samples arrive. Counting a repeated cached sample would make the
    // period look as short as the step interval.
    if (sequence == cs.last_sample_sequence) return;
    if (cs.last_sample_time) {
        cs.sampling_period_ms =
            next_sample_period_ms(cs.sampling_period_ms, now - *cs.last_sample_time);
    }
    cs.last_sample_time = now;
    cs.last_sample_sequence = sequence;
}

// Evaluates the sample for every driven joint that has not seen it yet; the joints it confirms,
// in the caller's order.
std::vector<std::uint16_t> confirm_joints(CollisionState& cs,
                                          const CollisionProtectionConfig& config,
                                          const MotorStatusCacheEntry& sample,
                                          const DrivenJoints& driven, std::uint8_t slave_id) {
    const Tavi3MotorStatusData& status = sample.status;
    // A debounce time of 0 turns the window off: a single violating sample then confirms the
    // joint, and the violation history is neither read nor written.
    const bool debounced = config.debounce_time_ms > 0;
    const DebounceWindow window =
        debounced ? debounce_window(config.debounce_time_ms, cs.sampling_period_ms)
                  : DebounceWindow{};
    std::vector<std::uint16_t> confirmed;
    for (std::size_t i = 0; i < driven.joints.size(); ++i) {
        const std::uint16_t j = driven.joints[i];
        // The range test comes first because the joint id indexes the array in the second test.
        if (j >= kJointCount || cs.last_examined_sequence[j] == sample.sequence) continue;
        // Noted before judging, so a joint listed twice is evaluated once per sample: for joints
        // {3, 3} the second entry is skipped.
        cs.last_examined_sequence[j] = sample.sequence;

        // Planned positions follow the caller's order, while the status is indexed by joint id.
        // For joints {4, 7}, i = 1 compares planned[1] with positions[7].
        const float error = std::fabs(driven.planned[i] - status.positions[j]);
        const float current = status.currents[j];
        const bool stall = stall_flag(status.statuses[j]);
        const bool violated = sample_violates(config, error, current, stall);

        if (!debounced) {
            if (!violated) continue;
            confirmed.push_back(j);
            KX_WARN(kLogTarget,
                    "Collision/Stall detected on Slave {}, Joint {}! Error: {} deg, Current: {} "
                    "mA. Stall flag: {}",
                    slave_id, j, text::fixed_f32(error, 2), text::fixed_f32(current, 2), stall);
            continue;
        }
        // Samples without a violation are pushed too, so that they take up places in the window
        // and older violations can move out of it.
        cs.violation_history[j] = push_violation(cs.violation_history[j], violated);
        const std::uint32_t count = violations_in_window(cs.violation_history[j], window.width);
        // With a threshold of 3, a count of 2 leaves the joint unconfirmed and a count of 3
        // confirms it.
        if (count < window.threshold) continue;
        confirmed.push_back(j);
        KX_WARN(kLogTarget,
                "Collision/Stall detected on Slave {}, Joint {}! Error: {} deg, Current: {} mA. "
                "Stall flag: {}. Density: {}/{} samples in sliding window",
                slave_id, j, text::fixed_f32(error, 2), text::fixed_f32(current, 2), stall, count,
                window.width);
        // Starts the count afresh, so the violations that led to this confirmation cannot confirm
        // the joint again on the next sample.
        cs.violation_history[j] = 0;
    }
    return confirmed;
}

// Writes the command once without retry. A write that has not come back within the bound is
// reported as timed out: over Modbus RTU the bound ends it; a host callable cannot be stopped,
// and is reported once it returns. Fails only when the caller's token stopped.
Status send_protection_command(DeviceState& state, std::uint8_t slave_id,
                               CollisionProtectionStrategy strategy,
                               const ProtectionCommand& command, const rt::StopToken& token) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto start = rt::Clock::now();
    // The child token adds the deadline for this write alone; the caller's own token keeps its
    // meaning and is asked separately below.
    const rt::StopToken bounded = token.child_with_deadline(start + kProtectionCommandBound);
    const Status sent = write_hand_mit_block(state, slave_id, command.lists(), /*retry=*/false,
                                             CommandOrigin::KitMotion, bounded);
    const auto took = duration_cast<milliseconds>(rt::Clock::now() - start);
    const bool interrupted = !sent.ok() && sent.error().is_cancelled();
    // A cancelled write has two possible causes, the deadline or the caller. Only the caller's
    // token tells them apart, and only its stop ends the step with an error.
    if (interrupted && token.stop_requested()) return Error::cancelled();
    // The elapsed time counts whatever the write returned, so one that succeeded after the bound
    // is also logged as timed out.
    if (interrupted || took >= kProtectionCommandBound) {
        KX_WARN(kLogTarget,
                "Collision protection command {} timed out after {}ms; collision_active remains "
                "set and control loop will handle transition",
                strategy, kProtectionCommandBound.count());
    } else if (!sent.ok()) {
        KX_WARN(kLogTarget,
                "Collision protection command {} failed after marking "
                "collision_active: {}",
                strategy, sent.error().message);
    } else if (took >= kProtectionCommandSlow) {
        KX_WARN(kLogTarget, "Collision protection command {} completed slowly in {}ms", strategy,
                took.count());
    }
    // Failed and late writes end here as well: they are logged, the joints stay marked, and the
    // step still reports a detection.
    return {};
}

Result<bool> detection_step(DeviceState& state, std::uint8_t slave_id, const DrivenJoints& driven,
                            StepCaller caller, const DetectionServices& services,
                            const rt::StopToken& token) {
    // Must come before the state is used: the pointer from `mut` further down is dereferenced
    // without a null check on the strength of this test.
    if (!SlaveTable::has_entry(slave_id)) {
        KX_WARN(kLogTarget, "Collision detection skipped: invalid slave_id {}", slave_id);
        return false;
    }
    if (!lengths_match(driven)) {
        KX_WARN(kLogTarget,
                "Collision detection skipped: active_joints length {} does not match "
                "planned_positions length {}, kp {}, or kd {}",
                driven.joints.size(), driven.planned.size(), driven.kp.size(), driven.kd.size());
        return false;
    }
    // A copy, so the whole step works with one set of settings even though the telemetry read is
    // handed the mutable state.
    const CollisionProtectionConfig config = state.slaves.at(slave_id).collision_config;
    if (!config.enable) return false;

    auto sample = telemetry(state, slave_id, config, services, token);
    // The result has two layers: an error means cancelled and is passed on, while an empty
    // optional means there is no sample to judge.
    if (!sample.ok()) return std::move(sample).error();
    if (!*sample) return false;
    const MotorStatusCacheEntry& entry = **sample;
    if (!covers_every_joint(entry.status)) {
        KX_WARN(kLogTarget,
                "Collision detection skipped: motor status of slave {} does not cover all {} "
                "joints",
                slave_id, kJointCount);
        return false;
    }

    CollisionState& cs = state.slaves.mut(slave_id)->collision_state;
    // Runs before confirm_joints, which sizes the debounce window from the period updated here.
    note_sample(cs, entry.sequence, services.now());
    const std::vector<std::uint16_t> confirmed =
        confirm_joints(cs, config, entry, driven, slave_id);
    if (confirmed.empty()) return false;

    // Marking comes before the write, so the joints count as active even if the command fails,
    // times out or is cancelled.
    for (std::uint16_t joint : confirmed) {
        mark_collision_active(state, slave_id, joint, services.now());
    }
    const std::string joints = text::list(confirmed);
    if (caller == StepCaller::Drag) {
        KX_WARN(kLogTarget,
                "Collision/Stall marked active for drag joints {}; executing protection command "
                "{} to lock at stall position.",
                joints, config.strategy);
    }
    // The positions are the measured ones from the sample, not the planned ones. The fixed-size
    // span needs kJointCount values, which covers_every_joint has established.
    const ProtectionCommand command = protection_command(
        config.strategy,
        std::span<const float, kJointCount>(entry.status.positions.data(), kJointCount),
        driven.joints, driven.kp, driven.kd);
    KX_WARN(kLogTarget, "{}", protection_strategy_record(config.strategy, joints));
    // Only a cancellation leaves through here, and the joints marked above remain active.
    KX_TRY(send_protection_command(state, slave_id, config.strategy, command, token));
    return true;
}

}  // namespace

Result<bool> collision_detection_step(DeviceState& state, std::uint8_t slave_id,
                                      std::span<const std::uint16_t> active_joints,
                                      std::span<const float> kp, std::span<const float> kd,
                                      std::span<const float> planned_positions,
                                      const DetectionServices& services,
                                      const rt::StopToken& token) {
    // The braces fill DrivenJoints in field order. The gains and positions share one type, so
    // swapping two of them would still compile.
    return detection_step(state, slave_id, {active_joints, kp, kd, planned_positions},
                          StepCaller::Loop, services, token);
}

Result<bool> drag_collision_detection_step(DeviceState& state, std::uint8_t slave_id,
                                           std::span<const std::uint16_t> active_joints,
                                           std::span<const float> kp, std::span<const float> kd,
                                           std::span<const float> planned_positions,
                                           const DetectionServices& services,
                                           const rt::StopToken& token) {
    // Compared with the loop's step, this one only adds a record saying that drag joints are being
    // locked.
    return detection_step(state, slave_id, {active_joints, kp, kd, planned_positions},
                          StepCaller::Drag, services, token);
}

}  // namespace kx::zelko
