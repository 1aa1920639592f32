// A request takes only the answer to itself. The rest of what a serial line does about input
// follows from that rule, stated here once.
//
// - Input waiting on the line when a request is about to go out answers no request of its own:
//   it is stale, and the request reads it away first, on every path, whoever looked at the line
//   last (a watcher that saw nothing arrive may not have been told yet; modbus/rtu_client.hpp).
// - A reply answers a request only when it carries the request's slave (any, for the broadcast
//   id), its function code or its exception, for a read the byte count of the registers asked,
//   for a write the echo of the address and value or count. Any other whole frame is skipped;
//   one that cannot be read whole fails the exchange (modbus/rtu_exchange.hpp).
// - An exchange that ends without its whole, checked answer once its request began to go out (its
//   bound passed, its caller stopped it, its reply was refused, the line failed) is given up: its
//   reply, or the rest of it, may still come, and could pass for the answer of a later request.
//   The line keeps a mark of that late reply: the address it would carry and the moment of the
//   give-up. A reply to the broadcast id may come from any slave, and the rest of a reply that
//   had begun to arrive may look like anything: their marks are for any address.
// - A mark's quiet time ends kLineQuietTime after its moment: a hand that answers at all answers
//   within one attempt time. That is the line's premise: Modbus RTU carries no transaction id,
//   so a reply later than the quiet time after its give-up, in the shape of a later request of
//   the same slave, can be taken by that request.
// - Every read that finds stale bytes, whoever makes it and however its wait ends, marks the line
//   for any address at the end of that read (a read that waited began before they came): the
//   bytes may be the head of a late reply whose rest is still on its way. So a quiet time counts
//   from the last stale byte the line brought, not from the give-up.
// - A request goes out once the quiet time of every mark whose reply could pass for its answer
//   has ended, the line found empty after that: the marks of its own address and of any address;
//   before a broadcast, which takes a reply from any slave, every mark.
// - A mark owes its quiet time to the requests at the speed its exchange ran at: a late reply
//   sent at one speed is noise at another, never a frame that answers, and a change of speed
//   flushes the input. The marks left at another speed wait for the line to stand at it again.
// - A mark goes once its quiet time has ended and a look at the line that began after that found
//   it empty, by the next request of any address or by a wait for a quiet line. Until then it
//   stays, whatever exchanges went on meanwhile, and whether or not anyone holds the line open
//   while its quiet time lasts (serial/line_lock.hpp): a port opened again within it finds it. A
//   line that nobody holds goes once every mark's quiet time has ended, marks and all: whoever
//   opens the device after that flushes its input and reads the line away before a request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "utils/runtime/clock.hpp"

namespace kx::serial {

// One attempt time: after it, a hand that has not answered will not.
inline constexpr std::chrono::milliseconds kLineQuietTime{100};

// Addresses are 8-bit; none means "any address".
using ReplyAddress = std::optional<std::uint8_t>;

// The address the replies to a request for `slave_id` carry: any, for the broadcast id 0.
constexpr ReplyAddress replies_from(std::uint8_t slave_id) {
    return slave_id == 0 ? ReplyAddress{} : ReplyAddress{slave_id};
}

// Whether a reply that carries `address` is one that a request for `slave_id` takes.
constexpr bool takes_reply_from(std::uint8_t slave_id, std::uint8_t address) {
    const ReplyAddress accepted = replies_from(slave_id);
    return !accepted || *accepted == address;
}

// The marks of one line.
class LateReplies {
public:
    using TimePoint = rt::Clock::time_point;

    // A late reply that would carry `from` (none: any address) may come; `at`: the give-up, or
    // the moment stale bytes were found.
    void expect(ReplyAddress from, TimePoint at);
    // Whether a mark stands: the line may hold stale input, which the next request reads away.
    bool any() const { return latest_.has_value(); }
    // The moment from which the quiet time counts that a request accepting `accepted` (none: a
    // broadcast) waits out: the latest of the marks whose reply could pass for its answer;
    // nothing when there is none.
    std::optional<TimePoint> owed(ReplyAddress accepted) const;
    // Whether a request accepting `accepted` may go out at `now`.
    bool quiet_for(ReplyAddress accepted, TimePoint now) const;
    // A look at the line that began at `at` found it empty: the marks whose quiet time had ended
    // by then go.
    void found_empty(TimePoint at);

private:
    std::array<std::optional<TimePoint>, 256> from_address_{};
    std::optional<TimePoint> from_anyone_;
    std::optional<TimePoint> latest_;  // of all marks
};

}  // namespace kx::serial
