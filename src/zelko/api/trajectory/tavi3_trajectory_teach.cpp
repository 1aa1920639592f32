/*
 * Records positions while the motors are commanded with zero gains, so that a person can move the
 * hand or a joint by hand. Both functions first run the shared preparation, which validates the
 * timing, bounds the run and reserves the memory, and only then send the first compliant command.
 * Each step reads the status, stores a sample, repeats the compliant command and waits for its
 * deadline. At the end the last sample is commanded with small gains to hold the pose, and the
 * recording is returned.
 */
#include "zelko/api/trajectory/tavi3_trajectory_teach.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_pacing.hpp"

namespace kx::zelko {

namespace {

// Gains of the closing hold. The recording loop itself runs with both gains at zero.
constexpr float kHoldKp = 1.0f;
constexpr float kHoldKd = 0.2f;

using HandPose = std::vector<float>;

// The checks and the reservation every teaching run makes before it sends anything.
template <class Sample>
Result<std::vector<Sample>> prepare_recording(const char* what, float dt, float duration,
                                              std::size_t bytes_per_sample, std::uint64_t& count,
                                              FixedRateClock& clock) {
    // These checks must precede the count, which divides by dt, and the count must be bounded
    // before memory is reserved for it.
    KX_TRY(check_recording_duration(duration));
    KX_TRY(check_recording_step(dt));
    count = recording_sample_count(duration, dt);
    KX_TRY(check_recording_size(count, bytes_per_sample, what));
    // This start only serves the range check. The callers keep the period and restart the clock
    // once the first command is out.
    clock = FixedRateClock(rt::Clock::now(), time_step_us(dt));
    KX_TRY(check_run_fits_clock(clock, count, what));
    std::vector<Sample> recording;
    try {
        // Reserving the list here turns a lack of memory for it into an error while the motors are
        // still untouched, and spares the loop a reallocation of the list.
        recording.reserve(count);
    } catch (const std::bad_alloc&) {
        return Error::runtime(
            fmt::format("{}: no memory for a recording of {} samples", what, count));
    }
    return recording;
}

Status hand_command(DeviceState& state, std::uint8_t slave_id, float kp, float kd,
                    const HandPose& positions, const rt::StopToken& token) {
    const std::vector<float> kp_list(kJointCount, kp);
    const std::vector<float> kd_list(kJointCount, kd);
    const std::vector<float> zeros(kJointCount, 0.0f);
    return hand_mit_command(state, slave_id, {kp_list, kd_list, positions, zeros, zeros}, token);
}

// With kp and kd at zero the position has no pull, so the zero pose does not drive the joints
// towards 0°.
Status compliant_hand(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    return hand_command(state, slave_id, 0.0f, 0.0f, HandPose(kJointCount, 0.0f), token);
}

Status compliant_joint(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                       const rt::StopToken& token) {
    return write_joint_mit_block(state, slave_id, joint_id, {}, CommandOrigin::KitMotion, token);
}

constexpr const char* kBeyondClock = "teaching step reaches beyond the clock's range";

}  // namespace

Result<std::vector<std::vector<float>>> teach_hand(DeviceState& state, std::uint8_t slave_id,
                                                   float dt, float duration,
                                                   const rt::StopToken& token) {
    std::uint64_t count = 0;
    // A placeholder with period 0, which prepare_recording replaces once the timing is accepted;
    // it must not pace anything before that.
    FixedRateClock clock(rt::Clock::now(), 0);
    // The size bound counts the positions alone, 21 x 4 = 84 bytes per sample.
    auto prepared = prepare_recording<HandPose>("teach_hand", dt, duration,
                                                kJointCount * sizeof(float), count, clock);
    if (!prepared) return std::move(prepared).error();
    std::vector<HandPose> recording = std::move(*prepared);
    KX_INFO(kTrajectoryLogTarget,
            "teach_hand: entering full-hand teaching mode ({} joints), T={}s, dt={}s", kJointCount,
            text::fixed_f32(duration, 1), text::fixed_f32(dt, 3));
    KX_TRY(compliant_hand(state, slave_id, token));
    // Restarting keeps the time spent on preparation and on the first command out of the first
    // period. The period carries over from the prepared clock.
    clock = FixedRateClock(rt::Clock::now(), clock.period_us());
    for (std::uint64_t i = 0; i < count; ++i) {
        auto status = read_all_motor_status(state, slave_id, token);
        // A failed read, command or wait ends the run at once: the samples so far are dropped and
        // no hold is sent.
        if (!status) return std::move(status).error();
        HandPose pose(kJointCount, 0.0f);
        // The pose starts as zeros and takes at most 21 values, so a shorter status leaves zeros
        // in the remaining joints and a longer one is cut.
        std::copy_n(status->positions.begin(), std::min(kJointCount, status->positions.size()),
                    pose.begin());
        recording.push_back(std::move(pose));
        // The compliant command is renewed in each period, after the read, so the motors keep
        // receiving commands throughout the recording.
        KX_TRY(compliant_hand(state, slave_id, token));
        KX_TRY(clock.sleep_until_step(i + 1, token, kBeyondClock));
    }
    // Guards back() against a count of 0, which is possible only when duration / dt underflows to
    // zero.
    const HandPose hold = recording.empty() ? HandPose(kJointCount, 0.0f) : recording.back();
    KX_TRY(hand_command(state, slave_id, kHoldKp, kHoldKd, hold, token));
    // The logged length is samples x dt, not measured time: 1 s at 0.3 s per step records 4
    // samples and logs 1.2 s.
    KX_INFO(kTrajectoryLogTarget, "teach_hand: recorded {} samples ({}s)", recording.size(),
            text::fixed_f32(static_cast<float>(recording.size()) * dt, 1));
    return recording;
}

Result<std::vector<float>> teach_joint(DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t joint_id, float dt, float duration,
                                       const rt::StopToken& token) {
    // Refuses a bad joint id before anything is sent. Without it an id past the status would
    // simply record zeros below.
    KX_TRY(check_joint_id(joint_id));
    std::uint64_t count = 0;
    FixedRateClock clock(rt::Clock::now(), 0);
    auto prepared =
        prepare_recording<float>("teach_joint", dt, duration, sizeof(float), count, clock);
    if (!prepared) return std::move(prepared).error();
    std::vector<float> recording = std::move(*prepared);
    KX_INFO(kTrajectoryLogTarget, "teach_joint: J{} entering teaching mode, T={}s, dt={}s",
            joint_id, text::fixed_f32(duration, 1), text::fixed_f32(dt, 3));
    // From here on the joint has no stiffness until the hold at the end, so all refusals of the
    // input come earlier.
    KX_TRY(compliant_joint(state, slave_id, joint_id, token));
    clock = FixedRateClock(rt::Clock::now(), clock.period_us());
    for (std::uint64_t i = 0; i < count; ++i) {
        // Reads the status of all motors and keeps one entry, so a step costs the same read as in
        // teach_hand.
        auto status = read_all_motor_status(state, slave_id, token);
        if (!status) return std::move(status).error();
        recording.push_back(joint_id < status->positions.size() ? status->positions[joint_id]
                                                                : 0.0f);
        KX_TRY(compliant_joint(state, slave_id, joint_id, token));
        KX_TRY(clock.sleep_until_step(i + 1, token, kBeyondClock));
    }
    // Taken from the last sample, which was read before the final period, so a joint moved during
    // that wait is drawn back to the recorded position.
    const float hold = recording.empty() ? 0.0f : recording.back();
    KX_TRY(write_joint_mit_block(state, slave_id, joint_id, {kHoldKp, kHoldKd, hold, 0.0f, 0.0f},
                                 CommandOrigin::KitMotion, token));
    KX_INFO(kTrajectoryLogTarget, "teach_joint: J{} recorded {} samples, final pos: {}°", joint_id,
            recording.size(), text::fixed_f32(hold, 2));
    return recording;
}

}  // namespace kx::zelko
