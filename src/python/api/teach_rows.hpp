// The teaching, replay and admittance rows of the trajectory family of DeviceContext. Each
// converts its arguments and returns a future at once; the work takes the context's lock and
// keeps it for the whole run (teaching and replay sleep with it held), so every other call on
// the context waits meanwhile. The rows are registered, in this order, by the one list of
// trajectory.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "python/binding/method_row.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_admittance.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_replay.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_teach.hpp"

namespace kx::py::teach {

using Values = std::vector<float>;

// Reads neither the state nor its arguments; the body below is the whole operation. The parameter
// list still matters: between the state and the stop token stand eight parameters, slave id, joint
// id and six floats, which line up with the eight argument names of kAdmittanceJoint.
inline Status admittance_joint(zelko::DeviceState&, std::uint8_t, std::uint16_t, float, float,
                               float, float, float, float, const rt::StopToken&) {
    return zelko::admittance_unavailable();
}

// The hand form takes four lists, for equilibrium, mass, damping and stiffness, where the joint
// form takes four floats. No list length is compared with the joint count, because the body looks
// at none of them.
inline Status admittance_hand(zelko::DeviceState&, std::uint8_t, const Values&, const Values&,
                              const Values&, const Values&, float, float, const rt::StopToken&) {
    return zelko::admittance_unavailable();
}

// With both gains and the feed-forward torque at zero nothing holds the joint while it records. A
// dt of 0.01 and a duration of 2 give about 200 positions, and the context stays locked for those
// two seconds. The returned list has the form that kReplayJoint takes as positions.
inline constexpr auto kTeachJoint = device_method<&zelko::teach_joint>(
    "tavi3_teach_joint", {"slave_id", "joint_id", "dt", "duration"},
    "Enter teaching (backdrive) mode for a single joint.\n"
    "\n"
    "Sets Kp=0, Kd=0, τ_ff=0 on the joint for free manual movement, records its position once\n"
    "per dt for the duration, then holds it at the last recorded position with soft gains.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    joint_id: Joint index (0-based)\n"
    "    dt: Recording interval in seconds\n"
    "    duration: Total recording time in seconds\n"
    "\n"
    "Returns:\n"
    "    List of recorded positions (one per dt sample)");
// Each sample is a whole pose, so the result is a list of lists, outer index time and inner index
// joint. That is the form kReplayHand takes as trajectory.
inline constexpr auto kTeachHand = device_method<&zelko::teach_hand>(
    "tavi3_teach_hand", {"slave_id", "dt", "duration"},
    "Enter teaching (backdrive) mode for all joints.\n"
    "\n"
    "Sets Kp=0, Kd=0, τ_ff=0 on all joints for free manual movement, records their positions\n"
    "once per dt for the duration, then holds them at the last recorded pose with soft gains.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    dt: Recording interval in seconds\n"
    "    duration: Total recording time in seconds\n"
    "\n"
    "Returns:\n"
    "    List of position arrays (each of length = joint count)");
// The list carries no timing of its own, so dt sets the speed: 200 positions recorded at 0.01 take
// about 2 seconds at the same dt and about 4 at 0.02.
inline constexpr auto kReplayJoint = device_method<&zelko::replay_joint>(
    "tavi3_replay_joint", {"slave_id", "joint_id", "positions", "dt", "kp", "kd"},
    "Replay a recorded single-joint trajectory.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    joint_id: Joint index (0-based)\n"
    "    positions: List of recorded positions\n"
    "    dt: Playback interval in seconds\n"
    "    kp: Position gain\n"
    "    kd: Velocity damping gain");
// Here kp and kd are given once for the call, not per joint or per sample.
inline constexpr auto kReplayHand = device_method<&zelko::replay_hand>(
    "tavi3_replay_hand", {"slave_id", "trajectory", "dt", "kp", "kd"},
    "Replay a recorded full-hand trajectory.\n"
    "\n"
    "Args:\n"
    "    slave_id: Slave device ID\n"
    "    trajectory: List of position arrays\n"
    "    dt: Playback interval in seconds\n"
    "    kp: Position gain\n"
    "    kd: Velocity damping gain");
// The names follow the parameter order of admittance_joint. The last six are all floats, so
// swapping two names would still compile and bind a keyword to the wrong parameter.
inline constexpr auto kAdmittanceJoint = device_method<&admittance_joint>(
    "tavi3_admittance_joint",
    {"slave_id", "joint_id", "equilibrium_pos", "mass", "damping", "stiffness", "dt", "duration"},
    "[RESERVED] Single joint admittance control.\n"
    "\n"
    "Requires tactile sensor integration (not yet implemented).");
inline constexpr auto kAdmittanceHand = device_method<&admittance_hand>(
    "tavi3_admittance_hand",
    {"slave_id", "equilibrium_positions", "mass", "damping", "stiffness", "dt", "duration"},
    "[RESERVED] Full hand admittance control.\n"
    "\n"
    "Requires tactile sensor integration (not yet implemented).");

}  // namespace kx::py::teach
