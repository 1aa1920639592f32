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

Result<QuietLine> wait_until_quiet(Clock::time_point quiet_since, const DropPoll& poll,
                                   const rt::StopToken& token) {
    // A mark may be dated ahead (a probe's, from its bound): the limit counts from then.
    const Clock::time_point give_up =
        rt::saturating_add(std::max(Clock::now(), quiet_since), kQuietWaitLimit);
    std::size_t dropped = 0;
    for (;;) {
        if (token.stop_requested()) return Error::cancelled();
        const Clock::time_point now = Clock::now();
        const Clock::time_point quiet_at = rt::saturating_add(quiet_since, kLineQuietTime);
        // Once the quiet time has passed, one look that brings nothing ends the wait: what came
        // meanwhile, with nobody reading, is dropped and starts the quiet time afresh.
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
            quiet_since = Clock::now();
        } else if (quiet) {
            return QuietLine{dropped, now};
        } else if (rt::sleep_until(until, token) == rt::WaitOutcome::Interrupted) {
            return Error::cancelled();
        }
    }
}

}  // namespace kx::modbus
