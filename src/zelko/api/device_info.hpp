// Identity reads of a hand.
#pragma once

#include <cstdint>
#include <optional>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Register SlaveId: non-zero on every hand that answers.
inline constexpr std::uint16_t kSlaveIdRegister = 108;

// Presence probe: one read of holding register 108 (count 1, one attempt). Gives the word when
// the read succeeds with a non-zero first word; a failed read (its error dropped), an empty
// reply or a zero word give nothing. When `deadline` passes during the Modbus RTU attempt, the
// probe ends with an error of kind TimedOut; a stop of `token` gives Error::cancelled(). It
// fails in no other way. The caller has exclusive use of `state`.
Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    rt::Clock::time_point deadline,
                                                    const rt::StopToken& token);
// Without a deadline of its own.
Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    const rt::StopToken& token);

}  // namespace kx::zelko
