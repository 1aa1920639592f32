// The Modbus RTU client of a serial-port context: runs one RtuExchange at a time over a
// ByteStream, blocking its thread while it polls the stream, with slave selection, a time bound
// per request and a stop token. The same steps are offered one by one, none of them waiting, to a
// caller that waits for the reply elsewhere (an event loop watching the stream's descriptor).
//
// Every exchange holds a turn on the client's line (serial/line_lock.hpp), which it shares with
// the other clients of the same device in the process, from the wait for a quiet line to the end
// of its reply. Under that turn it first sets the line to its stream's speed when another client
// left it at another one, so that each request goes out at its own client's speed, and then asks
// the line's marks whether the request may go out at that speed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "modbus/rtu_exchange.hpp"
#include "modbus/rtu_frame.hpp"
#include "modbus/stale_frames.hpp"
#include "serial/byte_stream.hpp"
#include "serial/line_lock.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

class ModbusRtuClient {
public:
    // `line`: the line of the stream's device; by default one that nobody else shares.
    ModbusRtuClient(std::unique_ptr<serial::ByteStream> stream, std::uint8_t slave_id,
                    serial::SharedLine line = serial::SharedLine::unshared());

    // The slave id that following requests address.
    void set_slave(std::uint8_t slave_id) { slave_ = slave_id; }
    std::uint8_t slave() const { return slave_; }

    // Sends one request to the current slave, asking `question` (serial/late_replies.hpp), and
    // waits for its reply, at most `timeout` from when the request goes out. A request takes only
    // the answer to itself: the call waits for the line's turn (a stop point), sets the line's
    // speed, reads away the input waiting on the line (one read that does not wait, on a clean
    // line), flushes a line that changed (LineState::flush_due), waits for a quiet line where a
    // late reply could pass for the answer (a stop point; its time does not count against
    // `timeout`), writes the frame and reads each frame that comes whole by its own length. It
    // takes the first whole, checked frame that answers the request: its slave id (any for a
    // request to broadcast id 0), its function code or its exception, for a read the byte count of
    // the registers asked, for a write the echo of the address and value or count. Any other whole
    // frame whose CRC holds is skipped, and the exchange goes on waiting for its own reply. A stop
    // of `token` abandons the request at once (checked every few milliseconds).
    //
    // From the moment a request begins to go out the line keeps a mark of its reply, dated at its
    // bound, until the request takes that reply whole and checked (a reply or exception reply):
    // one that ends otherwise (time-out, stop, transport failure, a refused frame) is given up,
    // and its reply, or the rest of a frame, may still be on its way. The marks belong to the line
    // because whatever a late reply puts on it, the next request of any of its clients could
    // take.
    RtuOutcome call(const Request& request, rt::Clock::duration timeout, const rt::StopToken& token,
                    serial::Question question = serial::Question::Other);

    // Waits, sending nothing, until a request to `slave_id` asking `question` could go out: the
    // steps call() takes before its request (the line's turn, its speed, the input waiting on it
    // read away, the wait for a quiet line where a late reply could pass for the answer). For a
    // caller whose requests share a bound of its own that the wait is not to eat. A stop point:
    // Error::cancelled() when `token` stops; the wait's error (a line that never falls quiet, a
    // read that failed), which the request itself then meets too; nothing on a disconnected
    // client, whose request fails.
    Status wait_quiet(std::uint8_t slave_id, serial::Question question, const rt::StopToken& token);

    // Whether a late reply of an exchange given up on the line may still come (a mark stands).
    // Waits for the line's turn: for tests and diagnostics.
    bool late_reply_expected() const;

    // --- call() in steps that never wait ---------------------------------------------------
    // Under a turn: ready_now(), which must give true (where it gives false, the request owes a
    // wait for a quiet line, which call() makes), begin() with the same question, write_now()
    // until the request is out, read_now() whenever the descriptor turns readable, and ended()
    // with the outcome, whatever ended the exchange. finish() waits for the rest as call() would.

    // The line's turn when the line is free at once (never barges past a waiting client).
    std::optional<serial::LineTurn> try_turn() const { return line_.try_take(); }
    // Makes the line ready for a request to the current slave asking `question` without waiting:
    // sets the line to the stream's speed, reads away what waits on the line, whoever watched it
    // last (input that arrived unseen by a watcher is stale all the same), flushes the input of a
    // line that changed, and lets go of the marks whose time is over. Then, the line standing at
    // the request's speed, its marks are asked: true when the request may go out now; false when
    // it owes a wait for a quiet line first, which only a caller that may wait makes (call()).
    // The error of a speed that could not be set or of a read that failed; nothing was sent then.
    Result<bool> ready_now(const serial::LineTurn& turn,
                           serial::Question question = serial::Question::Other);
    // The descriptor that turns readable when reply bytes arrive; -1 when the stream has none or
    // the client is disconnected.
    int readable_fd() const;
    // A number no other client of the process has: with the descriptor, it tells this client's
    // stream from a later one that is given the same descriptor number.
    std::uint64_t stream_id() const { return stream_id_; }
    // On a line made ready for `question`: the exchange of `request` with the current slave,
    // bounded by `timeout` from now. The line owes its reply from now on, until ended() says it
    // was taken or a quiet time after its bound has passed.
    RtuExchange begin(const serial::LineTurn& turn, const Request& request,
                      rt::Clock::duration timeout,
                      serial::Question question = serial::Question::Other);
    // Hands the line what it takes of the request's unsent part now; the outcome when writing
    // failed.
    std::optional<RtuOutcome> write_now(RtuExchange& exchange);
    // Feeds the exchange the reply bytes that have arrived; its outcome once it has one.
    std::optional<RtuOutcome> read_now(RtuExchange& exchange);
    // As read_now(), at the exchange's bound, when the descriptor has not been seen readable since
    // the last read: bytes found now were there unannounced, a sign that the port's settings are
    // not the stream's (ByteStream::input_came_unannounced), which ended() then checks.
    std::optional<RtuOutcome> read_at_bound(RtuExchange& exchange);
    // The exchange ended in `outcome` (RtuOutcome::timed_out() when its bound passed,
    // RtuOutcome::cancelled() when its caller gave up). The line owes its reply from begin() on:
    // an answer that was surely its own settles that mark; the rest of a frame that came in part
    // is expected from any address until a quiet time after its bound, and bytes read past the
    // reply mark the line (serial/late_replies.hpp). The port's settings are checked where the
    // exchange failed or its stream doubts them. Gives the outcome back.
    RtuOutcome ended(const serial::LineTurn& turn, const RtuExchange& exchange, RtuOutcome outcome);
    // Waits for the rest of an exchange made by begin(), as call() does: the unsent part of the
    // request, then the reply, then ended().
    RtuOutcome finish(const serial::LineTurn& turn, RtuExchange& exchange,
                      const rt::StopToken& token);

    // Closes the stream and lets go of the line; later calls fail with a NotConnected transport
    // error. Disconnecting twice is no error.
    Status disconnect();
    bool connected() const { return stream_ != nullptr && !closed_; }

private:
    // Checks the port's settings and puts back its own where another program changed them, with
    // one Warn record that names what was changed.
    void keep_own_settings(const serial::LineTurn& turn);
    // ready_now() for a request to `slave_id`.
    Result<bool> ready_for(const serial::LineTurn& turn, std::uint8_t slave_id,
                           serial::Question question);
    // ready_for(), and the wait for a quiet line where the request owes it (a stop point).
    Status make_ready(const serial::LineTurn& turn, std::uint8_t slave_id,
                      serial::Question question, const rt::StopToken& token);
    // Reads what waits on the line, or what comes until `until` (one buffer at most), and drops
    // it: how many bytes. Bytes found mark the line for any address, from the end of the read
    // that found them: a read that waited began before they came.
    Result<std::size_t> drop_stale(serial::LateReplies& marks, rt::Clock::time_point until);
    // drop_stale() without waiting until a read leaves nothing: how many bytes.
    Result<std::size_t> drop_waiting_input(serial::LateReplies& marks);

    // Each gives the outcome that ends the call early, or nothing when the call goes on.
    std::optional<RtuOutcome> send(RtuExchange& exchange, const rt::StopToken& token);
    std::optional<RtuOutcome> write_some(RtuExchange& exchange, rt::Clock::time_point until);
    // `got` is set to the number of bytes read.
    std::optional<RtuOutcome> read_some(RtuExchange& exchange, rt::Clock::time_point until,
                                        std::size_t& got);

    RtuOutcome receive(RtuExchange& exchange, const rt::StopToken& token);
    void drop_read_ahead() { ahead_at_ = ahead_end_ = 0; }

    std::unique_ptr<serial::ByteStream> stream_;
    serial::SharedLine line_;
    std::uint8_t slave_;
    const std::uint64_t stream_id_;
    bool closed_ = false;
    // The answer the exchange begun last takes is surely a reply to itself, or to an earlier
    // request of its slave that the line still owes (serial/late_replies.hpp): it settles one.
    bool answer_is_own_ = false;
    // The head of a frame that stale bytes began, for the rest to make whole.
    StaleFrames stale_frames_;
    // A read of stale input marked the line since the flag was last cleared.
    bool stale_marked_ = false;
    // Bytes read from the stream that no exchange has taken: for the rules of the line they are
    // still on it (stale input, which the next request of this client drops and counts). One read
    // so fetches a reply that has arrived whole, not one read for its header, one for its byte
    // count and one for the rest; an exchange still takes exactly its reply.
    std::array<std::uint8_t, 260> ahead_{};
    std::size_t ahead_at_ = 0;
    std::size_t ahead_end_ = 0;
    rt::Clock::time_point ahead_read_at_{};  // the end of the last read that fetched bytes
};

}  // namespace kx::modbus
