// A request takes only the answer to itself, on every link: the serial line, and each CAN FD link
// (an adapter, or the host's CAN callables). The rule is stated here once, and these marks keep
// it on both; what follows says it of the line, and modbus/reply_marks.hpp what a CAN FD link
// makes of a line (an address is a reply's slave byte in a table of its master; a request's
// bound, the end of its link's receive; its turn, one exchange at a time among those that could
// take each other's replies, as the line lock makes one on a line).
//
// The premise: a hand that answers at all answers within one attempt time (kLineQuietTime) of its
// request's bound. Modbus RTU carries no transaction id, so a link cannot tell one reply of a
// shape from another; it holds back, instead, every reply that may still come from every request
// that could take it for its own.
//
// - Every request that goes out owes the line its replies: from its slave, or, for the broadcast
//   id, from every hand on the line. The line keeps a mark of them, dated at the request's bound,
//   when its exchange ends (it holds the line until then: nobody else looks meanwhile). The mark
//   stands until the request has taken its own reply or that reply can no longer come (a quiet
//   time after the bound), whatever ended the request: an answer, its bound, a stop at any
//   moment, a refused frame, a failed port, a closed context. Only an answer that was surely the
//   request's own reply leaves no mark: never a reply to the broadcast id (another hand may still
//   answer), nor an answer that a reply of another request could have been (below, presence
//   probes).
// - Input waiting on the line when a request is about to go out answers no request of its own:
//   it is stale, and the request reads it away first, on every path, whoever looked at the line
//   last (a watcher that saw nothing arrive may not have been told yet; modbus/rtu_client.hpp).
//   Every read that finds stale bytes, whoever makes it and however its wait ends, marks the line
//   for any address at the end of that read (a read that waited began before they came): the
//   bytes may be the head of a late reply whose rest is still on its way, so a quiet time counts
//   from the last stale byte too. Only bytes that make whole, checked reply frames, each one a
//   reply the line still owes from its address, leave no such mark: each settles the mark of the
//   reply it is (the earliest owed from that address), unless a reply to the broadcast id, which
//   it could be as well, may still come.
// - A reply answers a request only when it carries the request's slave (any, for the broadcast
//   id), its function code or its exception, for a read the byte count of the registers asked,
//   for a write the echo of the address and value or count. Any other whole frame is skipped;
//   one that cannot be read whole fails the exchange (modbus/rtu_exchange.hpp), and the rest of
//   it may look like anything: it marks the line for any address from the request's bound.
// - A request goes out once the quiet time of every mark whose reply could pass for its answer
//   has ended, the line found empty after that: the marks of its own address and of any address;
//   before a broadcast, which takes a reply from any slave, every mark. The marks are asked once
//   the line stands at the speed the request goes out at. A wait for a quiet line asks them again
//   after every read: it ends no sooner than the latest mark's quiet time, and bytes read before
//   a mark's date never shorten it.
// - So a reply later than the quiet time after its request's bound, in the shape of a later
//   request of the same slave, can be taken by that request. So can a frame of a request's shape
//   that something else put on the line (another program on the port): the hand's own reply then
//   comes after the exchange that took the frame, and requests of that shape made back to back
//   may each take the reply to the one before, until a pause longer than the hand's reply time
//   lets the next request find it stale and read it away. One program per port keeps such frames
//   off the line.
// - Several hands on one line answer each its own slave id, and every one of them answers the
//   broadcast id: a request to the broadcast id takes the first reply, and holds back every other
//   request until the other hands' replies can no longer come.
// - A mark holds whatever speed the line stands at, and whatever speed its exchange ran at. Where
//   the speed is physical a late reply sent at one speed is noise at another, but a pseudo-
//   terminal, a USB CDC-ACM device or a network serial bridge carries it whole whatever speed
//   either end set, and a port cannot tell which it is. A change of speed flushes the input and
//   keeps every mark.
// - A presence probe (Question::Presence: the read with which a search asks whether a hand
//   answers at an address, the same read whichever probe makes it) does not wait for the marks
//   that presence probes left: where a late reply of one comes whole, it is a true answer to
//   another, and where it does not, it is noise. Every other request waits for them, and a probe
//   waits for every other mark (stale bytes, the rest of a reply, a mark of any other request).
//   A probe may so take the reply of an earlier probe of its own address, the earliest one owed,
//   which its answer settles in place of its own; or, while a broadcast probe's replies may
//   still come, one of those, and then its answer settles nothing. Either way its own reply
//   stays owed until its bound and a quiet time after it, and answers no later request that is
//   not a probe (a search's identity reads, the reads of whoever opens the port after it).
// - A mark goes once its reply was settled, or once its quiet time has ended and a look at the
//   line that began after that found it empty, by the next request of any address or by a wait
//   for a quiet line. Until then it stays, whatever exchanges went on meanwhile, and whether or
//   not anyone holds the line open while its quiet time lasts (serial/line_lock.hpp): a port
//   opened again within it finds it. A line that nobody holds goes once every mark's quiet time
//   has ended, marks and all: whoever opens the device after that flushes its input and reads
//   the line away before a request.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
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

// What a request asks, as far as a late reply of another request may pass for its answer.
enum class Question : std::uint8_t {
    // Anything else: another request's late reply is a wrong or stale answer to it.
    Other,
    // Whether a hand answers at an address: a presence probe.
    Presence,
};

// Whether a request asking `asked` waits for the marks of late replies to requests that asked
// `of`: the one rule that tells presence probes apart.
constexpr bool waits_for(Question asked, Question of) {
    return asked != Question::Presence || of != Question::Presence;
}

// A reply that may still come: the address it would carry (none: any address) and what its
// request asked. Stale bytes, or the rest of a reply, are of no request: Question::Other.
struct LateReply {
    ReplyAddress from;
    Question question = Question::Other;
};

// Bytes found on the line: perhaps the head of a late reply whose rest is still on its way.
inline constexpr LateReply kStaleBytes{};

// The marks of one line.
class LateReplies {
public:
    using TimePoint = rt::Clock::time_point;

    // `reply` may come until a quiet time after `at`: a request's bound (a moment that may be
    // ahead), or the moment stale bytes were found. One more reply is owed from its address.
    void expect(LateReply reply, TimePoint at);
    // A request whose replies carry one address and which asked as `reply` says, bounded by
    // `bound`, took an answer that was surely its own or an earlier reply still owed from that
    // address: where one is owed, the earliest is settled and its own stays owed in its place
    // (until a quiet time after `bound` at least); else nothing stands for it.
    void answered(LateReply reply, TimePoint bound);
    // A whole, checked reply frame from `address` was read away as stale at `at`: settles the
    // earliest reply owed from that address whose quiet time has not ended, unless a reply from
    // any address may still come, which the frame could be as well. Whether it settled one.
    bool arrived(std::uint8_t address, TimePoint at);
    // Whether a reply that may carry any address (a broadcast's, the rest of a frame, stale
    // bytes) may still come at `now`.
    bool any_address_owed(TimePoint now) const;
    // Whether a mark stands: the line may hold stale input, which the next request reads away.
    bool any() const;
    // The moment from which the quiet time counts that a request accepting `accepted` (none: a
    // broadcast) and asking `asked` waits out: the latest of the marks whose reply could pass
    // for its answer; nothing when there is none.
    std::optional<TimePoint> owed(ReplyAddress accepted, Question asked) const;
    // Whether such a request may go out at `now`.
    bool quiet_for(ReplyAddress accepted, Question asked, TimePoint now) const;
    // Whether every mark's quiet time has ended by `now`.
    bool all_quiet(TimePoint now) const;
    // A look at the line that began at `at` found it empty: the marks whose quiet time had ended
    // by then go.
    void found_empty(TimePoint at);

private:
    static constexpr std::size_t kAnyAddress = 256;
    static constexpr std::size_t kQuestions = 2;
    // The replies still owed from one address (or any) to requests that asked one question.
    struct Mark {
        std::optional<TimePoint> latest;  // the latest moment a quiet time counts from
        std::uint16_t owed = 0;           // how many replies (one address only)
    };
    void settle(std::size_t question, Mark& mark);
    void recount(std::size_t question);

    // By question, then by address (the last: any address).
    std::array<std::array<Mark, 257>, kQuestions> marks_{};
    std::array<std::optional<TimePoint>, kQuestions> latest_{};  // of each question's marks
    std::array<std::uint16_t, kQuestions> standing_{};           // each question's marks set
};

}  // namespace kx::serial
