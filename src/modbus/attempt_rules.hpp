// The attempts of a register call over the Modbus RTU client: how many, how each is bounded, what
// a failed one logs and what ends the call. The verdict on one attempt is a plain function of the
// attempt's outcome, so that whichever thread waits for the attempt (a worker polling the serial
// port, or an event loop) follows the same rules with the same records and texts.
//
// Records go to `kx_tavi3_sdk::modbus::device_ctx`, with the call's operation text, which is made
// only for a record that is emitted or an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "modbus/rtu_exchange.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::modbus {

struct RegisterCall;

inline constexpr std::chrono::milliseconds kRtuAttemptTimeout{100};
inline constexpr int kRetryAttempts = 2;

enum class Delivery {
    // One attempt; an exception reply, a transport failure or a time-out (the last logged at
    // Debug only) fails the call with "{} failed".
    Once,
    // As Once, but a time-out fails the call with an error of kind TimedOut, "{} timeout": a
    // presence probe tells a hand that did not answer within its bound from a failed read.
    Within,
    // Up to kRetryAttempts attempts without pause; every failure, exception replies included,
    // leads to the next, and the last to "{} failed after {} attempts".
    Retried,
    // As Retried, but an exception reply fails the call at once with its message.
    RetriedUntilException,
    // One attempt of a write whose answer may be lost: a time-out or a transport failure is
    // logged at Warn and counts as done; an exception reply fails with its message.
    LostIsDone,
    // One attempt bounded by the rule's own time-out (the firmware update's block write): each
    // failure fails the call, a time-out with "{} timeout".
    Bounded,
};

struct AttemptRule {
    Delivery delivery = Delivery::Once;
    // The bound of each attempt.
    rt::Clock::duration timeout = kRtuAttemptTimeout;
};

// The verdict on attempt `n` (counted from 0) that ended in `outcome`: the call's result (the
// register words of a read, an empty list for a write, or the error), or nothing when another
// attempt follows. Logs the attempt's failure. A stopped attempt is Error::cancelled(), without a
// record and without a further attempt.
std::optional<Result<std::vector<std::uint16_t>>> judge_attempt(const RegisterCall& call, int n,
                                                                RtuOutcome outcome);

}  // namespace kx::modbus
