#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "modbus/rtu_client.hpp"
#include "modbus_fake_wire.hpp"
#include "premise.hpp"
#include "rules.hpp"
#include "serial/line_lock.hpp"

namespace {

using kx::modbus::ModbusRtuClient;
using kx::modbus::RtuOutcome;
using kx::rt::Clock;
using kx::rt::StopToken;
using namespace kx::test;
using Kind = RtuOutcome::Kind;

class RtuClientTest : public ::testing::Test {
protected:
    RtuClientTest() { fresh_line(); }
    // A new client on a new wire.
    void fresh_line() {
        auto w = std::make_unique<FakeWire>();
        wire = w.get();
        client = std::make_unique<ModbusRtuClient>(std::move(w), 1);
    }
    RtuOutcome call(const kx::modbus::Request& r, std::chrono::milliseconds timeout = 100ms,
                    const StopToken& token = {},
                    kx::serial::Question question = kx::serial::Question::Other) {
        wire->bound_next(timeout);
        return client->call(r, timeout, token, question);
    }

    // A request takes only the answer to itself: `out` is a reply of `words`; `took` says whose
    // reply it took when it is not.
    static void expect_own_answer(const RtuOutcome& out, const std::vector<std::uint16_t>& words,
                                  const char* took) {
        ASSERT_EQ(out.kind, Kind::Reply) << out.error.detail;
        EXPECT_EQ(out.words, words) << kOwnAnswer << ": " << took;
    }

    // Slave 1's read times out; the head of its late reply comes `head_at` after the give-up and
    // the rest `rest_at` after it, and slave 1's next read, which waits for a quiet line, is
    // stopped `stop_at` after it, before the rest comes. Gives the moment the rest came.
    Clock::time_point stop_a_wait_within_a_late_reply(std::chrono::milliseconds head_at,
                                                      std::chrono::milliseconds rest_at,
                                                      std::chrono::milliseconds stop_at) {
        const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
        const Bytes late = read_reply(1, 3, {0xDEAD});
        client->set_slave(1);
        wire->script({std::nullopt});
        EXPECT_EQ(call(read, 20ms).kind, Kind::TimedOut);
        const auto head = wire->inject_late_reply(Bytes(late.begin(), late.begin() + 4), head_at);
        const auto rest = wire->inject(Bytes(late.begin() + 4, late.end()), rest_at);

        const StopToken token = StopToken::root();
        std::thread stopper([&] {
            sleep_until_by(head + (stop_at - head_at), rest, "the stop within the late reply");
            token.request_stop();
        });
        EXPECT_EQ(call(read, 100ms, token).kind, Kind::Cancelled);
        stopper.join();
        return rest;
    }

    FakeWire* wire;
    std::unique_ptr<ModbusRtuClient> client;
};

TEST_F(RtuClientTest, ReadReturnsTheWordsOfTheReply) {
    wire->script({Answer{read_reply(1, 3, {0x1234, 0x0001, 0xFFFF})}});
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{108, 3});
    ASSERT_EQ(out.kind, Kind::Reply);
    EXPECT_EQ(out.words, (std::vector<std::uint16_t>{0x1234, 0x0001, 0xFFFF}));
    EXPECT_EQ(wire->requests().at(0), (Bytes{1, 3, 0, 108, 0, 3, 0xC5, 0xD6}));
}

TEST_F(RtuClientTest, ReplyArrivingInPiecesIsAssembled) {
    // Bytes still in flight when the request goes out survive the discard of stale input.
    const Bytes reply = read_reply(1, 4, {1, 2, 3, 4});
    for (std::size_t i = 0; i < reply.size(); ++i) {
        wire->inject({reply[i]}, std::chrono::milliseconds(10 + 2 * i));
    }
    const RtuOutcome out = call(kx::modbus::ReadInputRegisters{0, 4});
    ASSERT_EQ(out.kind, Kind::Reply);
    EXPECT_EQ(out.words, (std::vector<std::uint16_t>{1, 2, 3, 4}));
}

TEST_F(RtuClientTest, WritesAreCompletedByTheirEcho) {
    wire->set_responder([](const Bytes& req) { return Answer{write_echo(req)}; });
    EXPECT_EQ(call(kx::modbus::WriteSingleRegister{1000, 1}).kind, Kind::Reply);
    EXPECT_EQ(call(kx::modbus::WriteMultipleRegisters{1000, {5, 0, 100}}).kind, Kind::Reply);
    EXPECT_EQ(wire->requests().size(), 2u);
}

TEST_F(RtuClientTest, ExceptionReplyCarriesItsCode) {
    wire->script({Answer{exception_reply(1, 16, 2)}});
    const RtuOutcome out = call(kx::modbus::WriteMultipleRegisters{1000, {5}});
    ASSERT_EQ(out.kind, Kind::Exception);
    EXPECT_EQ(out.exception_code, 2);
}

TEST_F(RtuClientTest, MalformedRepliesAreTransportFailures) {
    Bytes bad_crc = read_reply(1, 3, {7});
    bad_crc.back() ^= 0xFF;
    Bytes others_broken = read_reply(2, 3, {7});
    others_broken.back() ^= 0xFF;
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    const kx::modbus::Request write_one = kx::modbus::WriteSingleRegister{1000, 1};
    const kx::modbus::Request write_many = kx::modbus::WriteMultipleRegisters{1000, {5, 0}};
    struct Case {
        const char* name;
        kx::modbus::Request request;
        Bytes reply;
        const char* detail_prefix;
    };
    const Case cases[] = {
        {"bad crc", read, bad_crc, "Invalid CRC"},
        {"other slave, broken", read, others_broken,
         "Invalid slave id in reply: expected 1, got 2"},
        {"other slave, no reply's header", read, with_crc({2, 0x2B, 0, 0}),
         "Invalid slave id in reply: expected 1, got 2"},
        {"own slave, a function no reply has", read, with_crc({1, 0x2B, 0, 0}),
         "Invalid function code in reply: expected 0x03, got 0x2B"},
        {"a write's echo, broken", write_one, with_crc({1, 6, 0x03, 0xE8, 0, 2, 0}), "Invalid CRC"},
        {"a write's echo of another slave, broken", write_many,
         with_crc({2, 16, 0x03, 0xE9, 0, 2, 0}), "Invalid slave id in reply: expected 1, got 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_line();
        wire->script({Answer{c.reply}});
        const RtuOutcome out = call(c.request);
        ASSERT_EQ(out.kind, Kind::Transport);
        EXPECT_EQ(out.error.kind, kx::modbus::TransportError::Kind::InvalidData);
        EXPECT_EQ(out.error.detail.rfind(c.detail_prefix, 0), 0u) << out.error.detail;
        EXPECT_EQ(out.error.debug().rfind("InvalidData(\"", 0), 0u) << out.error.debug();
        EXPECT_TRUE(client->late_reply_expected())
            << "a refused reply may be followed by the real one";
    }
}

TEST_F(RtuClientTest, BroadcastRequestAcceptsAnswerFromAnySlave) {
    client->set_slave(0);
    wire->script({Answer{read_reply(0x7E, 3, {0x7E})}});
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{108, 1});
    ASSERT_EQ(out.kind, Kind::Reply);
    EXPECT_EQ(out.words, std::vector<std::uint16_t>{0x7E});
    EXPECT_EQ(wire->requests().at(0)[0], 0);
}

TEST_F(RtuClientTest, SilenceTimesOutAfterTheBound) {
    const auto start = Clock::now();
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(out.kind, Kind::TimedOut);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 1s);
}

TEST_F(RtuClientTest, ReplyLaterThanTheBoundTimesOut) {
    wire->script({Answer{read_reply(1, 3, {1}), 250ms}});
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms).kind, Kind::TimedOut);
}

TEST_F(RtuClientTest, LateAnswerToAnAbandonedRequestIsDroppedBeforeTheNext) {
    // The first request is answered too late; its answer lands on the line while nobody reads.
    wire->script(
        {Answer{read_reply(1, 3, {0xDEAD}), 120ms}, Answer{read_reply(1, 3, {0x0042}), 10ms}});
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms).kind, Kind::TimedOut);
    std::this_thread::sleep_for(60ms);
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms);
    ASSERT_EQ(out.kind, Kind::Reply);
    EXPECT_EQ(out.words, std::vector<std::uint16_t>{0x0042});
    // Flushed once, after the opening; read away before each request, so that the line learned
    // that bytes came (the wait for the quiet line between reads with times of its own).
    EXPECT_EQ(wire->discards(), 1);
    EXPECT_EQ(wire->looks(), 2);
}

// A reply that comes after its request was abandoned lands on the line while the next request
// waits for its own answer. Each case abandons a read whose answer (0xDEAD) comes at 40 ms (timed
// out, or stopped as its request goes out, long before its bound) and asks again at once; the
// second answer (0x0042) needs 60 ms, so without the wait for a quiet line the stale one would
// come first and be taken.
TEST_F(RtuClientTest, LateReplyOfAnAbandonedRequestNeverAnswersTheNext) {
    enum class Abandon { TimeOut, Stop };
    for (Abandon how : {Abandon::TimeOut, Abandon::Stop}) {
        SCOPED_TRACE(how == Abandon::TimeOut ? "time-out" : "stop");
        fresh_line();
        const StopToken token = StopToken::root();
        auto answers = std::make_shared<std::deque<Answer>>(std::deque<Answer>{
            Answer{read_reply(1, 3, {0xDEAD}), 40ms}, Answer{read_reply(1, 3, {0x0042}), 60ms}});
        wire->set_responder([answers, token, how](const Bytes&) -> std::optional<Answer> {
            if (answers->empty()) return std::nullopt;
            if (how == Abandon::Stop && answers->size() == 2) token.request_stop();
            Answer next = answers->front();
            answers->pop_front();
            return next;
        });

        const RtuOutcome first =
            call(kx::modbus::ReadHoldingRegisters{0, 1}, how == Abandon::Stop ? 5s : 20ms, token);
        EXPECT_EQ(first.kind, how == Abandon::Stop ? Kind::Cancelled : Kind::TimedOut);
        EXPECT_TRUE(client->late_reply_expected());

        const RtuOutcome second = call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms);
        ASSERT_EQ(second.kind, Kind::Reply);
        EXPECT_EQ(second.words, std::vector<std::uint16_t>{0x0042})
            << kOwnAnswer
            << ": the read took the late reply of the "
               "one abandoned before it";
        EXPECT_FALSE(client->late_reply_expected());
        // The second request went out only once the late reply had come, and settled its mark.
        const auto sent = wire->request_times();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_GE(sent[1] - sent[0], 40ms);
    }
}

// Before every request the input waiting on the line is read away, with one read that does not
// wait (and a flush besides after the opening), also after the wait for a quiet line that follows
// an abandoned request or bytes behind a reply.
TEST_F(RtuClientTest, InputWaitingBeforeARequestIsReadAwayOnEveryRequest) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    const Bytes answer = read_reply(1, 3, {7});
    Bytes answer_and_more = answer;
    answer_and_more.push_back(0x55);
    struct Step {
        const char* what;
        std::optional<Answer> answer;
        Kind outcome;
        int discards;  // so far
        int looks;     // reads that were not to wait, so far
    };
    const Step steps[] = {
        {"first request after the opening", Answer{answer}, Kind::Reply, 1, 1},
        {"clean line", Answer{answer}, Kind::Reply, 1, 2},
        {"exception reply on a clean line", Answer{exception_reply(1, 3, 2)}, Kind::Exception, 1,
         3},
        {"after an exception reply", Answer{answer}, Kind::Reply, 1, 4},
        {"silence", std::nullopt, Kind::TimedOut, 1, 5},
        {"after an abandoned request", Answer{answer}, Kind::Reply, 1, 6},
        {"clean again", Answer{answer}, Kind::Reply, 1, 7},
        {"a reply with a byte behind it", Answer{answer_and_more}, Kind::Reply, 1, 8},
        {"after bytes behind a reply", Answer{answer}, Kind::Reply, 1, 9},
        {"clean once more", Answer{answer}, Kind::Reply, 1, 10},
    };
    for (const Step& step : steps) {
        wire->script({step.answer});
        EXPECT_EQ(call(read, 20ms).kind, step.outcome) << step.what;
        EXPECT_EQ(wire->discards(), step.discards) << step.what;
        EXPECT_EQ(wire->looks(), step.looks) << step.what;
    }
}

// Input that no request asked for, waiting when a request goes out (noise, a reply later than
// its attempt time), never answers it, whenever it came.
TEST_F(RtuClientTest, InputOnAnIdleLineNeverAnswersTheNextRequest) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    struct Case {
        const char* name;
        Bytes idle;  // put on the line after a clean exchange
    };
    const Case cases[] = {
        {"a noise byte", {0x00}},
        {"a whole frame of the same shape", read_reply(1, 3, {0xDEAD})},
        {"the head of a frame", {1, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_line();
        wire->script({Answer{read_reply(1, 3, {7})}});
        ASSERT_EQ(call(read).kind, Kind::Reply);
        wire->inject(c.idle);
        std::this_thread::sleep_for(5ms);
        wire->script({Answer{read_reply(1, 3, {0x42}), 5ms}});
        const RtuOutcome out = call(read);
        ASSERT_EQ(out.kind, Kind::Reply) << out.error.detail;
        EXPECT_EQ(out.words, std::vector<std::uint16_t>{0x42});
    }
}

// After an exchange was given up, the next request waits for a quiet line only where a late
// reply could pass for its answer: a request to the same slave, a broadcast (it accepts any
// reply), and any request after a broadcast or after part of a reply came (its late bytes may
// carry any address). A late reply of another slave is skipped by its address instead.
TEST_F(RtuClientTest, QuietLineIsOwedOnlyWhereALateReplyCouldPassForTheAnswer) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    struct Case {
        const char* name;
        std::uint8_t given_up;
        std::optional<Answer> its_answer;  // what came of it before its bound
        std::uint8_t next;
        bool waits;
    };
    const Case cases[] = {
        {"the same slave", 1, std::nullopt, 1, true},
        {"another slave", 1, std::nullopt, 2, false},
        {"a broadcast after a silent slave", 1, std::nullopt, 0, true},
        {"another slave after a silent broadcast", 0, std::nullopt, 2, true},
        {"another slave after part of a reply", 1, Answer{Bytes{1, 3, 2}}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_line();
        client->set_slave(c.given_up);
        wire->script({c.its_answer});
        ASSERT_EQ(call(read, 20ms).kind, Kind::TimedOut);

        client->set_slave(c.next);
        {
            // The event loop's path goes on at once only where no wait is owed.
            auto turn = client->try_turn();
            ASSERT_TRUE(turn);
            EXPECT_EQ(client->ready_now(*turn).value(), !c.waits);
        }
        wire->script({Answer{read_reply(c.next == 0 ? 5 : c.next, 3, {7})}});
        const int timed_before = wire->timed_reads();
        const RtuOutcome out = call(read, 100ms);
        ASSERT_EQ(out.kind, Kind::Reply);
        // Only the wait for a quiet line reads with a time to wait before the request goes out.
        EXPECT_EQ(wire->timed_reads_before_requests().back() > timed_before, c.waits);
        if (c.waits) {
            const auto sent = wire->request_times();
            EXPECT_GE(sent.back() - sent.front(), kx::serial::kLineQuietTime);
        }
    }
}

// The line after a read of slave 1 was given up, its late reply (0xDEAD) on its way: requests to
// slave 2, to slave 1 again and to the broadcast id follow, each at its own time after the
// give-up, and the late reply arrives before, during or after them, whole or in two pieces (the
// second after its quiet time). Every request gets its own answer; none takes the late reply.
TEST_F(RtuClientTest, ALateReplyNeverAnswersALaterRequest) {
    using ms = std::chrono::milliseconds;
    const Bytes late = read_reply(1, 3, {0xDEAD});
    const Bytes late_head(late.begin(), late.begin() + 4);
    const Bytes late_tail(late.begin() + 4, late.end());
    struct Asked {
        std::uint8_t slave;
        ms at;                  // after the give-up
        ms answer_after = 5ms;  // after its request
    };
    struct Case {
        const char* name;
        std::vector<std::pair<ms, Bytes>> late;  // its pieces, by their time after the give-up
        std::vector<Asked> requests;
    };
    const Case cases[] = {
        {"slave 2 first, the late reply after its exchange, then slave 1",
         {{50ms, late}},
         {{2, 10ms}, {1, 150ms}}},
        {"slave 2 first, the late reply after its exchange, then a broadcast",
         {{50ms, late}},
         {{2, 10ms}, {0, 150ms}}},
        {"slave 2, the late reply during its exchange",
         {{20ms, late}},
         {{2, 10ms, 30ms}, {1, 60ms}}},
        {"slave 2, the late reply before its request", {{5ms, late}}, {{2, 20ms}, {1, 40ms}}},
        {"slave 1 within the quiet time", {{30ms, late}}, {{1, 10ms}}},
        {"a broadcast within the quiet time", {{30ms, late}}, {{0, 10ms}}},
        {"slave 1 while the late reply arrives",
         {{90ms, late_head}, {110ms, late_tail}},
         {{2, 10ms}, {1, 100ms, 15ms}}},
        {"slave 2 while the late reply arrives",
         {{90ms, late_head}, {110ms, late_tail}},
         {{2, 10ms}, {2, 100ms, 15ms}, {1, 130ms}}},
    };
    // Slave s answers 0x0100 + s; the broadcast is answered by slave 7.
    auto own = [](std::uint8_t slave) {
        return static_cast<std::uint16_t>(0x0100 + (slave == 0 ? 7 : slave));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_line();
        wire->script({std::nullopt});
        ASSERT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}, 20ms).kind, Kind::TimedOut);
        const auto given_up = Clock::now();
        // The pieces within the given-up read's quiet time are its late reply (the fake judges
        // that they came there); a later one is stale bytes.
        for (const auto& [at, bytes] : c.late) {
            if (at < kx::serial::kLineQuietTime) {
                wire->inject_late_reply(bytes, at);
            } else {
                wire->inject(bytes, at);
            }
        }

        for (const Asked& asked : c.requests) {
            std::this_thread::sleep_until(given_up + asked.at);
            const std::uint8_t from = asked.slave == 0 ? 7 : asked.slave;
            wire->script({Answer{read_reply(from, 3, {own(asked.slave)}), asked.answer_after}});
            client->set_slave(asked.slave);
            const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms);
            ASSERT_EQ(out.kind, Kind::Reply)
                << "slave " << int(asked.slave) << ": " << out.error.detail;
            EXPECT_EQ(out.words, std::vector<std::uint16_t>{own(asked.slave)})
                << "slave " << int(asked.slave);
        }
    }
}

// Slave 1's frame comes while slave 2 is asked, on a multi-drop line: before slave 2's reply it
// is skipped whole; inside it (a collision) slave 2's read fails; after it, it stays on the line
// and fails no later read. Slave 2 gets its own value whenever its reply came whole within its
// bound, and a read of slave 2 right after gets its own value too.
TEST_F(RtuClientTest, AnotherSlavesFrameIsSkippedWhole) {
    const Bytes mine = read_reply(2, 3, {0x0202});
    const Bytes mine_head(mine.begin(), mine.begin() + 4);
    const Bytes mine_tail(mine.begin() + 4, mine.end());
    const Bytes other = read_reply(1, 3, {0xDEAD});
    Bytes broken = other;
    broken.back() ^= 0xFF;
    struct Case {
        const char* name;
        bool given_up_first;         // slave 1's frame is the late reply of a read given up
        std::vector<Answer> pieces;  // on the line, after slave 2's request
        bool answered;
    };
    const Case cases[] = {
        {"before the reply", true, {{other, 2ms}, {mine, 10ms}}, true},
        {"two frames before the reply",
         true,
         {{other, 2ms}, {exception_reply(1, 3, 4), 3ms}, {mine, 10ms}},
         true},
        {"a write's echo before the reply",
         false,
         {{with_crc({1, 6, 0, 117, 0, 1}), 2ms}, {mine, 10ms}},
         true},
        {"after the reply", true, {{mine, 2ms}, {other, 10ms}}, true},
        {"after the reply, nothing given up", false, {{mine, 2ms}, {other, 10ms}}, true},
        {"inside the reply", true, {{mine_head, 2ms}, {other, 3ms}, {mine_tail, 4ms}}, false},
        {"broken, before the reply", true, {{broken, 2ms}, {mine, 10ms}}, false},
    };
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_line();
        wire->script({Answer{read_reply(2, 3, {7})}});
        client->set_slave(2);
        ASSERT_EQ(call(read, 100ms).kind, Kind::Reply);  // the line set up and clean
        if (c.given_up_first) {
            client->set_slave(1);
            wire->script({std::nullopt});
            ASSERT_EQ(call(read, 20ms).kind, Kind::TimedOut);
            client->set_slave(2);
        }
        wire->script_pieces({c.pieces, {{mine, 5ms}}});
        const RtuOutcome out = call(read, 100ms);
        if (c.answered) {
            ASSERT_EQ(out.kind, Kind::Reply) << out.error.detail;
            EXPECT_EQ(out.words, std::vector<std::uint16_t>{0x0202});
        } else {
            ASSERT_EQ(out.kind, Kind::Transport);
            EXPECT_EQ(out.error.kind, kx::modbus::TransportError::Kind::InvalidData);
        }
        std::this_thread::sleep_for(20ms);  // whatever follows slave 2's reply has come
        const RtuOutcome next = call(read, 100ms);
        ASSERT_EQ(next.kind, Kind::Reply) << next.error.detail;
        EXPECT_EQ(next.words, std::vector<std::uint16_t>{0x0202});
    }
}

// The presence probes of a search ask one question: a probe goes out within the quiet time of an
// earlier probe's mark, and may take that probe's late reply, a true answer. Its own reply may
// still come after that mark's quiet time: a read of the probe's shape made next waits for it,
// and gets its own answer.
TEST_F(RtuClientTest, AProbeMayTakeAnEarlierProbesReplyButNoReadMay) {
    using kx::serial::Question;
    const kx::modbus::Request probe = kx::modbus::ReadHoldingRegisters{108, 1};
    client->set_slave(0x7E);
    wire->script({std::nullopt});
    ASSERT_EQ(call(probe, 20ms, {}, Question::Presence).kind, Kind::TimedOut);
    const auto given_up = wire->request_times().back() + 20ms;
    {
        auto turn = client->try_turn();
        ASSERT_TRUE(turn);
        EXPECT_TRUE(client->ready_now(*turn, Question::Presence).value())
            << "a probe waits for no earlier probe's mark";
        EXPECT_FALSE(client->ready_now(*turn, Question::Other).value())
            << "any other request waits for it";
    }
    // Late in the quiet time, a probe of the same slave: the earlier probe's late reply comes
    // first, within its quiet time (the fake judges it), the probe's own after the quiet time.
    std::this_thread::sleep_until(given_up + 80ms);
    wire->script_pieces(
        {{{read_reply(0x7E, 3, {0x7E}), 2ms, 1}, {read_reply(0x7E, 3, {0x17E}), 40ms}}});
    const int timed_before = wire->timed_reads();
    const RtuOutcome found = call(probe, 100ms, {}, Question::Presence);
    ASSERT_EQ(found.kind, Kind::Reply) << found.error.detail;
    EXPECT_EQ(found.words, std::vector<std::uint16_t>{0x7E});
    EXPECT_EQ(wire->timed_reads_before_requests().back(), timed_before)
        << "the probe went out at once";

    wire->script({Answer{read_reply(0x7E, 3, {0x42}), 40ms}});
    const RtuOutcome read = call(probe, 100ms);
    expect_own_answer(read, {0x42}, "the read took the probe's own reply");
}

// A probe that went out within the quiet time of an earlier probe's mark took that probe's late
// reply 2 ms after its request; its own reply comes 110 ms after it, past its 100 ms bound. Its
// mark lasts as long as a given-up request's would, counted from its own bound, not from the
// answer it took: a read of the probe's shape made at once waits until that reply came, and gets
// its own answer.
TEST_F(RtuClientTest, AProbeThatTookAnEarlierProbesReplyMarksItsOwnFromItsBound) {
    using kx::serial::Question;
    const kx::modbus::Request probe = kx::modbus::ReadHoldingRegisters{108, 1};
    client->set_slave(0x7E);
    wire->script({std::nullopt});
    ASSERT_EQ(call(probe, 20ms, {}, Question::Presence).kind, Kind::TimedOut);

    wire->script_pieces(
        {{{read_reply(0x7E, 3, {0x7E}), 2ms, 1}, {read_reply(0x7E, 3, {0x17E}), 110ms}}});
    const auto before = Clock::now();
    const RtuOutcome found = call(probe, 100ms, {}, Question::Presence);
    const auto answered = Clock::now();
    ASSERT_EQ(found.kind, Kind::Reply) << found.error.detail;
    ASSERT_EQ(found.words, std::vector<std::uint16_t>{0x7E}) << "the earlier probe's reply";
    {
        auto turn = client->try_turn();
        ASSERT_TRUE(turn);
        const auto owed = (*turn)->late_replies.owed(0x7E, Question::Other);
        ASSERT_TRUE(owed) << "a probe that may have taken another probe's reply leaves a mark";
        // The probe's bound: 100 ms from its request, which went out between the two moments.
        EXPECT_GE(*owed - before, 100ms)
            << kOwnAnswer
            << ": the mark of the probe's own reply "
               "counts from the answer it took (the earlier probe's reply), not from its bound";
        EXPECT_LE(*owed - answered, 100ms);
    }

    wire->script({Answer{read_reply(0x7E, 3, {0x42}), 30ms}});
    const RtuOutcome read = call(probe, 100ms);
    expect_own_answer(read, {0x42}, "the read took the probe's own reply (0x017E)");
    const auto sent = wire->request_times();
    EXPECT_GE(sent.back() - sent[sent.size() - 2], 110ms)
        << "the read went out before the probe's own reply had come";
}

// A probe answered on a line without marks took its own answer: it leaves none.
TEST_F(RtuClientTest, AProbeAnsweredOnAQuietLineLeavesNoMark) {
    wire->script({Answer{read_reply(0x7E, 3, {0x7E}), 2ms}});
    client->set_slave(0x7E);
    const RtuOutcome found =
        call(kx::modbus::ReadHoldingRegisters{108, 1}, 100ms, {}, kx::serial::Question::Presence);
    ASSERT_EQ(found.kind, Kind::Reply) << found.error.detail;
    EXPECT_FALSE(client->late_reply_expected());
}

// The wait a caller makes before requests that share a bound of its own: for the slave whose
// late reply may still come, it lasts until the line has been quiet for the quiet time after the
// moment the line owes it from, and sends nothing; for another slave it only looks; a stop ends
// it as cancelled.
TEST_F(RtuClientTest, AWaitForAQuietLineSendsNothingAndWaitsOnlyWhereARequestWould) {
    using kx::serial::Question;
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    wire->script({std::nullopt});
    ASSERT_EQ(call(read, 20ms).kind, Kind::TimedOut);
    Clock::time_point owed;
    {
        auto turn = client->try_turn();
        ASSERT_TRUE(turn);
        ASSERT_TRUE((*turn)->late_replies.owed(1, Question::Other));
        owed = *(*turn)->late_replies.owed(1, Question::Other);
    }

    const int timed = wire->timed_reads();
    EXPECT_TRUE(client->wait_quiet(2, Question::Other, {}).ok());
    EXPECT_EQ(wire->timed_reads(), timed) << "another slave's request owes no wait: it only looks";

    const StopToken stop = StopToken::root();
    stop.request_stop();
    EXPECT_TRUE(client->wait_quiet(1, Question::Other, stop).error().is_cancelled());

    EXPECT_TRUE(client->wait_quiet(1, Question::Other, {}).ok());
    EXPECT_GE(Clock::now(), owed + kx::serial::kLineQuietTime);
    EXPECT_EQ(wire->requests().size(), 1u) << "the wait sends nothing";
    EXPECT_FALSE(client->late_reply_expected());
    EXPECT_EQ(client->slave(), 1) << "the wait selects no slave";

    wire->script({Answer{read_reply(1, 3, {0x0101})}});
    const int timed_before = wire->timed_reads();
    const RtuOutcome out = call(read, 100ms);
    ASSERT_EQ(out.kind, Kind::Reply) << out.error.detail;
    EXPECT_EQ(wire->timed_reads_before_requests().back(), timed_before)
        << "the request after the wait waits no more";
}

// Two hands on one line answer a read to the broadcast id: 0x7E 2 ms after it, 0x7F later,
// within the read's bound and a quiet time. The read takes 0x7E's reply; 0x7F's is still owed,
// and a read of 0x7F of the same shape made at once gets 0x7F's own value.
TEST_F(RtuClientTest, AnAnsweredBroadcastStillOwesTheOtherHandsReplies) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{108, 1};
    for (const auto second : {30ms, 120ms, 190ms}) {
        SCOPED_TRACE(second.count());
        fresh_line();
        client->set_slave(0);
        wire->script_pieces(
            {{{read_reply(0x7E, 3, {0x7E}), 2ms}, {read_reply(0x7F, 3, {0x7F}), second}},
             {{read_reply(0x7F, 3, {3127}), 40ms}}});
        const RtuOutcome broadcast = call(read, 100ms);
        ASSERT_EQ(broadcast.kind, Kind::Reply) << broadcast.error.detail;
        EXPECT_EQ(broadcast.words, std::vector<std::uint16_t>{0x7E});

        client->set_slave(0x7F);
        const RtuOutcome out = call(read, 100ms);
        expect_own_answer(out, {3127}, "the read of 0x7F took its reply to the broadcast");
    }
}

// A read ends long before its bound: stopped by its token, or refused by a frame of its reply's
// shape whose CRC is broken. Its own reply (0xDEAD) still comes within its 100 ms bound and a
// quiet time; the read of the same shape made at once gets its own answer, which comes 80 ms
// after its request.
TEST_F(RtuClientTest, ARequestEndedBeforeItsBoundOwesItsReplyUntilItCouldNoLongerCome) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    Bytes broken = read_reply(1, 3, {0xBAD});
    broken.back() ^= 0xFF;
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> stop;  // after the call began
        bool refused;                                   // a broken frame comes 5 ms after it
        Kind ended;
    };
    const Case cases[] = {
        {"stopped at 5 ms", 5ms, false, Kind::Cancelled},
        {"stopped at 60 ms", 60ms, false, Kind::Cancelled},
        {"refused at 5 ms", std::nullopt, true, Kind::Transport},
    };
    for (const Case& c : cases) {
        for (const auto late : {120ms, 150ms, 190ms}) {
            SCOPED_TRACE(std::string(c.name) + ", its reply at " + std::to_string(late.count()));
            fresh_line();
            std::vector<Answer> first{{read_reply(1, 3, {0xDEAD}), late}};
            if (c.refused) first.insert(first.begin(), Answer{broken, 5ms});
            wire->script_pieces({first, {{read_reply(1, 3, {0x42}), 80ms}}});
            const StopToken token =
                c.stop ? StopToken::root().child_with_deadline(Clock::now() + *c.stop)
                       : StopToken::root();
            ASSERT_EQ(call(read, 100ms, token).kind, c.ended);
            const RtuOutcome out = call(read, 100ms);
            expect_own_answer(out, {0x42}, "the read took the reply of the one that ended");
        }
    }
}

// A probe took an earlier probe's late reply; its own (0x17E) comes 180 ms after it, and the
// line owes it from the probe's bound, a moment ahead. A noise byte comes 20 ms after the probe's
// answer, before that moment: the wait of a read of the probe's shape that reads it still counts
// its quiet time from the probe's bound, on the read's own path and after a caller's wait for a
// quiet line, and the read gets its own answer.
TEST_F(RtuClientTest, BytesReadBeforeAMarksMomentNeverShortenItsQuietTime) {
    using kx::serial::Question;
    const kx::modbus::Request probe = kx::modbus::ReadHoldingRegisters{108, 1};
    for (const bool waits_first : {false, true}) {
        SCOPED_TRACE(waits_first ? "a wait for a quiet line, then the read" : "the read");
        fresh_line();
        client->set_slave(0x7E);
        wire->script({std::nullopt});
        ASSERT_EQ(call(probe, 20ms, {}, Question::Presence).kind, Kind::TimedOut);
        wire->script_pieces(
            {{{read_reply(0x7E, 3, {0x7E}), 2ms, 1}, {read_reply(0x7E, 3, {0x17E}), 180ms}},
             {{read_reply(0x7E, 3, {0x42}), 80ms}}});
        const RtuOutcome found = call(probe, 100ms, {}, Question::Presence);
        ASSERT_EQ(found.kind, Kind::Reply) << found.error.detail;
        wire->inject({0x00}, 20ms);
        if (waits_first) {
            ASSERT_TRUE(client->wait_quiet(0x7E, Question::Other, {}).ok());
        }
        const RtuOutcome out = call(probe, 100ms);
        expect_own_answer(out, {0x42}, "the read took the probe's own reply");
    }
}

TEST_F(RtuClientTest, AnExceptionReplyLeavesNoLateReplyExpected) {
    wire->script({Answer{exception_reply(1, 3, 2)}, Answer{read_reply(1, 3, {1})}});
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}).kind, Kind::Exception);
    EXPECT_FALSE(client->late_reply_expected());
    const int timed_before = wire->timed_reads();
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}).kind, Kind::Reply);
    EXPECT_EQ(wire->timed_reads_before_requests().back(), timed_before)
        << "the request went out without a wait for a quiet line";
}

TEST_F(RtuClientTest, TheWaitForAQuietLineIsAStopPoint) {
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}, 10ms).kind, Kind::TimedOut);
    const StopToken token = StopToken::root();
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        token.request_stop();
    });
    // Input keeps coming for longer than a wait lasts (it fails after 1 s), so the line does not
    // fall quiet before the stop, however late a loaded machine runs the stopper.
    wire->chatter(0x55, 50ms, 2s);
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms, token);
    stopper.join();
    EXPECT_EQ(out.kind, Kind::Cancelled) << out.error.detail;
    EXPECT_EQ(wire->requests().size(), 1u) << "nothing is sent before the line is quiet";
    EXPECT_TRUE(client->late_reply_expected());
}

// A wait for a quiet line that its caller stops after it has read the head of a late reply
// leaves a mark of those bytes: a request of another slave made right after waits for the rest
// of that reply to pass, and then gets its own answer within its bound.
TEST_F(RtuClientTest, AWaitStoppedWithinALateReplyLeavesTheLineMarked) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    const auto rest = stop_a_wait_within_a_late_reply(30ms, 60ms, 45ms);
    client->set_slave(2);
    wire->script({Answer{read_reply(2, 3, {0x0202}), 25ms}});
    const RtuOutcome out = call(read, 100ms);
    ASSERT_EQ(out.kind, Kind::Reply) << out.error.detail;
    EXPECT_EQ(out.words, std::vector<std::uint16_t>{0x0202});
    EXPECT_GE(wire->request_times().back() - rest, kx::serial::kLineQuietTime)
        << "the request went out before the rest of the late reply had come and the line fell "
           "quiet";
}

// The head of a late reply comes while a wait for a quiet line polls, and its rest a little less
// than a quiet time later. The quiet time counts from the end of the read that found the head:
// counted from the start of that read (up to one poll earlier), another slave's request would go
// out before the rest and fail on it although its own answer comes whole within its bound.
TEST_F(RtuClientTest, StaleBytesMarkTheLineFromTheEndOfTheReadThatFoundThem) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    stop_a_wait_within_a_late_reply(40ms, 40ms + kx::serial::kLineQuietTime - 3ms, 42ms);
    client->set_slave(2);
    wire->script({Answer{read_reply(2, 3, {0x0202}), 25ms}});
    const RtuOutcome out = call(read, 100ms);
    ASSERT_EQ(out.kind, Kind::Reply)
        << "a mark's quiet time counts from the end of the read that found its stale bytes: the "
           "request went out before the rest of the late reply and failed on it: "
        << out.error.detail;
    EXPECT_EQ(out.words, std::vector<std::uint16_t>{0x0202});
}

TEST_F(RtuClientTest, LineThatNeverFallsQuietFailsTheRequest) {
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}, 10ms).kind, Kind::TimedOut);
    // Past the kit's 1 s and up to the 3 s this case allows it.
    wire->chatter(0x55, 20ms, 3s);
    const auto start = Clock::now();
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1});
    const auto took = Clock::now() - start;
    ASSERT_EQ(out.kind, Kind::Transport);
    EXPECT_EQ(out.error.debug(),
              "Io(\"Stale input kept arriving for 1s after an abandoned request\")");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(wire->requests().size(), 1u);
}

TEST_F(RtuClientTest, StopEndsTheWaitAsCancelled) {
    const StopToken token = StopToken::root();
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        token.request_stop();
    });
    const auto start = Clock::now();
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1}, 5s, token);
    stopper.join();
    EXPECT_EQ(out.kind, Kind::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(RtuClientTest, TokenDeadlineInterruptsRatherThanTimesOut) {
    const StopToken token = StopToken::root().child_with_deadline(Clock::now() + 30ms);
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}, 5s, token).kind, Kind::Cancelled);
}

TEST_F(RtuClientTest, StoppedTokenSendsNothing) {
    const StopToken token = StopToken::root();
    token.request_stop();
    EXPECT_EQ(call(kx::modbus::ReadHoldingRegisters{0, 1}, 100ms, token).kind, Kind::Cancelled);
    EXPECT_TRUE(wire->requests().empty());
}

TEST_F(RtuClientTest, ReadFailureIsAnIoTransportFailure) {
    wire->fail_reads_with("Input/output error");
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1});
    ASSERT_EQ(out.kind, Kind::Transport);
    EXPECT_EQ(out.error.debug(), "Io(\"Input/output error\")");
    EXPECT_EQ(out.error.message(), "Input/output error");
}

TEST_F(RtuClientTest, DisconnectClosesTheStreamAndLaterCallsFail) {
    EXPECT_TRUE(client->disconnect().ok());
    EXPECT_TRUE(wire->closed());
    EXPECT_TRUE(client->disconnect().ok()) << "a second disconnect is no error";
    const RtuOutcome out = call(kx::modbus::ReadHoldingRegisters{0, 1});
    ASSERT_EQ(out.kind, Kind::Transport);
    EXPECT_EQ(out.error.kind, kx::modbus::TransportError::Kind::NotConnected);
}

TEST_F(RtuClientTest, DisconnectReportsTheStreamsFailure) {
    wire->fail_close_with("Bad file descriptor");
    const kx::Status s = client->disconnect();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Bad file descriptor");
}

}  // namespace

namespace {

// Clients Y and X share one line at two speeds. Y's read of slave 1 is given up, its late reply
// coming 30 ms later; X reads slave 2, which leaves the line at X's speed; Y reads slave 1 at
// once. The line is set to Y's speed before Y's marks are asked: the request owes a wait for a
// quiet line whatever speed X left the line at, and gets its own answer.
TEST(RtuClientLineTest, TheSpeedIsSetBeforeTheMarksAreChecked) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    const kx::serial::SharedLine line = kx::serial::SharedLine::unshared();
    auto y_wire = std::make_unique<FakeWire>(2'000'000);
    auto x_wire = std::make_unique<FakeWire>(1'000'000);
    FakeWire& y_line = *y_wire;
    FakeWire& x_line = *x_wire;
    ModbusRtuClient y(std::move(y_wire), 1, line);
    ModbusRtuClient x(std::move(x_wire), 2, line);

    y_line.script({std::nullopt});
    y_line.bound_next(20ms);
    ASSERT_EQ(y.call(read, 20ms, StopToken()).kind, Kind::TimedOut);
    y_line.inject_late_reply(read_reply(1, 3, {0xDEAD}), 30ms);
    x_line.script({Answer{read_reply(2, 3, {7})}});
    ASSERT_EQ(x.call(read, 100ms, StopToken()).kind, Kind::Reply);
    {
        auto turn = y.try_turn();
        ASSERT_TRUE(turn);
        EXPECT_FALSE(y.ready_now(*turn).value())
            << kOwnAnswer << ": Y's request could go out at once, within its late reply's quiet "
            << "time, since X left the line at another speed";
        EXPECT_EQ((*turn)->baud_rate, 2'000'000u)
            << "the line stands at the speed of the request whose marks were checked";
    }
    y_line.script({Answer{read_reply(1, 3, {0x42}), 50ms}});
    const RtuOutcome out = y.call(read, 100ms, StopToken());
    ASSERT_EQ(out.kind, Kind::Reply) << out.error.detail;
    EXPECT_EQ(out.words, std::vector<std::uint16_t>{0x42})
        << kOwnAnswer << ": Y's read took the late reply of the read it gave up";
}

TEST(RtuClientLineTest, ClosingTheClientLetsGoOfItsLine) {
    const std::size_t before = kx::serial::shared_line_count();
    const kx::serial::DeviceKey device{true, makedev(250, 99), 0};
    auto client = std::make_unique<ModbusRtuClient>(std::make_unique<FakeWire>(), 1,
                                                    kx::serial::SharedLine::of_device(device));
    EXPECT_EQ(kx::serial::shared_line_count(), before + 1);
    ASSERT_TRUE(client->disconnect().ok());
    EXPECT_EQ(kx::serial::shared_line_count(), before);
    // A closed client asks for no line.
    EXPECT_EQ(client->call(kx::modbus::ReadInputRegisters{0, 1}, 100ms, StopToken()).kind,
              Kind::Transport);
}

}  // namespace
