/*
 * Tells whether a hand is present by reading a single register. Both overloads share
 * probe_in_scope and differ in the token that bounds the read: the caller's own, or a child of it
 * that also ends at the deadline.
 */
#include "zelko/api/device_info.hpp"

#include <fmt/format.h>

#include "modbus/device_ctx.hpp"

namespace kx::zelko {

namespace {

Result<std::optional<std::uint16_t>> probe_in_scope(DeviceState& state, std::uint8_t slave_id,
                                                    const rt::StopToken& scope) {
    auto words = modbus::read_holding_registers(state, slave_id, kSlaveIdRegister, 1, scope);
    if (!words.ok()) {
        // A stop must not pass for an absent hand, so it is the one read failure handed on.
        if (words.error().is_cancelled()) return std::move(words).error();
        return std::optional<std::uint16_t>{};
    }
    if (words->empty() || words->front() == 0) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{words->front()};
}

}  // namespace

Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    rt::Clock::time_point deadline,
                                                    const rt::StopToken& token) {
    const rt::StopToken scope = token.child_with_deadline(deadline);
    auto result = probe_in_scope(state, slave_id, scope);
    // The child token reports its deadline as a cancellation too. It becomes a timeout only if the
    // caller's token has not stopped; when both have happened, the cancellation wins.
    if (!result.ok() && result.error().is_cancelled() && !token.stop_requested() &&
        scope.own_deadline_passed()) {
        return Error::timed_out(fmt::format("slave[{}] probe_slave_id timed out", slave_id));
    }
    return result;
}

Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    const rt::StopToken& token) {
    return probe_in_scope(state, slave_id, token);
}

}  // namespace kx::zelko
