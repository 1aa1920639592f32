// The register call driven step by step, as an event loop drives it, against the link's own
// blocking transfer: for one script of the line, both give the same result and the same records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.hpp"
#include "log_capture.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/quiet_wait.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/rtu_link.hpp"
#include "modbus/rtu_loop_call.hpp"
#include "modbus_fake_wire.hpp"
#include "readable_spans.hpp"
#include "rules.hpp"
#include "serial/late_replies.hpp"

namespace {

using kx::Result;
using kx::log::Level;
using kx::modbus::Delivery;
using kx::modbus::ModbusRtuClient;
using kx::modbus::RegisterCall;
using kx::modbus::RtuLoopCall;
using kx::rt::Clock;
using kx::rt::StopToken;
using namespace kx::test;
using Words = std::vector<std::uint16_t>;
using Step = RtuLoopCall::Step;

constexpr const char* kTarget = "kx_tavi3_sdk::modbus::device_ctx";

struct Line {
    explicit Line(kx::serial::SharedLine shared = kx::serial::SharedLine::unshared()) {
        auto w = std::make_unique<FakeWire>();
        wire = w.get();
        // Every call here bounds each attempt by the attempt time.
        wire->bound_next(kx::modbus::kRtuAttemptTimeout);
        client = std::make_unique<ModbusRtuClient>(std::move(w), 1, std::move(shared));
    }
    FakeWire* wire;
    std::unique_ptr<ModbusRtuClient> client;
};

// What a call gave and logged.
struct Seen {
    bool ok = false;
    Words words;
    std::string error;
    std::vector<std::pair<Level, std::string>> records;
    bool moved_to_worker = false;
};

Seen seen(Result<Words> result) {
    Seen s;
    s.ok = result.ok();
    if (s.ok) {
        s.words = *result;
    } else {
        s.error = result.error().message;
    }
    for (const auto& r : LogCapture::records_for(kTarget))
        s.records.emplace_back(r.level, r.message);
    return s;
}

// An event loop in miniature: looks for input every millisecond until the step's deadline.
Seen on_loop(ModbusRtuClient& client, const RegisterCall& call) {
    LogCapture::clear();
    RtuLoopCall steps(client);
    Step step = steps.start(call);
    bool moved_to_worker = false;
    while (step.kind == Step::Kind::AwaitReply) {
        if (Clock::now() >= step.deadline) {
            step = steps.deadline_passed();
        } else {
            std::this_thread::sleep_for(1ms);
            step = steps.readable();
        }
    }
    Result<Words> result = Words{};
    if (step.kind == Step::Kind::MoveToWorker) {
        moved_to_worker = true;
        result = steps.finish_waiting(StopToken::root());
    } else {
        result = std::move(*step.result);
    }
    Seen s = seen(std::move(result));
    s.moved_to_worker = moved_to_worker;
    return s;
}

Seen on_worker(ModbusRtuClient& client, const RegisterCall& call) {
    LogCapture::clear();
    return seen(kx::modbus::attempts_from(client, call, 0, StopToken::root()));
}

struct Case {
    const char* name;
    RegisterCall call;
    std::vector<std::optional<Answer>> script;
    bool moves_to_worker;  // a retry follows an abandoned attempt: its wait for a quiet line is a
                           // thread's
};

std::vector<Case> cases() {
    const Bytes words = read_reply(1, 3, {0x0102, 0x0304});
    const Bytes exception = exception_reply(1, 3, 2);
    Bytes bad_crc = words;
    bad_crc.back() ^= 0xFF;
    const auto read_once = kx::modbus::read_holding_call(1, 10, 2, Delivery::Once);
    const auto read_retried = kx::modbus::read_holding_call(1, 10, 2, Delivery::Retried);
    const auto write_lost_is_done = kx::modbus::write_single_call(1, 117, 1, Delivery::LostIsDone);
    const auto write_once = kx::modbus::write_single_call(1, 117, 1, Delivery::Once);
    const Bytes echo = write_echo(with_crc({1, 6, 0, 117, 0, 1}));
    return {
        {"answered", read_once, {Answer{words, 2ms}}, false},
        {"exception once", read_once, {Answer{exception}}, false},
        {"silence once", read_once, {std::nullopt}, false},
        {"bad crc once", read_once, {Answer{bad_crc}}, false},
        {"exception then answer", read_retried, {Answer{exception}, Answer{words}}, false},
        {"silence then answer", read_retried, {std::nullopt, Answer{words}}, true},
        {"silent twice", read_retried, {std::nullopt, std::nullopt}, true},
        {"write echoed", write_once, {Answer{echo}}, false},
        {"write silent", write_once, {std::nullopt}, false},
        {"lost write is done", write_lost_is_done, {std::nullopt}, false},
    };
}

TEST(RtuLoopCallTest, GivesTheResultsAndRecordsOfTheLinksTransfer) {
    ASSERT_TRUE(LogCapture::install());
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Line loop_line, worker_line;
        loop_line.wire->script(c.script);
        worker_line.wire->script(c.script);
        const Seen loop = on_loop(*loop_line.client, c.call);
        const Seen worker = on_worker(*worker_line.client, c.call);
        EXPECT_EQ(loop.ok, worker.ok);
        EXPECT_EQ(loop.words, worker.words);
        EXPECT_EQ(loop.error, worker.error);
        EXPECT_EQ(loop.records, worker.records);
        EXPECT_EQ(loop.moved_to_worker, c.moves_to_worker);
        EXPECT_EQ(loop_line.wire->requests(), worker_line.wire->requests());
        EXPECT_EQ(loop_line.client->late_reply_expected(),
                  worker_line.client->late_reply_expected());
    }
}

TEST(RtuLoopCallTest, AbandonedAttemptLeavesALateReplyExpectedAndTheNextCallGetsItsOwnAnswer) {
    Line line;
    line.wire->script(
        {Answer{read_reply(1, 3, {0xDEAD}), 30ms}, Answer{read_reply(1, 3, {0x42}), 50ms}});
    const auto call = kx::modbus::read_holding_call(1, 10, 1, Delivery::Once);
    {
        RtuLoopCall steps(*line.client);
        ASSERT_EQ(steps.start(call).kind, Step::Kind::AwaitReply);
        steps.abandon();
    }
    EXPECT_TRUE(line.client->late_reply_expected());
    RtuLoopCall next(*line.client);
    ASSERT_EQ(next.start(call).kind, Step::Kind::MoveToWorker)
        << "the wait for a quiet line is a thread's";
    // The thread waits the late answer out first.
    const auto words = next.finish_waiting(StopToken::root());
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(*words, Words{0x42});
}

// The loop takes the line before the call selects its slave: whether a wait for a quiet line is
// owed is asked for the slave of the new request, not for the one the client addressed last.
TEST(RtuLoopCallTest, TheWaitIsOwedForTheSlaveOfTheNewRequest) {
    Line line;
    // Slave 1 is given up; slave 2 is read; slave 1's late reply comes after that.
    line.wire->script({std::nullopt, Answer{read_reply(2, 3, {0x22})}});
    const auto slave_1 = kx::modbus::read_holding_call(1, 10, 1, Delivery::Once);
    ASSERT_FALSE(kx::modbus::attempts_from(*line.client, slave_1, 0, StopToken::root()).ok());
    line.client->set_slave(2);
    ASSERT_TRUE(kx::modbus::attempts_from(*line.client,
                                          kx::modbus::read_holding_call(2, 10, 1, Delivery::Once),
                                          0, StopToken::root())
                    .ok());
    line.wire->inject_late_reply(read_reply(1, 3, {0xDEAD}), 30ms, 1);

    // Within slave 1's quiet time, as an event loop makes the call: the line first, then the
    // slave.
    RtuLoopCall steps(*line.client);
    ASSERT_TRUE(steps.take_line());
    line.client->set_slave(1);
    line.wire->script({Answer{read_reply(1, 3, {0x11}), 5ms}});
    ASSERT_EQ(steps.start(slave_1).kind, Step::Kind::MoveToWorker);
    const auto words = steps.finish_waiting(StopToken::root());
    ASSERT_TRUE(words.ok()) << words.error().message;
    EXPECT_EQ(*words, Words{0x11});
}

// Bytes that came behind a reply are stale even once another opener of the line has let their
// mark go: the loop's next call still drops them.
TEST(RtuLoopCallTest, BytesReadBehindAReplyNeverAnswerALaterCall) {
    Line line;
    Bytes reply_and_more = read_reply(1, 3, {0x42});
    const Bytes stale = read_reply(1, 3, {0xDEAD});
    reply_and_more.insert(reply_and_more.end(), stale.begin(), stale.end());
    line.wire->script({Answer{reply_and_more}});
    const auto call = kx::modbus::read_holding_call(1, 10, 1, Delivery::Once);
    ASSERT_TRUE(kx::modbus::attempts_from(*line.client, call, 0, StopToken::root()).ok());
    std::this_thread::sleep_for(kx::serial::kLineQuietTime + 5ms);
    {
        auto turn = line.client->try_turn();
        ASSERT_TRUE(turn);
        (*turn)->late_replies.found_empty(Clock::now());
    }
    ASSERT_FALSE(line.client->late_reply_expected());

    line.wire->script({Answer{read_reply(1, 3, {0x11}), 5ms}});
    const Seen loop = on_loop(*line.client, call);
    ASSERT_TRUE(loop.ok) << loop.error;
    EXPECT_EQ(loop.words, Words{0x11});
}

TEST(RtuLoopCallTest, ReplyThatIsThereWhenTheTimerFiresStillCounts) {
    Line line;
    line.wire->script({Answer{read_reply(1, 3, {7}), 0ms}});
    RtuLoopCall steps(*line.client);
    ASSERT_EQ(steps.start(kx::modbus::read_holding_call(1, 10, 1, Delivery::Once)).kind,
              Step::Kind::AwaitReply);
    const Step step = steps.deadline_passed();
    ASSERT_EQ(step.kind, Step::Kind::Done);
    EXPECT_EQ(**step.result, Words{7});
}

// Told whenever another client waits for the line.
struct Contention final : kx::rt::ContentionHook {
    void contended(bool) override { ++told; }
    std::atomic<int> told{0};
};

// Two clients of one device: an attempt on the loop holds the line until it ends, tells the call
// when the other client waits for the line, and what it leaves on the line (an abandoned
// request) the other client waits out first.
TEST(RtuLoopCallTest, AnAttemptHoldsTheLineAgainstTheOtherClientsOfTheDevice) {
    const kx::serial::SharedLine shared = kx::serial::SharedLine::unshared();
    Line mine(shared), other(shared);
    mine.wire->script({std::nullopt});
    other.wire->script({Answer{read_reply(1, 3, {0x42}), 1ms}});
    const auto call = kx::modbus::read_holding_call(1, 10, 1, Delivery::Once);

    auto hook = std::make_shared<Contention>();
    RtuLoopCall steps(*mine.client);
    ASSERT_TRUE(steps.take_line());
    ASSERT_EQ(steps.start(call, hook).kind, Step::Kind::AwaitReply);
    Result<Words> others = Words{};
    std::thread waits(
        [&] { others = kx::modbus::attempts_from(*other.client, call, 0, StopToken()); });
    ASSERT_TRUE(eventually([&] { return hook->told.load() == 1; }));
    EXPECT_TRUE(other.wire->requests().empty()) << "the line is the loop's attempt's";
    steps.abandon();
    waits.join();
    ASSERT_TRUE(others.ok());
    EXPECT_EQ(*others, Words{0x42});
    // The other client waited until the abandoned attempt's reply could no longer come: a quiet
    // time after its bound, which counts from no earlier than its client's last look.
    ASSERT_EQ(other.wire->request_times().size(), 1u);
    EXPECT_GE(ms(other.wire->request_times()[0] - mine.wire->looked_before_requests().at(0)),
              ms(call.rule.timeout + kx::modbus::kLineQuietTime))
        << kOwnAnswer << ": the other client's request waits a quiet time past the "
        << "abandoned request's bound, counted from no earlier than its client's last look (ms)";
    EXPECT_FALSE(mine.client->late_reply_expected());
}

TEST(RtuLoopCallTest, StreamWithoutDescriptorDoesNotFit) {
    Line line;
    EXPECT_FALSE(RtuLoopCall::fits(*line.client));
}

}  // namespace
