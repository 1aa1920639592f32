#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"

#include "utils/saturating_cast.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_pacing.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_start.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kGridBeyondClock = "trajectory time step reaches beyond the clock's range";

// The next grid point after `elapsed`: the truncation of elapsed / dt (saturating, NaN gives
// 0), plus one, wrapping as the 32-bit step counter it is.
std::uint64_t next_grid_step(float elapsed, float dt) {
    const auto done = saturating_cast<std::uint32_t>(elapsed / dt);
    return static_cast<std::uint32_t>(done + 1u);
}

}  // namespace

const DetectionServices& default_detection_services() {
    static const DetectionServices services;
    return services;
}

Status run_planned_motion(DeviceContext& context, const PlannedMotion& motion,
                          const DetectionServices& services, const rt::StopToken& token) {
    const std::size_t n = motion.plan.segments.size();
    std::vector<float> positions(n);
    std::vector<float> velocities(n);
    const FixedRateClock grid(rt::Clock::now(), time_step_us(motion.dt));
    for (;;) {
        const float elapsed = elapsed_seconds(grid.start(), rt::Clock::now());
        if (elapsed >= motion.plan.effective_duration) break;
        for (std::size_t i = 0; i < n; ++i) {
            positions[i] = motion.plan.segments[i].position(elapsed);
            velocities[i] = motion.plan.segments[i].velocity(elapsed) / kDegreesPerSecondPerRpm;
        }
        {
            auto guard = context.lock(token);
            if (!guard) return std::move(guard).error();
            DeviceState& state = **guard;
            if (!state.motion.is_current(motion.session)) {
                if (motion.on_interrupted) {
                    motion.on_interrupted(motion.session, state.motion.motion_session);
                }
                return {};
            }
            if (motion.detect) {
                auto stopped =
                    collision_detection_step(state, motion.slave_id, motion.joints, motion.kp,
                                             motion.kd, positions, services, token);
                if (!stopped) return std::move(stopped).error();
                if (*stopped) return {};
            }
            KX_TRY(motion.tick(state, positions, velocities, token));
            record_commanded_positions(state, motion.slave_id, motion.joints, positions);
        }
        KX_TRY(grid.sleep_until_step(next_grid_step(elapsed, motion.dt), token, kGridBeyondClock));
    }
    auto guard = context.lock(token);
    if (!guard) return std::move(guard).error();
    DeviceState& state = **guard;
    if (!state.motion.is_current(motion.session)) return {};
    KX_TRY(motion.hold(state, token));
    if (motion.on_complete) motion.on_complete();
    return {};
}

}  // namespace kx::zelko
