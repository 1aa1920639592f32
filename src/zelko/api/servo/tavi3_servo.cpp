/*
 * Builds and sends position commands with gains for one joint, the whole hand, a finger or the
 * thumb, all along one path. A public call checks its arguments and gives command_call the driven
 * joints, the target register and a lambda that makes the block. The lambda runs servo_positions,
 * which clamps the targets and passes them through smooth_servo_targets, then packs the result
 * with gains and velocities. The filters keep one row per slave in state.servo, shared by the
 * command forms that use the same filter, so a smoothed call changes where the next one starts.
 * The reads-first queries look at the same tables to foretell a seeding read.
 */
#include "zelko/api/servo/tavi3_servo.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "zelko/api/motor/command_writer.hpp"
#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/servo/tavi3_servo_filter.hpp"

namespace kx::zelko {

namespace {

// The smoothing of servo targets on a slave's filter state: the device-wide settings pick the
// filter (tavi3_servo_filter.hpp), the slave's state of that filter is made from one bulk status
// read the first time it is needed, and each commanded joint's target is replaced by the filter's
// output.

using MeasuredPositions = std::array<float, kJointCount>;

// Reads the positions of all joints of the slave, even when the command drives one, because a
// filter row covers the whole hand and is seeded once.
Result<MeasuredPositions> measured_positions(DeviceState& state, std::uint8_t slave_id,
                                             const rt::StopToken& token) {
    auto status = read_all_motor_status(state, slave_id, token);
    if (!status.ok()) return std::move(status).error();
    // The copy below indexes the list up to kJointCount, so a shorter list has to fail here.
    if (status->positions.size() < kJointCount) {
        return Error::runtime(fmt::format("motor status holds {} positions, expected {}",
                                          status->positions.size(), kJointCount));
    }
    MeasuredPositions out{};
    for (std::size_t j = 0; j < kJointCount; ++j) out[j] = status->positions[j];
    return out;
}

// Moves each commanded joint one filter step from its stored value towards its target. The stored
// value is the last output, not the last target, and joints outside the command keep theirs.
Status smooth_first_order(DeviceState& state, std::uint8_t slave_id, JointRange joints,
                          std::span<float> targets, const JointLimitRow& limits,
                          const rt::StopToken& token) {
    auto& table = state.servo.servo_lpf_state;
    auto entry = table.find(slave_id);
    if (entry == table.end()) {
        // The row is added only after the read has succeeded, so a failed read leaves nothing that
        // a later call could take for a real position.
        auto seed = measured_positions(state, slave_id, token);
        if (!seed.ok()) return std::move(seed).error();
        entry = table.emplace(slave_id, *seed).first;
    }
    const float alpha = state.servo.servo_lpf_alpha;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Targets count from 0 while the row and the limits count by joint. For finger 1, whose
        // joints start at 12, targets[2] uses entry 14 of both.
        const std::size_t j = joints.first + i;
        entry->second[j] = first_order_step(entry->second[j], targets[i], alpha, limits[j]);
        targets[i] = entry->second[j];
    }
    return {};
}

// Works like the first-order form but also needs the time since the slave's previous second-order
// call, so it keeps a table of call times beside the filter rows.
Status smooth_second_order(DeviceState& state, std::uint8_t slave_id, JointRange joints,
                           std::span<float> targets, const JointLimitRow& limits,
                           const rt::StopToken& token) {
    auto& times = state.servo.servo_last_call_time;
    // Taken before a possible seeding read, so the time that read takes counts towards the next
    // call's step and not towards this one.
    const Instant now = rt::Clock::now();
    const auto previous = times.find(slave_id);
    // The step must be computed before the table entry is overwritten with now. A slave without an
    // earlier call passes nullopt, which leaves the choice of a first step to servo_time_step.
    const float dt = servo_time_step(
        previous == times.end() ? std::nullopt : std::optional<Instant>(previous->second), now);
    times[slave_id] = now;

    auto& table = state.servo.servo_damped_state;
    auto entry = table.find(slave_id);
    if (entry == table.end()) {
        auto seed = measured_positions(state, slave_id, token);
        if (!seed.ok()) return std::move(seed).error();
        ServoDampedRow row{};
        // Each joint starts from its measured position with the rest of its state zero, so the
        // first step sets out from where the hand is.
        for (std::size_t j = 0; j < kJointCount; ++j) row[j] = {(*seed)[j], 0.0f};
        entry = table.emplace(slave_id, row).first;
    }
    const float omega = state.servo.servo_damping_omega;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::size_t j = joints.first + i;
        entry->second[j] = second_order_step(entry->second[j], targets[i], omega, dt, limits[j]);
        // Only the position part of the state is sent; the command's velocity stays the one the
        // caller gave.
        targets[i] = entry->second[j].position;
    }
    return {};
}

// `targets[i]` belongs to joint `joints.first + i` and holds its target clamped to `limits`; it
// is replaced by what the command sends. A second-order call records its time for the slave
// before anything can fail. A failed seeding read fails the call with the read's error and
// leaves that filter without state for the slave, so the next call reads again.
Status smooth_servo_targets(DeviceState& state, std::uint8_t slave_id, JointRange joints,
                            std::span<float> targets, ServoCommandKind kind,
                            const JointLimitRow& limits, const rt::StopToken& token) {
    // The filter is chosen anew on each call from the current settings and the kind of command, so
    // a joint command and a group command may use different filters and different tables.
    switch (
        effective_servo_filter(state.servo.servo_filter_mode, state.servo.servo_lpf_alpha, kind)) {
        case ServoFilter::None:
            return {};
        case ServoFilter::FirstOrderLpf:
            return smooth_first_order(state, slave_id, joints, targets, limits, token);
        case ServoFilter::SecondOrderCriticallyDamped:
            return smooth_second_order(state, slave_id, joints, targets, limits, token);
    }
    // Reached only if no case matches; the targets then go out clamped but not filtered.
    return {};
}

// Whether smoothing a command of `kind` for the slave begins with the seeding read: its filter
// has no state for the slave yet.
bool smoothing_reads_first(const DeviceState& state, std::uint8_t slave_id, ServoCommandKind kind) {
    // Must choose the filter exactly as smooth_servo_targets does, or the answer would be about
    // the wrong table.
    switch (
        effective_servo_filter(state.servo.servo_filter_mode, state.servo.servo_lpf_alpha, kind)) {
        case ServoFilter::None:
            return false;
        case ServoFilter::FirstOrderLpf:
            // contains leaves the table unchanged. Asking through operator[] would add an unseeded
            // row and suppress the real seeding read.
            return !state.servo.servo_lpf_state.contains(slave_id);
        case ServoFilter::SecondOrderCriticallyDamped:
            return !state.servo.servo_damped_state.contains(slave_id);
    }
    return false;
}

// Both lists have to count as zero. A single gain in either one that does not is enough to make
// this false, and the command is then treated as one that applies force.
bool gains_apply_no_force(std::span<const float> kp, std::span<const float> kd) {
    return all_count_as_zero(kp) && all_count_as_zero(kd);
}

// The clamp and the smoothing shared by every command, which run after its guard: `targets` (one
// per joint of `joints`) in, what the command sends out.
Result<std::vector<float>> servo_positions(DeviceState& state, std::uint8_t slave_id,
                                           JointRange joints, std::span<const float> targets,
                                           ServoCommandKind kind, const rt::StopToken& token) {
    // The limits are looked up before any filter is touched, so a slave without them is refused
    // without a seeding read and without a change to its filter rows.
    const JointLimitRow* limits = joint_limit_row(state, slave_id);
    if (!limits) return no_joint_limits_error(slave_id);
    std::vector<float> positions(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Clamping comes before smoothing, so that the filter heads for a target inside the
        // joint's range. The offset selects the joint's own pair: for the thumb, element 0 uses
        // the limits of joint 16.
        positions[i] = clamp_to_limit_pair(targets[i], (*limits)[joints.first + i]);
    }
    // Smoothing overwrites positions in place, and an error in it ends the command before a block
    // is made.
    KX_TRY(smooth_servo_targets(state, slave_id, joints, positions, kind, *limits, token));
    return positions;
}

// Groups of (kp, kd, position, velocity, torque 0) for the finger and thumb blocks.
template <std::size_t N>
std::array<float, N * kMitSetWords> mit_groups(std::span<const float, N> kp,
                                               std::span<const float, N> kd,
                                               const std::vector<float>& positions,
                                               std::span<const float, N> velocities) {
    // Joint k's group starts at kMitSetWords * k. The gains and velocities have their length fixed
    // by type, but positions does not: it must hold at least N values, which servo_positions
    // ensures by returning one per target.
    std::array<float, N * kMitSetWords> values{};
    for (std::size_t k = 0; k < N; ++k) {
        values[kMitSetWords * k + 0] = kp[k];
        values[kMitSetWords * k + 1] = kd[k];
        values[kMitSetWords * k + 2] = positions[k];
        values[kMitSetWords * k + 3] = velocities[k];
        values[kMitSetWords * k + 4] = 0.0f;
    }
    return values;
}

}  // namespace

modbus::CommandCall servo_joint_call(DeviceState& state, std::uint8_t slave_id,
                                     std::uint16_t joint_id, float target_pos, float target_vel,
                                     float kp, float kd, const rt::StopToken& token) {
    // Comes before the joint check, so even a command with a bad joint id ends a running
    // trajectory.
    state.motion.begin_motion();
    KX_TRY(check_joint_id(joint_id));
    const float gains[] = {kp, kd};
    // A range of one joint is written with the following joint as its second bound: joint 5 gives
    // {5, 6}. The check above rules out an id of 65535, for which the cast would wrap to 0.
    const JointRange joint{joint_id, static_cast<std::uint16_t>(joint_id + 1)};
    // The lambda captures this function's locals by reference, so it must have run by the time the
    // function returns. The same holds for the other three commands.
    return command_call(
        state, slave_id, DrivenJoints::joints(joint, !all_count_as_zero(gains)),
        CommandBlock::once(kJointMitCommandRegister), [&]() -> Result<JointMitBlock> {
            const float targets[] = {target_pos};
            auto positions =
                servo_positions(state, slave_id, joint, targets, ServoCommandKind::Joint, token);
            if (!positions.ok()) return std::move(positions).error();
            // The position is the smoothed one and the last value is the feed-forward torque,
            // fixed at 0.
            return joint_mit_block(joint_id, {kp, kd, (*positions)[0], target_vel, 0.0f});
        });
}

modbus::CommandCall servo_hand_call(DeviceState& state, std::uint8_t slave_id,
                                    std::span<const float> target_positions,
                                    std::span<const float> target_velocities, float kp, float kd,
                                    const rt::StopToken& token) {
    state.motion.begin_motion();
    // The lists have run-time lengths here, unlike the fixed spans of the finger and thumb forms.
    // A longer list would make servo_positions index the limits past the last joint.
    if (target_positions.size() != kJointCount) {
        return Error::runtime("target_positions must have 21 elements");
    }
    if (target_velocities.size() != kJointCount) {
        return Error::runtime("target_velocities must have 21 elements");
    }
    const float gains[] = {kp, kd};
    return command_call(
        state, slave_id, DrivenJoints::joints(kAllJoints, !all_count_as_zero(gains)),
        CommandBlock::once(kHandMitBlockRegister), [&]() -> Result<HandMitBlock> {
            auto positions = servo_positions(state, slave_id, kAllJoints, target_positions,
                                             ServoCommandKind::Group, token);
            if (!positions.ok()) return std::move(positions).error();
            // The hand block takes one list per quantity rather than a group per joint, so the two
            // gains are repeated for each joint.
            const std::vector<float> kp_values(kJointCount, kp);
            const std::vector<float> kd_values(kJointCount, kd);
            const std::vector<float> torques(kJointCount, 0.0f);
            return hand_mit_block({kp_values, kd_values, *positions, target_velocities, torques});
        });
}

modbus::CommandCall servo_finger_call(DeviceState& state, std::uint8_t slave_id,
                                      std::uint16_t finger_index, FingerSpan target_positions,
                                      FingerSpan target_velocities, FingerSpan kp, FingerSpan kd,
                                      const rt::StopToken& token) {
    // The joint range comes from the finger index and everything below depends on it, so it is
    // resolved first. This is why a bad index leaves a running motion alone.
    auto joints = finger_joints(finger_index);
    if (!joints.ok()) return std::move(joints).error();
    state.motion.begin_motion();
    return command_call(
        state, slave_id, DrivenJoints::joints(*joints, !gains_apply_no_force(kp, kd)),
        CommandBlock::once(kFingerMitCommandRegister), [&]() -> Result<FingerMitBlock> {
            auto positions = servo_positions(state, slave_id, *joints, target_positions,
                                             ServoCommandKind::Group, token);
            if (!positions.ok()) return std::move(positions).error();
            // The finger index goes into the block as well, because all fingers are commanded
            // through the same register.
            return finger_mit_block(
                finger_index, mit_groups<kFingerJointCount>(kp, kd, *positions, target_velocities));
        });
}

modbus::CommandCall servo_thumb_call(DeviceState& state, std::uint8_t slave_id,
                                     ThumbSpan target_positions, ThumbSpan target_velocities,
                                     ThumbSpan kp, ThumbSpan kd, const rt::StopToken& token) {
    // No argument check is needed: the thumb's joints are fixed and the span types fix the length
    // of each list.
    state.motion.begin_motion();
    return command_call(
        state, slave_id, DrivenJoints::joints(kThumbJoints, !gains_apply_no_force(kp, kd)),
        CommandBlock::once(kThumbMitCommandRegister), [&]() -> Result<ThumbMitBlock> {
            auto positions = servo_positions(state, slave_id, kThumbJoints, target_positions,
                                             ServoCommandKind::Group, token);
            if (!positions.ok()) return std::move(positions).error();
            return thumb_mit_block(
                mit_groups<kThumbJointCount>(kp, kd, *positions, target_velocities));
        });
}

Status servo_joint(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                   float target_pos, float target_vel, float kp, float kd,
                   const rt::StopToken& token) {
    // A CommandCall can hold an error in place of a write, so a refusal met while building the
    // call is handed to send_command and not tested here.
    return modbus::send_command(
        state.bus,
        servo_joint_call(state, slave_id, joint_id, target_pos, target_vel, kp, kd, token), token);
}

// The answer holds for the settings and filter rows as they are now, so it should be used under
// the same hold of the lock as the command it is asked for.
bool servo_joint_reads_first(const DeviceState& state, std::uint8_t slave_id) {
    return smoothing_reads_first(state, slave_id, ServoCommandKind::Joint);
}

bool servo_group_reads_first(const DeviceState& state, std::uint8_t slave_id) {
    return smoothing_reads_first(state, slave_id, ServoCommandKind::Group);
}

}  // namespace kx::zelko
