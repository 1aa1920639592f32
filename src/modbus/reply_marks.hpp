// The replies a CAN FD link still owes, and its turns: the rule of serial/late_replies.hpp on a
// link whose frames carry a reply identifier (the slave and master bytes).
//
// A link holds frames back by identifier (the adapters keep the frames of other identifiers for
// the calls that expect them, and a host's receive may too), so a look at the link sees only the
// identifiers the request that makes it would take: its slave and master bytes, and, where the
// link takes a reply under another master byte too (ZQWL: master 1 or the slave's own id), those.
// Each mark therefore says under which identifiers its replies may still be held, and only a look
// at one of them, after the mark's quiet time, lets the mark go for that identifier: a mark of a
// request to slave s owes the replies under s (and its master byte, or the ones the link takes);
// a mark of a request to the broadcast id 0 owes them under every slave byte (the hands' own ids,
// or 0: none is known to leave the broadcast unanswered, nor which identifier it answers under),
// and goes for each slave byte only as a look at that one finds it empty.
//
// A frame read away settles only the mark of the request it answers: the one mark whose
// identifiers and request it fits (slave, function code, byte count or echo, as the framing
// judges an answer); where it fits several, or a broadcast's, it settles none, and the marks wait
// out their time. A frame that fits none may be followed by more, and marks its identifier from
// when it came. A request takes only a reply under its own slave byte (0 for the broadcast), so
// it waits only for the marks that may be held under the identifiers it takes.
//
// A request's bound on a CAN FD link is the later of the moment its exchange ended and the
// moment its transmit step returned plus the link's receive limit: the longest a silent receive
// of the link takes (an adapter's attempts, each its bounded read and longest back-off), or, for
// the host's callables, whose receive waits as long as the host makes it, one attempt time. So a
// receive that gives up at its own bound dates its mark there, and one that ended early (an
// answer refused, a receive or transmit that failed, a closed adapter) as late as a silent one.
//
// A look is one bounded read of the link (for the host's callables, one call of the receive,
// which lasts as long as the host makes it): one that brought nothing saw the link until it
// returned, so the wait ends with the first empty look that returns after the quiet time.
//
// Turns: two exchanges whose replies could pass for each other's (one group, the same slave byte
// or either of them the broadcast id) never overlap on one link; the second waits, first come
// first served, for the first to end, from its wait for a quiet link to the end of its reply.
// Exchanges of other identifiers interleave as the adapters allow.
//
// Each adapter keeps its own (the frames of one link never reach another; a device opened again
// on the same bus hears a late reply just as well), and so does the link of the host's CAN
// callables.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "modbus/can_frame.hpp"
#include "modbus/quiet_wait.hpp"
#include "serial/late_replies.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

// The slave and master bytes of an identifier: what a reply shares with its request.
constexpr std::uint32_t reply_key(std::uint32_t can_id) {
    return can_id & 0x00FFFF00u;
}

// Which master bytes a link tells apart.
enum class MasterBytes : std::uint8_t {
    Exact,  // a reply is its request's only under the request's master byte
    Any,    // a reply may carry another master byte (1, or the slave's own id)
};

// One look of the wait for a quiet link before a request expecting `expected_can_id`: drops the
// frames the link holds or one bounded look (ending by `until`, or, for the host's callables, when
// the receive returns) brings that the request would take, and gives them; nothing when none came.
using DropReplyFrames = std::function<Result<std::vector<CanFrame>>(std::uint32_t expected_can_id,
                                                                    rt::Clock::time_point until)>;

// A leaf lock guards each link's marks and turns: its holder calls nothing else.
class ReplyMarks {
public:
    class Turn;

    explicit ReplyMarks(MasterBytes masters = MasterBytes::Exact) : masters_(masters) {}
    ReplyMarks(const ReplyMarks&) = delete;
    ReplyMarks& operator=(const ReplyMarks&) = delete;

    // Waits, first come first served, until no exchange whose replies could pass for this one's
    // is on the link (a stop point: Error::cancelled()).
    Result<Turn> take(std::uint8_t slave_id, std::uint32_t expected_can_id,
                      const rt::StopToken& token);

    // When a request to `slave_id` expecting `expected_can_id`, asking `question`, would find its
    // quiet time counting from (the latest of the marks whose reply could pass for its answer);
    // nothing when none stands. For tests and diagnostics.
    std::optional<rt::Clock::time_point> owed(std::uint8_t slave_id, std::uint32_t expected_can_id,
                                              serial::Question question) const;
    // Forgets every mark (a test starting without late replies).
    void clear_all();

private:
    struct Holder {
        std::uint8_t group;
        std::uint8_t slave;
        bool holding = false;
    };
    // The replies still owed to the requests of one shape, or a frame that answered none.
    struct Mark {
        std::uint8_t slave = 0;   // the request's slave byte; 0: the broadcast
        std::uint8_t master = 0;  // the request's master byte
        serial::Question question = serial::Question::Other;
        // The request frame whose replies are owed; empty for a frame that answered no request
        // (then owed under its own identifier only) and for a broadcast (any shape).
        std::vector<std::uint8_t> request;
        bool stray = false;              // a frame that answered no request
        std::uint16_t owed = 1;          // how many replies (not counted for a broadcast)
        rt::Clock::time_point latest{};  // the latest moment a quiet time counts from
        // Identifiers (slave byte << 8 | master byte) that a look found empty after the quiet time.
        std::vector<std::uint16_t> looked;
    };
    using Key = std::uint16_t;

    std::uint8_t group_of(std::uint32_t can_id) const;
    bool conflicts(const Holder& a, const Holder& b) const;
    bool may_hold(std::list<Holder>::const_iterator me) const;
    void release(std::list<Holder>::iterator me);

    // The identifiers a request expecting `expected_can_id` takes, and so the ones its look sees.
    std::vector<Key> seen_by(std::uint32_t expected_can_id) const;
    // Whether a reply of `mark` may still be held under `key`.
    bool held_under(const Mark& mark, Key key) const;
    bool held_under_any(const Mark& mark, std::span<const Key> keys) const;
    std::optional<rt::Clock::time_point> owed_locked(std::span<const Key> keys,
                                                     serial::Question asked) const;
    void expect(Mark mark);
    // A frame read away at `at`: settles the mark of the request it answers, if it is one only.
    void arrived(const CanFrame& frame, rt::Clock::time_point at);
    // A look at `keys` that brought nothing returned at `at`.
    void found_empty(std::span<const Key> keys, rt::Clock::time_point at);
    bool nothing_owed_under(std::span<const Key> keys) const;

    const MasterBytes masters_;
    mutable std::mutex mutex_;
    std::condition_variable turns_changed_;
    std::list<Holder> holders_;  // holding and waiting, in the order they came
    std::list<Mark> marks_;
};

// One exchange's turn on its link. Ends when destroyed; a turn whose request was handed to the
// transmit step and that was not told how it ended leaves its replies owed from then.
class ReplyMarks::Turn {
public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

    // Waits for a quiet link where a reply still owed could pass for the answer to `request`
    // (asking `question`; empty for a wait that sends nothing): `drop` looks until the marks'
    // quiet time has passed and a look found nothing, and each frame it drops settles the reply
    // it is, where it answers one owed request only, or else marks its identifier from when it
    // came. Errors as wait_until_quiet; the marks stay on an error.
    Status make_ready(std::span<const std::uint8_t> request, serial::Question question,
                      const DropReplyFrames& drop, const rt::StopToken& token);
    // The request goes to the transmit step: from now on its replies are owed.
    void handed();
    // The exchange ended: `own_answer` when it took a reply that was its request's own;
    // `bound` the request's bound (above).
    void ended(bool own_answer, rt::Clock::time_point bound);

private:
    friend class ReplyMarks;
    Turn(ReplyMarks& marks, std::list<Holder>::iterator me, std::uint32_t expected_can_id)
        : marks_(&marks), me_(me), expected_can_id_(expected_can_id) {}

    ReplyMarks* marks_;
    std::list<Holder>::iterator me_;
    std::uint32_t expected_can_id_;
    std::vector<std::uint8_t> request_;
    serial::Question question_ = serial::Question::Other;
    bool handed_ = false;
    bool answer_is_own_ = false;
};

}  // namespace kx::modbus
