// Replies that may still arrive on a line after their exchanges were given up, by the address
// they will carry. A late reply can only be taken for the answer to a request whose reply may
// carry that address: a request to one slave refuses a reply from another by its address. So the
// line must fall quiet before a request only when a late reply could pass for its answer: one
// from the same slave, or one whose address is unknown (a broadcast, which any slave may answer,
// or the rest of a frame that had begun to arrive), or any at all before a broadcast.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "utils/runtime/clock.hpp"

namespace kx::serial {

// Addresses are 8-bit; none means "any address".
using ReplyAddress = std::optional<std::uint8_t>;

// The address the replies to a request for `slave_id` carry: any, for the broadcast id 0.
constexpr ReplyAddress replies_from(std::uint8_t slave_id) {
    return slave_id == 0 ? ReplyAddress{} : ReplyAddress{slave_id};
}

class LateReplies {
public:
    using TimePoint = rt::Clock::time_point;

    // An exchange whose late reply would carry `from` (none: any address) was given up at `at`.
    void expect(ReplyAddress from, TimePoint at);
    // The latest moment an exchange was given up whose late reply could pass for the answer to a
    // request that accepts `accepted` (none: a broadcast, which accepts any address); nothing
    // when no such reply can come.
    std::optional<TimePoint> owed(ReplyAddress accepted) const;
    // The line fell quiet for a request that accepts `accepted`: no late reply that could pass
    // for its answer is expected any more.
    void settle(ReplyAddress accepted);
    // Whether any late reply is still expected (for tests and diagnostics).
    bool expected() const { return owed(std::nullopt).has_value(); }

private:
    std::array<std::optional<TimePoint>, 256> from_address_{};
    std::optional<TimePoint> from_anyone_;
};

}  // namespace kx::serial
