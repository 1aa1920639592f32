#include "modbus/rtu_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "modbus/quiet_wait.hpp"
#include "utils/logging/log.hpp"

namespace kx::modbus {

namespace {

using rt::Clock;

// The client works for the register layer and logs under its module.
constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::device_ctx";

// How often a blocked read comes back to look at the stop token. Deadlines of the token are
// honoured exactly; only an explicit stop waits up to this long to be noticed.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(5);

Clock::time_point next_wake(Clock::time_point deadline, const rt::StopToken& token) {
    Clock::time_point wake = std::min(deadline, Clock::now() + kStopCheckInterval);
    if (auto d = token.deadline()) wake = std::min(wake, *d);
    return wake;
}

// Between two waits: what ends the exchange unfinished, if anything does.
std::optional<RtuOutcome> stopped_or_overdue(const RtuExchange& exchange,
                                             const rt::StopToken& token) {
    if (token.stop_requested()) return RtuOutcome::cancelled();
    if (Clock::now() >= exchange.deadline()) return RtuOutcome::timed_out();
    return std::nullopt;
}

// A deadline that has passed already: the stream takes or gives what it can without waiting.
constexpr Clock::time_point kWithoutWaiting = Clock::time_point::min();

std::atomic<std::uint64_t> next_stream_id{1};

// What one read of stale input takes at most.
constexpr std::size_t kDropChunk = 256;

void log_stale_input(std::size_t dropped) {
    KX_DEBUG(kLogTarget, "dropped {} byte(s) of stale input before the request", dropped);
}

RtuOutcome io_failure(const Error& error) {
    return RtuOutcome::transport(TransportError::Kind::Io, error.message);
}

}  // namespace

ModbusRtuClient::ModbusRtuClient(std::unique_ptr<serial::ByteStream> stream, std::uint8_t slave_id,
                                 serial::SharedLine line)
    : stream_(std::move(stream)),
      line_(std::move(line)),
      slave_(slave_id),
      stream_id_(next_stream_id.fetch_add(1, std::memory_order_relaxed)) {}

RtuOutcome ModbusRtuClient::call(const Request& request, Clock::duration timeout,
                                 const rt::StopToken& token, serial::Question question) {
    if (!connected()) {
        return RtuOutcome::transport(TransportError::Kind::NotConnected,
                                     "Modbus RTU client is disconnected");
    }
    if (token.stop_requested()) return RtuOutcome::cancelled();
    auto turn = line_.take(token);
    if (!turn) return RtuOutcome::cancelled();
    if (Status ready = make_ready(*turn, slave_, question, token); !ready) {
        if (ready.error().is_cancelled()) return RtuOutcome::cancelled();
        return io_failure(ready.error());
    }
    RtuExchange exchange = begin(*turn, request, timeout, question);
    return finish(*turn, exchange, token);
}

Status ModbusRtuClient::wait_quiet(std::uint8_t slave_id, serial::Question question,
                                   const rt::StopToken& token) {
    // A disconnected client fails the request itself.
    if (!connected()) return {};
    if (token.stop_requested()) return Error::cancelled();
    auto turn = line_.take(token);
    if (!turn) return Error::cancelled();
    return make_ready(*turn, slave_id, question, token);
}

bool ModbusRtuClient::late_reply_expected() const {
    auto turn = line_.take(rt::StopToken::root());
    return turn && (*turn)->late_replies.any();
}

Result<std::size_t> ModbusRtuClient::drop_stale(serial::LateReplies& marks,
                                                Clock::time_point until) {
    std::array<std::uint8_t, kDropChunk> scratch{};
    auto n = stream_->read(scratch, until);
    if (!n.ok() || *n == 0) return n;
    const Clock::time_point read_at = Clock::now();
    // Perhaps the head of a late reply whose rest is still on its way, from any address; unless
    // they make whole replies that the line owed, each of which settles its mark.
    if (!stale_frames_.settle(std::span(scratch).first(*n), marks, read_at)) {
        marks.expect(serial::kStaleBytes, read_at);
        stale_marked_ = true;
    }
    return n;
}

Result<std::size_t> ModbusRtuClient::drop_waiting_input(serial::LateReplies& marks) {
    std::size_t dropped = 0;
    // A read that does not fill the buffer has taken what was there. A line that keeps talking
    // is left to the wait for a quiet line, which bounds it.
    for (int reads = 0; reads < 16; ++reads) {
        auto n = drop_stale(marks, kWithoutWaiting);
        if (!n.ok()) return std::move(n).error();
        dropped += *n;
        if (*n < kDropChunk) break;
    }
    return dropped;
}

Result<bool> ModbusRtuClient::ready_now(const serial::LineTurn& turn, serial::Question question) {
    return ready_for(turn, slave_, question);
}

Result<bool> ModbusRtuClient::ready_for(const serial::LineTurn& turn, std::uint8_t slave_id,
                                        serial::Question question) {
    serial::LateReplies& marks = turn->late_replies;
    // Bytes an exchange of this client read behind its reply are stale, whoever let the mark
    // they made go since.
    std::size_t dropped = ahead_end_ - ahead_at_;
    drop_read_ahead();
    if (stream_->settings_in_doubt()) keep_own_settings(turn);
    // Another client of the line may have left it at its own speed. The marks are asked only
    // once the line stands at this request's.
    if (Status speed = stream_->suit_line(*turn); !speed) return std::move(speed).error();
    // Taken before the look: a look that finds nothing shows the line empty from then on.
    const Clock::time_point looked = Clock::now();
    stale_marked_ = false;
    auto found = drop_waiting_input(marks);
    if (!found.ok()) return std::move(found).error();
    // Whole replies that settled what the line owed leave it as clean as an empty look.
    if (!stale_marked_) marks.found_empty(looked);
    dropped += *found;
    if (dropped > 0) log_stale_input(dropped);
    // Opened, or set to other settings just now: what the read left of the input is dropped.
    if (turn->flush_due) {
        stream_->discard_input();
        stale_frames_.clear();
        turn->flush_due = false;
    }
    return marks.quiet_for(serial::replies_from(slave_id), question, looked);
}

void ModbusRtuClient::keep_own_settings(const serial::LineTurn& turn) {
    auto changed = stream_->restore_settings(*turn);
    if (!changed.ok()) {
        // The port itself failed: the next read or write says so.
        KX_DEBUG(kLogTarget, "checking the serial port's settings failed: {}",
                 changed.error().message);
    } else if (!changed->empty()) {
        KX_WARN(kLogTarget,
                "The serial port's settings were changed by another program ({}): "
                "restored",
                *changed);
    }
}

Status ModbusRtuClient::make_ready(const serial::LineTurn& turn, std::uint8_t slave_id,
                                   serial::Question question, const rt::StopToken& token) {
    auto ready = ready_for(turn, slave_id, question);
    if (!ready.ok()) return std::move(ready).error();
    if (*ready) return {};
    serial::LateReplies& marks = turn->late_replies;
    auto quiet =
        wait_until_quiet([&] { return marks.owed(serial::replies_from(slave_id), question); },
                         [&](Clock::time_point until) { return drop_stale(marks, until); }, token);
    // Stopped or failed: the marks of what the wait read stand.
    if (!quiet.ok()) return std::move(quiet).error();
    marks.found_empty(quiet->looked_at);
    if (quiet->dropped > 0) log_stale_input(quiet->dropped);
    return {};
}

int ModbusRtuClient::readable_fd() const {
    return connected() ? stream_->readable_fd() : -1;
}

RtuExchange ModbusRtuClient::begin(const serial::LineTurn& turn, const Request& request,
                                   Clock::duration timeout, serial::Question question) {
    const Clock::time_point now = Clock::now();
    RtuExchange exchange(request, slave_, rt::saturating_add(now, timeout), question);
    // Its reply is owed from now until a quiet time after its bound; the line learns it when the
    // exchange ends, before anyone else may look. Its answer is surely its own, or an earlier
    // reply owed from its slave, where it accepts one address and no reply of any address may
    // still come: a probe waits for no probe's mark, and may so take a broadcast probe's reply
    // (serial/late_replies.hpp).
    answer_is_own_ = slave_ != 0 && !turn->late_replies.any_address_owed(now);
    // Whatever began of a frame before the request went out was given up: the line was quiet.
    stale_frames_.clear();
    return exchange;
}

RtuOutcome ModbusRtuClient::finish(const serial::LineTurn& turn, RtuExchange& exchange,
                                   const rt::StopToken& token) {
    if (auto failed = send(exchange, token)) return ended(turn, exchange, std::move(*failed));
    return ended(turn, exchange, receive(exchange, token));
}

RtuOutcome ModbusRtuClient::ended(const serial::LineTurn& turn, const RtuExchange& exchange,
                                  RtuOutcome outcome) {
    serial::LateReplies& marks = turn->late_replies;
    if (outcome.answered() && answer_is_own_) {
        marks.answered(exchange.own_reply(), exchange.deadline());
    } else {
        // Whatever ended the exchange, its reply may still come until a quiet time after its
        // bound; so may the rest of a frame that came in part, looking like anything.
        marks.expect(exchange.own_reply(), exchange.deadline());
        if (!outcome.answered() && exchange.within_a_frame()) {
            marks.expect(serial::kStaleBytes, std::max(Clock::now(), exchange.deadline()));
        }
    }
    // An exchange that failed may have failed because another program changed the port.
    if (outcome.kind == RtuOutcome::Kind::TimedOut || outcome.kind == RtuOutcome::Kind::Transport ||
        stream_->settings_in_doubt()) {
        keep_own_settings(turn);
    }
    // Bytes read behind the frame that ended the exchange are stale, perhaps the head of a late
    // reply: they mark the line as found by their read. This client's next request drops them.
    if (ahead_at_ != ahead_end_) marks.expect(serial::kStaleBytes, ahead_read_at_);
    return outcome;
}

std::optional<RtuOutcome> ModbusRtuClient::send(RtuExchange& exchange, const rt::StopToken& token) {
    while (!exchange.unsent().empty()) {
        if (auto failed = write_some(exchange, next_wake(exchange.deadline(), token))) {
            return failed;
        }
        if (exchange.unsent().empty()) break;
        if (auto ended = stopped_or_overdue(exchange, token)) return ended;
    }
    return std::nullopt;
}

std::optional<RtuOutcome> ModbusRtuClient::write_now(RtuExchange& exchange) {
    if (exchange.unsent().empty()) return std::nullopt;
    return write_some(exchange, kWithoutWaiting);
}

std::optional<RtuOutcome> ModbusRtuClient::write_some(RtuExchange& exchange,
                                                      Clock::time_point until) {
    auto n = stream_->write(exchange.unsent(), until);
    if (!n.ok()) return io_failure(n.error());
    exchange.sent(*n);
    return std::nullopt;
}

RtuOutcome ModbusRtuClient::receive(RtuExchange& exchange, const rt::StopToken& token) {
    for (;;) {
        std::size_t got = 0;
        if (auto out = read_some(exchange, next_wake(exchange.deadline(), token), got)) {
            return std::move(*out);
        }
        // What has arrived by the bound still counts (a caller that takes over an exchange after
        // its bound reads it then): only a wait that brought nothing ends the exchange.
        if (got > 0) continue;
        if (auto ended = stopped_or_overdue(exchange, token)) return std::move(*ended);
    }
}

std::optional<RtuOutcome> ModbusRtuClient::read_now(RtuExchange& exchange) {
    for (;;) {
        std::size_t got = 0;
        if (auto out = read_some(exchange, kWithoutWaiting, got)) return out;
        if (got == 0) return std::nullopt;
    }
}

std::optional<RtuOutcome> ModbusRtuClient::read_at_bound(RtuExchange& exchange) {
    const Clock::time_point fetched_before = ahead_read_at_;
    auto out = read_now(exchange);
    if (ahead_read_at_ != fetched_before) stream_->input_came_unannounced();
    return out;
}

std::optional<RtuOutcome> ModbusRtuClient::read_some(RtuExchange& exchange, Clock::time_point until,
                                                     std::size_t& got) {
    const std::span<std::uint8_t> room = exchange.reply_space();
    if (ahead_at_ == ahead_end_ && !room.empty()) {
        auto n = stream_->read(ahead_, until);
        if (!n.ok()) return io_failure(n.error());
        if (*n > 0) ahead_read_at_ = Clock::now();
        ahead_at_ = 0;
        ahead_end_ = *n;
    }
    got = std::min(room.size(), ahead_end_ - ahead_at_);
    std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_), got, room.begin());
    ahead_at_ += got;
    return exchange.received(got);
}

Status ModbusRtuClient::disconnect() {
    if (stream_ == nullptr || closed_) return {};
    closed_ = true;
    line_ = {};
    return stream_->close();
}

}  // namespace kx::modbus
