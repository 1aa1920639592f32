// Rows that exist only in the test copy of the module, for the servo methods: what the context
// keeps of motions and servo drag, which no method of the module reports.
#include <cstdint>
#include <utility>

#include "python/binding/method_frame.hpp"

namespace kx::py {

namespace {

using zelko::DeviceState;

Result<std::uint64_t> motion_session(DeviceState& state, const rt::StopToken&) {
    return state.motion.motion_session;
}

// (streams, worker running).
Result<std::pair<std::uint64_t, bool>> servo_drag_status(DeviceState& state, const rt::StopToken&) {
    return std::pair<std::uint64_t, bool>{state.servo.servo_drag_streams.size(),
                                          state.servo.servo_drag_worker_running};
}

constexpr auto kMotionSession = device_method<&motion_session, shape::Blocking>(
    "probe_motion_session", "The context's motion session counter.");
constexpr auto kServoDragStatus = device_method<&servo_drag_status, shape::Blocking>(
    "probe_servo_drag_status", "The number of drag streams and whether a worker runs.");

[[maybe_unused]] const bool registered =
    register_device_methods<kMotionSession, kServoDragStatus>("tests/probe/servo_probe_rows");

}  // namespace

}  // namespace kx::py
