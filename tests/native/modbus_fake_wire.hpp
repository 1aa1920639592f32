// A scripted stand-in for a serial line with one hand on it, for the Modbus RTU client tests.
//
// Every complete request frame the client writes is recorded and handed to the current
// responder, which answers with bytes that "arrive" after a delay, or with silence. Bytes that
// have arrived stay readable until the client reads or discards them; bytes still in flight
// survive a discard, as on a real line.
//
// Two wires may be built on one FakeMedium: two openers of one device, each with its own port
// settings, sharing what is in flight, the bytes that arrived and the speed the line stands at.
// On a physical medium bytes that arrive while the line stands at another speed than the one
// they were sent at are noise; on any other (a pseudo-terminal) they arrive whole.
//
// A wire judges, as it goes, whether it kept the line's premise as the kit counts it (premise.hpp):
// each reply scripted inside its request's bound, or within a quiet time after it (one attempt
// time: a hand that answers at all answers by then), arrived there, the bound counted from the
// client's last look at the line before the request, which is no later than the moment the client
// counts it from. A wire learns each request's bound from whoever calls the client (bound_next, as
// the client fixtures' calls do); of a request whose bound it was not told it judges only that it
// went out just after the client's look. A read whose wait woke long after its moment past a
// moment that counts, a piece's arrival or a request's bound, misses the premise too: the client
// then saw them in another order than the case placed them.
//
// Only the machine misses the premise: the span from the client's look to its write is the kit's
// own, and so is a read's wake, save the time the kernel kept the client's thread waiting for a
// processor in them (machine_wait.hpp). A request that went out late because the machine held the
// client up is told from a broken rule; one that went out late because the kit took its time is
// the kit's, and its verdict stands.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "machine_wait.hpp"
#include "modbus/crc.hpp"
#include "premise.hpp"
#include "serial/byte_stream.hpp"
#include "serial/late_replies.hpp"
#include "serial/line_lock.hpp"

namespace kx::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Appends CRC-16/MODBUS, low byte first.
inline Bytes with_crc(Bytes frame) {
    const std::uint16_t crc = kx::modbus::crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

inline Bytes read_reply(std::uint8_t slave, std::uint8_t function,
                        const std::vector<std::uint16_t>& words) {
    Bytes f{slave, function, static_cast<std::uint8_t>(words.size() * 2)};
    for (std::uint16_t w : words) {
        f.push_back(static_cast<std::uint8_t>(w >> 8));
        f.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return with_crc(f);
}

inline Bytes exception_reply(std::uint8_t slave, std::uint8_t function, std::uint8_t code) {
    return with_crc({slave, static_cast<std::uint8_t>(function | 0x80), code});
}

// The echo of a write: the request's address and value/count.
inline Bytes write_echo(const Bytes& request) {
    return with_crc({request[0], request[1], request[2], request[3], request[4], request[5]});
}

struct Answer {
    Bytes bytes;
    std::chrono::milliseconds delay{0};
    // 0: the reply to the request it is scripted for; n: the late reply of the request n before
    // that one, which the script places within that request's premise.
    std::size_t of_earlier = 0;
};

// The line under one or more FakeWires. Its mutex guards the wires built on it too.
class FakeMedium {
    using Clock = kx::rt::Clock;

public:
    // `physical`: bytes sent at one speed are noise at another, made from `noise_seed`.
    explicit FakeMedium(bool physical = false, std::uint32_t noise_seed = 0)
        : physical_(physical), noise_seed_(noise_seed) {}

    // Whether the piece numbered `piece` arrived whole (or, still in flight, will at the speed
    // the line stands at now).
    bool whole(std::size_t piece) const {
        std::lock_guard lock(mu_);
        if (piece < whole_.size() && whole_[piece]) return *whole_[piece];
        return piece < sent_at_.size() && carries_whole(sent_at_[piece]);
    }

private:
    friend class FakeWire;
    struct InFlight {
        Clock::time_point at;
        Bytes bytes;
        std::size_t piece;
    };

    bool carries_whole(std::uint32_t sent_at) const { return !physical_ || sent_at == speed_; }

    // Puts `bytes` in flight, sent at the speed the line stands at, to arrive at `at`; its
    // piece number. `counts`: whether a late look past its arrival may change what the client
    // sees, so that the arrival is a moment of the premise.
    std::size_t send(Bytes bytes, Clock::time_point at, bool counts = true) {
        const std::size_t piece = sent_at_.size();
        sent_at_.push_back(speed_);
        if (counts) counted_due_.push_back(at);
        whole_.emplace_back();
        landed_.emplace_back();
        in_flight_.push_back({at, std::move(bytes), piece});
        cv_.notify_all();
        return piece;
    }

    // Moves bytes whose time has come onto the line, in the order of their times: whole, or as
    // the noise a receiver set to another speed makes of them.
    void arrive() {
        const auto now = Clock::now();
        std::stable_sort(in_flight_.begin(), in_flight_.end(),
                         [](const InFlight& a, const InFlight& b) { return a.at < b.at; });
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
            if (it->at <= now) {
                const bool whole = carries_whole(sent_at_[it->piece]);
                whole_[it->piece] = whole;
                landed_[it->piece] = now;
                const Bytes bytes =
                    whole ? std::move(it->bytes) : noise(it->bytes, sent_at_[it->piece], it->piece);
                line_.insert(line_.end(), bytes.begin(), bytes.end());
                it = in_flight_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // What a receiver at the line's speed makes of `bytes` sent at `sent_at`: about as many
    // bytes as its speed holds of theirs, give or take half, none where it stands in theirs.
    Bytes noise(const Bytes& bytes, std::uint32_t sent_at, std::size_t piece) const {
        std::mt19937 rng(noise_seed_ ^ static_cast<std::uint32_t>(piece * 2654435761u));
        const double ratio = sent_at == 0 || speed_ == 0 ? 1.0 : double(speed_) / sent_at;
        const double spread = std::uniform_real_distribution<double>(0.5, 1.5)(rng);
        const auto count = static_cast<std::size_t>(double(bytes.size()) * ratio * spread + 0.5);
        Bytes out;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t b = static_cast<std::uint8_t>(rng());
            if (i < bytes.size() && b == bytes[i]) b ^= 0x5A;
            out.push_back(b);
        }
        return out;
    }

    // The port's speed changed: what arrived before now arrived at the old one.
    void set_speed(std::uint32_t baud) {
        arrive();
        speed_ = baud;
    }

    const bool physical_;
    const std::uint32_t noise_seed_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<InFlight> in_flight_;
    std::deque<std::uint8_t> line_;
    std::uint32_t speed_ = 0;  // set by whichever wire's port set it last; 0 before one did
    std::vector<std::uint32_t> sent_at_;          // by piece: the speed it was sent at
    std::vector<Clock::time_point> counted_due_;  // the arrivals that are moments of the premise
    std::vector<std::optional<bool>> whole_;      // by piece, once it arrived
    // By piece: when a look at the line found it arrived (it was there from its time on).
    std::vector<std::optional<Clock::time_point>> landed_;
};

class FakeWire final : public kx::serial::ByteStream {
    using Clock = kx::rt::Clock;

public:
    // Returns the answer to a request, or nothing for silence.
    using Responder = std::function<std::optional<Answer>(const Bytes& request)>;

    // `baud`: the speed the wire's port sets its line to before a request, as a serial port
    // does; 0 for a stream with no speed of its own.
    explicit FakeWire(std::uint32_t baud = 0) : FakeWire(std::make_shared<FakeMedium>(), baud) {}
    // A port on `medium`, which other wires may share: one device opened twice.
    FakeWire(std::shared_ptr<FakeMedium> medium, std::uint32_t baud)
        : baud_(baud), medium_(std::move(medium)), mu_(medium_->mu_) {}
    FakeWire(const FakeWire&) = delete;
    FakeWire& operator=(const FakeWire&) = delete;
    // Says, for the running test, whether it kept its premise, and the moments of its requests.
    ~FakeWire() override { judge(); }

    // The bound the client gives the requests that follow (the time it waits for each reply).
    void bound_next(Clock::duration bound) {
        std::lock_guard lock(mu_);
        bound_ = bound;
    }

    void set_responder(Responder r) {
        std::lock_guard lock(mu_);
        pieces_ = nullptr;
        responder_ = std::move(r);
    }
    // Answers the next requests in turn, each with its pieces, every piece after its own delay
    // from the request; silence once the script runs out.
    void script_pieces(std::vector<std::vector<Answer>> script) {
        auto queue =
            std::make_shared<std::deque<std::vector<Answer>>>(script.begin(), script.end());
        std::lock_guard lock(mu_);
        responder_ = nullptr;
        pieces_ = [queue](const Bytes&) -> std::vector<Answer> {
            if (queue->empty()) return {};
            auto pieces = queue->front();
            queue->pop_front();
            return pieces;
        };
    }
    // Answers every request with the pieces `pieces` gives for it (none: silence), each after its
    // own delay from the request: the replies of several hands on one line.
    void set_pieces_responder(std::function<std::vector<Answer>(const Bytes&)> pieces) {
        std::lock_guard lock(mu_);
        responder_ = nullptr;
        pieces_ = std::move(pieces);
    }
    // Answers the next requests in turn from `script`; silence once it runs out.
    void script(std::vector<std::optional<Answer>> script) {
        auto queue =
            std::make_shared<std::deque<std::optional<Answer>>>(script.begin(), script.end());
        set_responder([queue](const Bytes&) -> std::optional<Answer> {
            if (queue->empty()) return std::nullopt;
            const bool silent = !queue->front().has_value();
            // Moved out of the engaged value, not as an optional, whose move draws a false
            // may-be-uninitialized warning at -O1.
            Answer next = silent ? Answer{} : std::move(*queue->front());
            queue->pop_front();
            if (silent) return std::nullopt;
            return next;
        });
    }
    // Puts bytes on the line as if they arrived `delay` from now, unrelated to any request; when
    // they arrive.
    Clock::time_point inject(Bytes bytes, std::chrono::milliseconds delay = 0ms) {
        std::lock_guard lock(mu_);
        const Clock::time_point at = Clock::now() + delay;
        medium_->send(std::move(bytes), at);
        return at;
    }
    // Puts `byte` on the line every `every` from now on for `span`: a line that keeps chattering.
    // Only when the chatter ends counts: a client that looks late past one byte finds it there
    // with the next ones, so the line never seemed quiet to it, but one that looks late past the
    // last may find the line fallen quiet.
    void chatter(std::uint8_t byte, std::chrono::milliseconds every,
                 std::chrono::milliseconds span) {
        std::lock_guard lock(mu_);
        const Clock::time_point start = Clock::now();
        for (auto delay = 0ms; delay <= span; delay += every) {
            medium_->send({byte}, start + delay, delay + every > span);
        }
    }
    // Puts bytes on the line `delay` from now as the late reply of the last request (or of the
    // one `before` requests before it), which the script places within that request's premise;
    // when they arrive.
    Clock::time_point inject_late_reply(Bytes bytes, std::chrono::milliseconds delay,
                                        std::size_t before = 0) {
        std::lock_guard lock(mu_);
        const Clock::time_point at = Clock::now() + delay;
        if (requests_.size() > before) {
            late_replies_.push_back({requests_.size() - 1 - before, at, medium_->send(bytes, at)});
        } else {
            medium_->send(std::move(bytes), at);
        }
        return at;
    }

    std::vector<Bytes> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int discards() const {
        std::lock_guard lock(mu_);
        return discards_;
    }
    // Reads that were not to wait at all (the earliest time as their deadline): how a client reads
    // the line away. A read whose deadline has passed by the time it comes, on a loaded machine,
    // is no look.
    int looks() const {
        std::lock_guard lock(mu_);
        return looks_;
    }
    // Reads given a time to wait until, whether or not it has passed when they come: a client's
    // wait on the line.
    int timed_reads() const {
        std::lock_guard lock(mu_);
        return timed_reads_;
    }
    // The latest time a read was given to wait until: how long its client meant to wait.
    Clock::time_point latest_read_deadline() const {
        std::lock_guard lock(mu_);
        return latest_read_deadline_;
    }
    // For each request, the timed reads before it was complete, and when it was.
    std::vector<int> timed_reads_before_requests() const {
        std::lock_guard lock(mu_);
        return timed_reads_before_;
    }
    std::vector<Clock::time_point> request_times() const {
        std::lock_guard lock(mu_);
        return request_times_;
    }
    // For each request, when the last read before it began: the client's last look at the line
    // before its request began to go out, so no later than the moment it counts the request's
    // bound from.
    std::vector<Clock::time_point> looked_before_requests() const {
        std::lock_guard lock(mu_);
        return looked_before_;
    }
    // Every piece put on the line for a request: the request's index, when the piece arrives.
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals() const {
        std::lock_guard lock(mu_);
        return arrivals_;
    }
    // For each of arrivals(), whether it came whole rather than as noise.
    std::vector<bool> arrivals_whole() const {
        std::vector<std::size_t> pieces;
        {
            std::lock_guard lock(mu_);
            pieces = arrival_pieces_;
        }
        std::vector<bool> whole;
        for (std::size_t piece : pieces) whole.push_back(medium_->whole(piece));
        return whole;
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    void fail_close_with(std::string message) {
        std::lock_guard lock(mu_);
        close_error_ = std::move(message);
    }
    void fail_reads_with(std::string message) {
        std::lock_guard lock(mu_);
        read_error_ = std::move(message);
    }

    Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                              Clock::time_point /*deadline*/) override {
        std::lock_guard lock(mu_);
        if (closed_) return Error::runtime("closed");
        pending_write_.insert(pending_write_.end(), bytes.begin(), bytes.end());
        if (request_complete(pending_write_)) {
            requests_.push_back(pending_write_);
            timed_reads_before_.push_back(timed_reads_);
            request_times_.push_back(Clock::now());
            looked_before_.push_back(last_read_began_);
            // Of the span from the look, the machine's part: the look's thread's run-queue wait.
            const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(
                request_times_.back() - last_read_began_);
            gap_machine_.push_back(run_queue_wait_since(last_read_mark_).value_or(gap));
            // A look counts only where the client read and then wrote in turn: a read still
            // waiting (another thread's) or none at all tells nothing of when it counts from.
            looked_.push_back(reading_ == 0 && last_read_began_ != Clock::time_point{});
            bounds_.push_back(bound_);
            std::vector<Answer> pieces;
            if (pieces_) pieces = pieces_(pending_write_);
            if (responder_) {
                if (auto answer = responder_(pending_write_)) pieces.push_back(std::move(*answer));
            }
            const std::size_t index = requests_.size() - 1;
            for (Answer& piece : pieces) {
                const Clock::time_point at = Clock::now() + piece.delay;
                arrivals_.emplace_back(index, at);
                arrival_pieces_.push_back(medium_->send(piece.bytes, at));
                scripted_.push_back({index, piece.delay, piece.of_earlier});
                if (piece.of_earlier > 0 && piece.of_earlier <= index) {
                    late_replies_.push_back({index - piece.of_earlier, at, arrival_pieces_.back()});
                }
            }
            pending_write_.clear();
        }
        return bytes.size();
    }

    Result<std::size_t> read(std::span<std::uint8_t> buffer, Clock::time_point deadline) override {
        const ThreadMark mark = ThreadMark::now();
        std::unique_lock lock(mu_);
        last_read_began_ = Clock::now();
        last_read_mark_ = mark;
        ++reading_;
        struct Done {
            int& reading;
            ~Done() { --reading; }
        } done{reading_};
        if (deadline == Clock::time_point::min()) {
            ++looks_;
        } else {
            ++timed_reads_;
            latest_read_deadline_ = std::max(latest_read_deadline_, deadline);
        }
        for (;;) {
            if (closed_) return Error::runtime("closed");
            if (read_error_) return Error::runtime(*read_error_);
            medium_->arrive();
            std::deque<std::uint8_t>& line = medium_->line_;
            if (!line.empty()) {
                const std::size_t n = std::min(buffer.size(), line.size());
                for (std::size_t i = 0; i < n; ++i) {
                    buffer[i] = line.front();
                    line.pop_front();
                }
                return n;
            }
            if (Clock::now() >= deadline) return std::size_t{0};
            Clock::time_point wake = deadline;
            for (const auto& f : medium_->in_flight_) wake = std::min(wake, f.at);
            const auto waited = run_queue_wait();
            medium_->cv_.wait_until(lock, wake);
            const Clock::time_point woke = Clock::now();
            // Late by the machine's doing: as long as the thread waited for a processor, at most.
            const auto late = std::min<Clock::duration>(
                woke - wake, run_queue_wait_since(waited, woke - std::min(wake, woke)));
            if (late > kScheduleSlack) late_wakes_.emplace_back(wake, woke);
        }
    }

    Status suit_line(kx::serial::LineState& line) override {
        if (baud_ == 0 || line.baud_rate == baud_) return {};
        line.changing_speed();
        {
            // As termios does: the speed changes, the input stays.
            std::lock_guard lock(mu_);
            medium_->set_speed(baud_);
        }
        line.speed_set(baud_);
        return {};
    }

    void discard_input() override {
        std::lock_guard lock(mu_);
        ++discards_;
        medium_->arrive();
        medium_->line_.clear();
    }

    Status close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        if (close_error_) return Error::runtime(*close_error_);
        return {};
    }

private:
    struct Scripted {
        std::size_t request;
        std::chrono::milliseconds delay;
        std::size_t of_earlier;
    };
    // A late reply placed within the premise of `owner`: when it arrives, its piece number.
    struct LateReply {
        std::size_t owner;
        Clock::time_point at;
        std::size_t piece;
    };

    // The earliest moment the kit may count request `i`'s bound from, and the bound; none when
    // the wire was not told the bound or the client did not look at the line just before it.
    std::optional<Clock::time_point> earliest_bound(std::size_t i) const {
        if (i >= bounds_.size() || !bounds_[i] || !looked_[i]) return std::nullopt;
        return looked_before_[i] + *bounds_[i];
    }

    // Each reply that the script placed inside its request's bound, or within the premise, must
    // have arrived there as the kit counts the bound.
    void judge() const {
        std::lock_guard lock(mu_);
        if (requests_.empty()) return;
        const auto premise = kx::serial::kLineQuietTime;
        std::vector<std::string> kits_own;
        auto missed = [&](std::size_t owner, Clock::time_point at, Clock::time_point by,
                          const char* placed, bool from_its_write = true) {
            // A reply placed from its request's write, late past `by` by more than the machine
            // kept the client from running between its look and that write: the kit's own pace
            // put it there.
            if (from_its_write && late_by_the_kit(at - by, gap_machine_[owner])) {
                kits_own.push_back(kit_took(owner) + ": the reply to it placed " + placed +
                                   " arrived at " + since_start(at) + ", past " + since_start(by) +
                                   " by the kit's doing");
                return;
            }
            premise_missed(
                "the serial fake's reply to request #" + std::to_string(owner) + " was placed " +
                placed + " (by " + since_start(by) + ", from its client's last look before it at " +
                since_start(looked_before_[owner]) + "), but arrived at " + since_start(at) +
                (from_its_write
                     ? ": the machine held the client up between its look and its write (" +
                           kit_took(owner) + ")"
                     : std::string(": the step that put it there ran too late")));
        };
        for (std::size_t k = 0; k < scripted_.size(); ++k) {
            const Scripted& s = scripted_[k];
            if (s.of_earlier != 0) continue;
            const auto bound = earliest_bound(s.request);
            if (!bound) continue;
            const Clock::time_point at = arrivals_[k].second;
            if (s.delay < *bounds_[s.request]) {
                if (at > *bound) missed(s.request, at, *bound, "inside its bound");
            } else if (s.delay <= *bounds_[s.request] + premise) {
                if (at > *bound + premise) {
                    missed(s.request, at, *bound + premise, "within a quiet time after its bound");
                }
            }
        }
        for (const LateReply& late : late_replies_) {
            const auto bound = earliest_bound(late.owner);
            if (bound && late.at > *bound + premise) {
                missed(late.owner, late.at, *bound + premise,
                       "late, within a quiet time after its bound", false);
            }
        }
        // A client that waited on the line sees what came, and the bounds that passed, when it
        // wakes: one that woke long after its moment, while a piece came or a bound passed, saw
        // them in another order than the case placed them.
        std::vector<Clock::time_point> moments_that_count = medium_->counted_due_;
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            if (const auto bound = earliest_bound(i)) {
                moments_that_count.push_back(*bound);
                moments_that_count.push_back(*bound + premise);
            }
        }
        for (const auto& [wake, woke] : late_wakes_) {
            const auto passed =
                std::find_if(moments_that_count.begin(), moments_that_count.end(),
                             [&](Clock::time_point at) { return at >= wake && at <= woke; });
            if (passed == moments_that_count.end()) continue;
            premise_missed("a read of the serial fake's client, due to wake at " +
                           since_start(wake) + ", woke at " + since_start(woke) + ", past " +
                           since_start(*passed) + ": the machine held the client up");
        }
        // Of a request whose bound it was not told, the wire knows only that a reply scripted
        // from it keeps its place against the bound where the request went out just after the
        // look the client counts from.
        std::vector<bool> answered(requests_.size(), false);
        for (const Scripted& s : scripted_) answered[s.request] = true;
        for (const LateReply& late : late_replies_) answered[late.owner] = true;
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            if (!answered[i] || bounds_[i] || !looked_[i]) continue;
            const auto gap = request_times_[i] - looked_before_[i];
            if (late_by_the_kit(gap, gap_machine_[i], kScheduleSlack)) {
                kits_own.push_back(kit_took(i) + ", by the kit's doing");
            } else if (gap > kScheduleSlack) {
                premise_missed("request #" + std::to_string(i) + " reached the serial fake at " +
                               since_start(request_times_[i]) +
                               ", long after its client's last look before it at " +
                               since_start(looked_before_[i]) +
                               ": the replies scripted from it may have fallen on the other side "
                               "of its bound (" +
                               kit_took(i) + ")");
            }
        }
        std::string moments = "serial fake:";
        for (const std::string& own : kits_own) moments += "\n      the kit's own span: " + own;
        for (std::size_t i = 0; i < requests_.size() && i < 40; ++i) {
            moments += "\n      request #" + std::to_string(i) + " (slave " +
                       std::to_string(requests_[i][0]) + ", function " +
                       std::to_string(requests_[i][1]) + "): looked " +
                       since_start(looked_before_[i]) + ", reached the fake " +
                       since_start(request_times_[i]);
            if (bounds_[i]) {
                moments += ", bound " +
                           std::to_string(
                               std::chrono::duration_cast<std::chrono::milliseconds>(*bounds_[i])
                                   .count()) +
                           " ms";
            }
        }
        for (std::size_t k = 0; k < arrivals_.size() && k < 60; ++k) {
            const std::size_t piece = arrival_pieces_[k];
            const auto landed =
                piece < medium_->landed_.size() ? medium_->landed_[piece] : std::nullopt;
            const std::size_t of_earlier = scripted_[k].of_earlier;
            moments += "\n      reply piece for request #" + std::to_string(arrivals_[k].first) +
                       (of_earlier > 0 && of_earlier <= arrivals_[k].first
                            ? " (the late reply of #" +
                                  std::to_string(arrivals_[k].first - of_earlier) + ")"
                            : std::string()) +
                       ": due " + since_start(arrivals_[k].second) + ", found on the line " +
                       (landed ? since_start(*landed) : std::string("never"));
        }
        PremiseRecord::running().moments(std::move(moments));
    }

    // The span from the client's look to its write of request `i`, and the machine's part of it.
    std::string kit_took(std::size_t i) const {
        return "the client took " + milliseconds_text(request_times_[i] - looked_before_[i]) +
               " from its look to its write of request #" + std::to_string(i) + ", " +
               milliseconds_text(gap_machine_[i]) + " of them waiting for a processor";
    }

    static bool request_complete(const Bytes& f) {
        if (f.size() < 2) return false;
        if (f[1] == 16) return f.size() >= 7 && f.size() >= 9u + f[6];
        return f.size() >= 8;
    }

    const std::uint32_t baud_;
    const std::shared_ptr<FakeMedium> medium_;
    std::mutex& mu_;  // the medium's
    Responder responder_;
    std::function<std::vector<Answer>(const Bytes&)> pieces_;
    Bytes pending_write_;
    std::vector<Bytes> requests_;
    int discards_ = 0;
    int looks_ = 0;
    int timed_reads_ = 0;
    Clock::time_point latest_read_deadline_ = Clock::time_point::min();
    std::vector<int> timed_reads_before_;
    std::vector<Clock::time_point> request_times_;
    Clock::time_point last_read_began_{};
    // The last read's thread and its run-queue wait as it began.
    ThreadMark last_read_mark_;
    // By request: the machine's part of the span from the look to the write.
    std::vector<Clock::duration> gap_machine_;
    std::vector<Clock::time_point> looked_before_;
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
    std::vector<std::size_t> arrival_pieces_;  // the medium's number of each arrival
    std::vector<Scripted> scripted_;           // by arrival: how the script placed it
    std::vector<LateReply> late_replies_;
    std::optional<Clock::duration> bound_;                // for the requests that follow
    std::vector<std::optional<Clock::duration>> bounds_;  // by request
    std::vector<bool> looked_;  // by request: whether looked_before_ is the client's own look
    // The waits of reads that woke well after their moment: when each was due, when it woke.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> late_wakes_;
    int reading_ = 0;  // reads under way
    bool closed_ = false;
    std::optional<std::string> close_error_;
    std::optional<std::string> read_error_;
};

}  // namespace kx::test
