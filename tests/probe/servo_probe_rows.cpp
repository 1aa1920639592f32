// Rows that exist only in the test copy of the module, for the servo methods: what the context
// keeps of motions and servo drag, which no method of the module reports.
#include <cstdint>
#include <utility>

#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"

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

// After the kit's own blocks of DeviceContext.
constexpr RowBlock kProbeRows{.label = "tests/probe/servo_probe_rows",
                              .owner = &device_context_cell,
                              .class_rank = 102,
                              .stub_rank = 102};

KX_ROW(kMotionSession, kProbeRows,
       device_method<&motion_session, shape::Blocking>("probe_motion_session",
                                                       "The context's motion session counter."));
KX_ROW(kServoDragStatus, kProbeRows,
       device_method<&servo_drag_status, shape::Blocking>(
           "probe_servo_drag_status", "The number of drag streams and whether a worker runs."));

}  // namespace

}  // namespace kx::py
