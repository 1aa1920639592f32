// What the three CAN FD adapters share on their receive side: the decomposition of an
// identifier, the rules by which a frame is accepted as the reply to a request, the receive
// loop with its attempt counts and back-off sleeps, and the text of frame data in Debug dumps.
//
// There is no reader thread: a receive hook polls its device on the thread of the exchange,
// one bounded read per attempt, and sleeps only while it holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "can/adapter_time.hpp"
#include "modbus/can_frame.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/reply_marks.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::can {

// Identifier bits 16..23 hold the slave id, bits 8..15 the master id, bits 0..7 the length of
// the unpadded Modbus frame.
constexpr std::uint8_t slave_of(std::uint32_t can_id) {
    return static_cast<std::uint8_t>((can_id >> 16) & 0xFF);
}
constexpr std::uint8_t master_of(std::uint32_t can_id) {
    return static_cast<std::uint8_t>((can_id >> 8) & 0xFF);
}

// A received identifier with this bit reports a bus error and is never a reply.
inline constexpr std::uint32_t kErrorFrameBit = 0x20000000;

// Veldlink and SocketCAN: the reply carries exactly the request's slave and master ids.
bool exact_reply_match(std::uint32_t expected_id, std::uint32_t got_id);

// ZQWL: the slave id must agree; the ZQWL firmware answers with master 1 or with the slave's own
// id as often as with the request's master id, so all three are accepted.
bool zqwl_reply_match(std::uint32_t expected_id, std::uint32_t got_id);

// Attempts of one receive call: 200 while a firmware transfer runs, else the adapter's own count.
int rx_attempts(bool dfu, int normal_attempts);

// Sleep after an attempt that brought no candidate: 1 ms for the first five, 2 ms for the next
// five, 3 ms from then on.
std::chrono::milliseconds rx_backoff(int attempt);

struct RxFrame {
    std::uint32_t can_id = 0;
    std::vector<std::uint8_t> data;
};

// One receive call, parameterised by the adapter. `fetch` takes the adapter lock itself and
// returns at most one candidate (a data frame, never an error frame), nothing when the attempt
// brought none, or an error that ends the call at once.
struct RxLoop {
    int attempts = 0;
    std::function<Result<std::optional<RxFrame>>(int attempt)> fetch;
    std::function<bool(const RxFrame&)> matches;
    std::function<void(const RxFrame&)> on_received;   // the "received" line
    std::function<void(const RxFrame&)> on_matched;    // optional
    std::function<void(const RxFrame&)> on_rejected;   // optional
    std::function<void(const Error&)> on_fetch_error;  // optional (the Warn line)
    std::function<void()> on_exhausted;                // buffer clearing and log
    // The back-off between attempts that brought nothing (the adapter's own time).
    std::function<void(rt::Clock::duration)> sleep = system_adapter_time().sleep;
};

// Runs the loop; returns the matching frame, or (0, no data) when none came.
modbus::CanFrame run_rx_loop(const RxLoop& loop);

// One look of an adapter for the drain of a dirty reply identifier: takes its adapter lock,
// throws away the held-back frames that would answer `expected_can_id` and those one bounded read
// (ending by `until`) brings, keeps every other frame as a receive would, and says how many went.
// A closed adapter brings nothing.
using DropReplyFrames =
    std::function<Result<std::size_t>(std::uint32_t expected_can_id, rt::Clock::time_point until)>;

// The reply guard an adapter installs with its receive hook: `marks` (the adapter's own) record
// the abandoned exchanges, and `drop` drains one before its next request.
modbus::CanReplyGuard adapter_reply_guard(modbus::ReplyMarks& marks, DropReplyFrames drop);

}  // namespace kx::can
