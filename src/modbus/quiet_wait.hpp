// The wait for a quiet line. A reply may come after its exchange was given up (serial/
// late_replies.hpp, reply_marks.hpp), and a late reply must never answer a later request. So
// where one could, before the request goes out, whatever arrives is read and dropped until the
// line has brought nothing for one quiet time after the latest moment a late reply may still come.
//
// The wait is a stop point: a stopped token ends it as cancelled, and the marks stay. A line that
// never falls quiet (a device that keeps talking) fails the wait after a bounded time instead of
// holding the call for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "serial/late_replies.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

using serial::kLineQuietTime;
// How long a wait for a quiet line goes on while input keeps coming: from its start, or from the
// moment of the mark waited for where that is later (a mark dated ahead, serial/late_replies.hpp).
inline constexpr std::chrono::milliseconds kQuietWaitLimit{1000};

// Waits at most until the given time for input, drops what came and says how much (bytes or
// frames); 0 when nothing came. May return earlier with 0 (the wait then sleeps the rest). What
// it drops it notes where the marks are kept, which the wait then asks again.
using DropPoll = std::function<Result<std::size_t>(rt::Clock::time_point until)>;
// The moment from which the quiet time counts now: the latest of the marks waited for, the last
// arrival among them; nothing when none stands.
using OwedSince = std::function<std::optional<rt::Clock::time_point>()>;

// What a look that brought nothing saw: the line at the moment it began (a read of the input
// that waits no longer than it must), or the line until it returned (a call that hands over what
// came while it ran, however long it lasted: the host's CAN receive).
enum class LookSees : std::uint8_t { WhenItBegins, UntilItReturns };

// A wait for a quiet line that ended quiet.
struct QuietLine {
    std::size_t dropped = 0;  // bytes or frames
    // The moment the line was found empty: taken before the look that brought nothing, or, where
    // a look sees until it returns, after it.
    rt::Clock::time_point looked_at{};
};

// Polls until nothing has come for kLineQuietTime after the moment `owed` gives, asked again
// after every poll (what a poll drops may move it later, or settle a mark), and then until a look
// that saw the line after it brings nothing (`sees`: a look that sees until it returns and
// returns past that moment is that look): a mark is never let go by time alone, and bytes that came
// before a mark's moment never shorten its quiet time. Returns how much was dropped;
// Error::cancelled() when `token` stops; a poll's error unchanged; "Stale input kept arriving for
// 1s after an abandoned request" when the line never falls quiet. What a poll drops is the poll's
// to note as it goes: a wait that fails or is stopped tells nothing of it.
Result<QuietLine> wait_until_quiet(const OwedSince& owed, const DropPoll& poll,
                                   const rt::StopToken& token,
                                   LookSees sees = LookSees::WhenItBegins);

}  // namespace kx::modbus
