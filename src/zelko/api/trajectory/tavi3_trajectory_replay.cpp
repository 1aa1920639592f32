/*
 * Plays recorded positions back as a stream of motor commands, for the whole hand or for one
 * joint. Both functions validate the input, start a fixed-rate clock and then, for each sample,
 * derive a velocity from the following sample, send the command and wait for the step's deadline.
 * After the last period they send the final position once more with zero velocity. Each command
 * and wait passes on the stop token, and an error from either ends the run at once.
 */
#include "zelko/api/trajectory/tavi3_trajectory_replay.hpp"

#include <fmt/format.h>

#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_pacing.hpp"

namespace kx::zelko {

namespace {

// Degrees per second to rpm: the single-precision float nearest to 1/6.
constexpr float kRpmPerDegreePerSecond = 0.16666667f;
constexpr const char* kBeyondClock = "replay step reaches beyond the clock's range";

// Moving 2° in 0.01 s is 200°/s, or about 33.3 rpm. dt must already have passed
// check_recording_step, since it is the divisor here.
float feed_forward(float next, float current, float dt) {
    return ((next - current) / dt) * kRpmPerDegreePerSecond;
}

Error frame_length_error(std::size_t index, std::size_t length) {
    return Error::runtime(
        fmt::format("Frame {} has {} joints, expected {}", index, length, kJointCount));
}

// Starts the pacing of a run of `steps` samples, refused when its end is beyond the clock.
Result<FixedRateClock> start_run(float dt, std::size_t steps, const char* what) {
    // The clock is started before the check because the deadline of the last step counts from this
    // instant. Testing the end now keeps a run from failing part-way on a deadline the clock
    // cannot represent.
    FixedRateClock clock(rt::Clock::now(), time_step_us(dt));
    KX_TRY(check_run_fits_clock(clock, steps, what));
    return clock;
}

}  // namespace

Status replay_hand(DeviceState& state, std::uint8_t slave_id,
                   const std::vector<std::vector<float>>& trajectory, float dt, float kp, float kd,
                   const rt::StopToken& token) {
    if (trajectory.empty()) return Error::runtime("trajectory must not be empty");
    KX_TRY(check_recording_step(dt));
    KX_INFO(kTrajectoryLogTarget, "replay_hand: playing {} frames at dt={}s ({} joints)",
            trajectory.size(), text::fixed_f32(dt, 3), kJointCount);
    const std::vector<float> kp_list(kJointCount, kp);
    const std::vector<float> kd_list(kJointCount, kd);
    const std::vector<float> zeros(kJointCount, 0.0f);
    std::vector<float> velocities(kJointCount, 0.0f);
    auto clock = start_run(dt, trajectory.size(), "replay_hand");
    if (!clock) return std::move(clock).error();
    for (std::size_t i = 0; i < trajectory.size(); ++i) {
        const std::vector<float>& frame = trajectory[i];
        // Frames are not checked in advance, so a frame of the wrong length stops the run after
        // earlier frames have been sent.
        if (frame.size() != kJointCount) return frame_length_error(i, frame.size());
        if (i + 1 < trajectory.size()) {
            const std::vector<float>& next = trajectory[i + 1];
            // Protects the reads of next[j] below. If frame 5 is too short, the error comes before
            // frame 4 is sent; if it is too long, frame 4 still goes out and the exact test above
            // refuses frame 5 when it is reached.
            if (next.size() < kJointCount) return frame_length_error(i + 1, next.size());
            for (std::size_t j = 0; j < kJointCount; ++j) {
                velocities[j] = feed_forward(next[j], frame[j], dt);
            }
        } else {
            // The last frame has no successor, and the buffer still holds the velocities of the
            // frame before it, so it must be cleared or the hand would be driven onward.
            velocities.assign(kJointCount, 0.0f);
        }
        KX_TRY(
            hand_mit_command(state, slave_id, {kp_list, kd_list, frame, velocities, zeros}, token));
        // Sample i is followed by the deadline of step i + 1, so the last sample also gets a full
        // period before the hold. Deadlines count from the clock's start, so the time a command
        // takes does not add up over the run.
        KX_TRY(clock->sleep_until_step(i + 1, token, kBeyondClock));
    }
    // back() is valid because an empty trajectory was refused at the top.
    KX_TRY(hand_mit_command(state, slave_id, {kp_list, kd_list, trajectory.back(), zeros, zeros},
                            token));
    KX_INFO(kTrajectoryLogTarget, "replay_hand: playback complete");
    return {};
}

Status replay_joint(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                    const std::vector<float>& positions, float dt, float kp, float kd,
                    const rt::StopToken& token) {
    if (positions.empty()) return Error::runtime("positions must not be empty");
    KX_TRY(check_recording_step(dt));
    KX_INFO(kTrajectoryLogTarget, "replay_joint: J{} playing {} samples at dt={}s", joint_id,
            positions.size(), text::fixed_f32(dt, 3));
    auto clock = start_run(dt, positions.size(), "replay_joint");
    if (!clock) return std::move(clock).error();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // The last sample gets zero velocity, and so does the sole sample of a one-entry
        // recording, where positions[i + 1] would be out of range.
        const float velocity =
            i + 1 < positions.size() ? feed_forward(positions[i + 1], positions[i], dt) : 0.0f;
        KX_TRY(write_joint_mit_block(state, slave_id, joint_id,
                                     {kp, kd, positions[i], velocity, 0.0f},
                                     CommandOrigin::KitMotion, token));
        KX_TRY(clock->sleep_until_step(i + 1, token, kBeyondClock));
    }
    // Reached after the full run only: an error or a stop reported by the calls above returns
    // earlier and leaves the last streamed command as the final one.
    KX_TRY(write_joint_mit_block(state, slave_id, joint_id, {kp, kd, positions.back(), 0.0f, 0.0f},
                                 CommandOrigin::KitMotion, token));
    KX_INFO(kTrajectoryLogTarget, "replay_joint: J{} playback complete", joint_id);
    return {};
}

}  // namespace kx::zelko
