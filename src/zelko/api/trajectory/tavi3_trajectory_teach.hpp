// Teaching by hand: the joints are made fully compliant by MIT commands of zero gains and zero
// torque, their positions are sampled once per dt for the duration, and at the end they are held
// at the last sample with soft gains (kp 1.0, kd 0.2). The caller holds the context's lock for the
// whole run, sleeps included; teaching leaves motion_session alone.
//
// Refusals, after the lock and before anything is sent: "Duration must be positive" for a
// duration that is not finite and positive, "dt must be positive" for a dt that is not finite or
// is below 1 µs (an unpaced loop), and a recording longer than a recording may be (the lock would
// be held for longer than the clock can tell, or the samples would not fit in memory). A failed
// read or command ends the run with its error and discards the samples; no hold is sent then.
// Records at Info to `kx_tavi3_sdk::zelko::api::tavi3_trajectory`.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// n = ceil(duration / dt) samples of all 21 positions.
Result<std::vector<std::vector<float>>> teach_hand(DeviceState& state, std::uint8_t slave_id,
                                                   float dt, float duration,
                                                   const rt::StopToken& token);

// "joint_id must be 0..20" first; then as teach_hand on one joint's position.
Result<std::vector<float>> teach_joint(DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t joint_id, float dt, float duration,
                                       const rt::StopToken& token);

}  // namespace kx::zelko
