#include "modbus/quiet_wait.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/runtime/sleep.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

using rt::Clock;

// The longest single poll: a stop is noticed within this time, and a host callable that returns
// at once is not asked more often than this.
constexpr auto kPollStep = std::chrono::milliseconds(5);

}  // namespace

Result<QuietLine> wait_until_quiet(const OwedSince& owed, const DropPoll& poll,
                                   const rt::StopToken& token, LookSees sees) {
    const Clock::time_point start = Clock::now();
    // A mark may be dated ahead (a request's bound): the limit counts from then.
    const Clock::time_point give_up =
        rt::saturating_add(std::max(start, owed().value_or(start)), kQuietWaitLimit);
    std::size_t dropped = 0;
    for (;;) {
        if (token.stop_requested()) return Error::cancelled();
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> since = owed();
        const Clock::time_point quiet_at =
            since ? rt::saturating_add(*since, kLineQuietTime) : Clock::time_point::min();
        // Once the quiet time has passed, one look that brings nothing ends the wait: what came
        // meanwhile, with nobody reading, is dropped, and the marks say how long to wait on.
        const bool quiet = now >= quiet_at;
        if (!quiet && now >= give_up) {
            return Error::runtime(
                fmt::format("Stale input kept arriving for {} after an abandoned request",
                            text::duration_text(kQuietWaitLimit)));
        }
        Clock::time_point until = quiet ? now : std::min({quiet_at, give_up, now + kPollStep});
        if (auto d = token.deadline()) until = std::min(until, *d);

        auto got = poll(until);
        if (!got.ok()) return std::move(got).error();
        if (*got > 0) {
            dropped += *got;
            continue;
        }
        if (sees == LookSees::UntilItReturns) {
            // The look saw the line until it returned: past the quiet time, it found it empty.
            const Clock::time_point returned = Clock::now();
            if (returned >= quiet_at) return QuietLine{dropped, returned};
        } else if (quiet) {
            return QuietLine{dropped, now};
        }
        if (rt::sleep_until(until, token) == rt::WaitOutcome::Interrupted) {
            return Error::cancelled();
        }
    }
}

}  // namespace kx::modbus
