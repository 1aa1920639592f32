// The queue between the threads that make log records and the threads that hand them over: each
// thread's and each call's order, a maker that never waits for a handler, a kit worker's records
// kept for their call only briefly, a call's own records taken before its outcome, the byte cap
// with its one count of dropped records and the bound a worker waits at, and the end of delivery
// at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "readable_spans.hpp"
#include "record_queue_actors.hpp"
#include "utils/logging/record_queue.hpp"

namespace kx::log {
namespace {

using kx::test::ms;
using namespace std::chrono_literals;
using rt::Clock;
using test::Actor;
using test::kTarget;
using test::ManualClock;
using test::TestLane;

// The rule the order tests name when it breaks.
constexpr const char* kOneOrder = "each thread's and each call's records are handed over in order";

// What the delivery thread of the queue under test does with its records: keeps each one, runs
// the test's handler on it, and waits while the test holds the gate shut.
struct Handlers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    bool gate_open = true;
    int let_through = 0;  // records that pass the shut gate
    bool waiting_at_gate = false;
    // Shut: the delivery thread waits before it asks for records, as it may wait for the GIL.
    bool entry_open = true;
    int hand_overs_ended = 0;  // the queue gave no more records
    std::function<void(RecordQueue&, const QueuedRecord&)> on_record;

    void shut() {
        std::lock_guard g(mu);
        gate_open = false;
    }
    void let_one_through() {
        {
            std::lock_guard g(mu);
            ++let_through;
        }
        cv.notify_all();
    }
    void open() {
        {
            std::lock_guard g(mu);
            gate_open = true;
            entry_open = true;
        }
        cv.notify_all();
    }
    std::vector<std::string> messages() {
        std::lock_guard g(mu);
        return seen;
    }
};
Handlers* handlers = nullptr;

bool hand_over(RecordQueue& queue) {
    {
        std::unique_lock lk(handlers->mu);
        handlers->cv.wait(lk, [] { return handlers->entry_open; });
    }
    while (RecordPtr record = queue.next()) {
        {
            std::unique_lock lk(handlers->mu);
            handlers->seen.emplace_back(record->message());
            handlers->waiting_at_gate = !handlers->gate_open;
            handlers->cv.wait(lk, [] { return handlers->gate_open || handlers->let_through > 0; });
            if (!handlers->gate_open) --handlers->let_through;
            handlers->waiting_at_gate = false;
        }
        if (handlers->on_record) handlers->on_record(queue, *record);
    }
    std::lock_guard g(handlers->mu);
    ++handlers->hand_overs_ended;
    return true;
}

std::vector<std::string> of(const std::vector<std::string>& seen, std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& m : seen) {
        if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
}

class RecordQueueTest : public ::testing::Test {
protected:
    RecordQueueTest() { handlers = &state_; }
    ~RecordQueueTest() override {
        state_.open();
        queue_.reset();
        handlers = nullptr;
    }

    // The queue's timers run on the test's clock, when the test runs them.
    RecordQueue& make_queue(std::size_t cap_bytes = std::size_t{1} << 20,
                            std::size_t bound_bytes = 0) {
        queue_.emplace(RecordQueue::Options{.cap_bytes = cap_bytes,
                                            .bound_bytes = bound_bytes,
                                            .now = &ManualClock::now,
                                            .timer_thread = false},
                       &hand_over);
        return *queue_;
    }
    bool push(const std::string& message, rt::TallyRef owner = nullptr,
              QueuedRecord::Order order = QueuedRecord::Order::Thread,
              RecordQueue::Ready ready = RecordQueue::Ready::Now) {
        return queue_->push(Level::Info, kTarget, message, __FILE__, __LINE__, std::move(owner),
                            order, ready);
    }
    // A kit worker's record for `call`, kept for its call.
    bool push_kept(const std::string& message, const rt::TallyRef& call) {
        return push(message, call, QueuedRecord::Order::Call, RecordQueue::Ready::Kept);
    }
    // The record as another thread makes it (a thread of its own for each).
    bool push_elsewhere(const std::string& message, rt::TallyRef owner = nullptr) {
        bool queued = false;
        std::thread([&] { queued = push(message, std::move(owner)); }).join();
        return queued;
    }
    bool all_handed_over(std::size_t count) { return state_.messages().size() == count; }
    bool holds_a_record() {
        std::lock_guard g(state_.mu);
        return state_.waiting_at_gate;
    }
    // The gate is shut and the delivery thread waits at it with another thread's record.
    void hold_the_delivery_thread(const std::string& message = "held") {
        state_.shut();
        push_elsewhere(message);
        ASSERT_TRUE(test::eventually([&] { return holds_a_record(); }));
    }
    // As the thread that delivers a call's outcome does: takes the call's records and hands them
    // over here, waiting for what another thread hands over (at most `bound`); what it handed.
    std::vector<std::string> take_all(const rt::TallyRef& call, Clock::duration bound = 60s) {
        std::vector<std::string> handed;
        RecordQueue::Take take = queue_->begin_take(call);
        for (;;) {
            RecordPtr record;
            const RecordQueue::TakeStep step = queue_->take_next(take, record);
            if (step == RecordQueue::TakeStep::Done) break;
            if (step == RecordQueue::TakeStep::Wait) {
                if (!queue_->wait_take(take, Clock::now() + bound)) break;
                continue;
            }
            handed.emplace_back(record->message());
        }
        return handed;
    }

    HandOverPoint test_thread_hands_over_;  // the test takes and waits as an outcome's thread
    ManualClock::Scope clock_;
    Handlers state_;
    std::optional<RecordQueue> queue_;
};

TEST_F(RecordQueueTest, EachThreadsRecordsArriveInTheirOrderAlsoWhenAHandlerLogs) {
    make_queue();
    // A handler that logs on some records of thread a: its records go behind, in their own order.
    state_.on_record = [](RecordQueue& q, const QueuedRecord& record) {
        const std::string message(record.message());
        if (message[0] == 'a' && message.size() > 2 && message.back() == '0') {
            q.push(Level::Info, kTarget, "h" + message.substr(1), __FILE__, __LINE__);
        }
    };
    constexpr int kPerThread = 500;
    std::vector<std::thread> makers;
    for (const char thread : {'a', 'b', 'c', 'd'}) {
        makers.emplace_back([this, thread] {
            for (int i = 0; i < kPerThread; ++i) push(std::string(1, thread) + std::to_string(i));
        });
    }
    for (auto& t : makers) t.join();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(4 * kPerThread + 49); }));
    const std::vector<std::string> seen = state_.messages();
    for (const char thread : {'a', 'b', 'c', 'd'}) {
        std::vector<std::string> expected;
        for (int i = 0; i < kPerThread; ++i) expected.push_back(thread + std::to_string(i));
        EXPECT_EQ(of(seen, std::string(1, thread)), expected) << kOneOrder;
    }
    std::vector<std::string> from_handler;
    for (int i = 10; i < kPerThread; i += 10) from_handler.push_back("h" + std::to_string(i));
    EXPECT_EQ(of(seen, "h"), from_handler);
}

TEST_F(RecordQueueTest, PastTheCapRecordsAreDroppedAndCountedInOneWarnOnceDeliveryCatchesUp) {
    constexpr std::size_t kCap = 64 * 1024;
    make_queue(kCap);
    hold_the_delivery_thread();
    // The maker never waits for the stuck handler: it queues up to the cap, then drops.
    const std::string text(200, 'x');
    int queued = 0;
    int dropped = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        if (push(text)) {
            ++queued;
        } else {
            ++dropped;
        }
    }
    EXPECT_LT(ms(Clock::now() - start), ms(5s));
    EXPECT_GT(queued, 0);
    EXPECT_LE(static_cast<std::size_t>(queued) * text.size(), kCap);
    EXPECT_GT(dropped, 0);
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return state_.messages().size() == 1u + queued + 1u; }));
    const std::vector<std::string> seen = state_.messages();
    EXPECT_EQ(seen.back(), std::to_string(dropped) +
                               " log records were dropped: the log handlers did not keep up");
    // Caught up: what comes next is queued again, and no second count follows.
    EXPECT_TRUE(push("after"));
    ASSERT_TRUE(test::eventually([&] { return state_.messages().back() == "after"; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state_.messages().size(), 1u + queued + 2u);
}

// A call's outcome takes its own records from behind other threads' records, in their order, and
// hands them over itself; what its work makes afterwards counts for no call and goes to the
// delivery thread.
TEST_F(RecordQueueTest, ACallTakesItsOwnRecordsFromBehindOthersAndLaterOnesCountForNone) {
    make_queue();
    hold_the_delivery_thread();  // another thread's record, stuck in a handler
    const auto mine = std::make_shared<rt::CallTally>();
    const auto other = std::make_shared<rt::CallTally>();
    for (int i = 0; i < 3; ++i) {
        push_elsewhere("other " + std::to_string(i), other);
        push("mine " + std::to_string(i), mine);
        push_elsewhere("background " + std::to_string(i));
    }
    EXPECT_EQ(take_all(mine, 0s), (std::vector<std::string>{"mine 0", "mine 1", "mine 2"}))
        << "took its records without waiting for a handler";
    EXPECT_TRUE(mine->settled());
    EXPECT_FALSE(other->settled());
    push("mine after its end", mine);
    EXPECT_TRUE(mine->settled()) << "work that outlived the call counts for none";
    EXPECT_TRUE(take_all(mine).empty());
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(8); }));
    const std::vector<std::string> seen = state_.messages();
    EXPECT_EQ(of(seen, "mine"), std::vector<std::string>{"mine after its end"});
    EXPECT_EQ(of(seen, "background").size(), 3u);
    EXPECT_TRUE(other->settled());
}

// A call takes the records its threads made before its own that still wait, and hands them over
// first: one thread's records keep their order whichever thread hands them. Another thread's
// records are not held back by it, and its thread's later ones wait only while it hands over.
TEST_F(RecordQueueTest, ACallTakesTheEarlierRecordsOfItsThreadsAlongAndHoldsBackOnlyTheLaterOnes) {
    make_queue();
    hold_the_delivery_thread();
    const auto mine = std::make_shared<rt::CallTally>();
    push("scan 0");  // for no call, made before the call's record on the same thread
    push_elsewhere("other thread 0");
    push("scan 1", mine);
    RecordQueue::Take take = queue_->begin_take(mine);
    RecordPtr record;
    ASSERT_EQ(queue_->take_next(take, record), RecordQueue::TakeStep::Record);
    EXPECT_EQ(record->message(), "scan 0")
        << "a call never hands its records before an earlier record of the same thread";
    ASSERT_EQ(queue_->take_next(take, record), RecordQueue::TakeStep::Record);
    EXPECT_EQ(record->message(), "scan 1");
    push("scan 2");  // while "scan 1" is in a handler's hands here
    push_elsewhere("other thread 1");
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(3); }))
        << "another thread's records are not held back";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(of(state_.messages(), "scan"), std::vector<std::string>{})
        << "a record never overtakes an earlier one of its thread in a handler's hands";
    EXPECT_EQ(queue_->take_next(take, record), RecordQueue::TakeStep::Done);
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(4); }));
    EXPECT_EQ(state_.messages().back(), "scan 2");
}

// What a call's records follow (a record of the call, or an earlier one of the same thread, in a
// handler's hands) is waited for within the call's bound: once it is done, the order is the
// call's, and its records are handed over where the outcome is delivered.
TEST_F(RecordQueueTest, ACallsRecordsWaitForWhatTheyFollowInAHandlersHandsWithinTheirBound) {
    make_queue();
    struct Case {
        const char* name;
        bool in_hand_is_the_calls;
    };
    for (const Case& c : {Case{"the call's own record", true}, Case{"its thread's", false}}) {
        state_.shut();
        const auto mine = std::make_shared<rt::CallTally>();
        const std::size_t before = state_.messages().size();
        push("in hand", c.in_hand_is_the_calls ? mine : nullptr);
        ASSERT_TRUE(test::eventually([&] { return holds_a_record(); })) << c.name;
        push("mine queued", mine);
        RecordQueue::Take take = queue_->begin_take(mine);
        RecordPtr record;
        ASSERT_EQ(queue_->take_next(take, record), RecordQueue::TakeStep::Wait) << c.name;
        const auto start = Clock::now();
        EXPECT_FALSE(queue_->wait_take(take, Clock::now() + 100ms)) << c.name;
        EXPECT_GE(ms(Clock::now() - start), ms(100ms)) << c.name;
        std::thread opener([&] {
            std::this_thread::sleep_for(50ms);
            state_.open();
        });
        EXPECT_TRUE(queue_->wait_take(take, Clock::now() + 60s)) << c.name;
        opener.join();
        ASSERT_EQ(queue_->take_next(take, record), RecordQueue::TakeStep::Record) << c.name;
        EXPECT_EQ(record->message(), "mine queued") << c.name;
        EXPECT_EQ(queue_->take_next(take, record), RecordQueue::TakeStep::Done) << c.name;
        EXPECT_EQ(state_.messages().size(), before + 1) << c.name << ": handed over here";
        EXPECT_TRUE(mine->settled()) << c.name;
    }
}

// A take never waits for what its own thread is handing over already (a handler of those made the
// call), nor on the delivery thread: its records follow them, at once.
TEST_F(RecordQueueTest, ATakeNeverWaitsForItsOwnThreadNorOnTheDeliveryThread) {
    make_queue();
    hold_the_delivery_thread();
    const auto outer = std::make_shared<rt::CallTally>();
    const auto nested = std::make_shared<rt::CallTally>();
    push("outer", outer);
    RecordQueue::Take outer_take = queue_->begin_take(outer);
    RecordPtr record;
    ASSERT_EQ(queue_->take_next(outer_take, record), RecordQueue::TakeStep::Record);
    push("nested", nested);  // a handler of "outer" made the nested call
    EXPECT_TRUE(take_all(nested).empty()) << "waited for records this thread holds";
    EXPECT_FALSE(nested->settled()) << "the nested call's record follows the outer's";
    queue_->end_take(outer_take);
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(2); }));
    EXPECT_EQ(state_.messages().back(), "nested");

    // On the delivery thread, a call whose record follows one that another thread hands over.
    hold_the_delivery_thread("held again");
    const auto z = std::make_shared<rt::CallTally>();
    const auto mine = std::make_shared<rt::CallTally>();
    push("z", z);
    push("mine", mine);
    Actor outcome_of_z;
    std::optional<RecordQueue::Take> z_take;
    outcome_of_z.run([&] {
        z_take.emplace(queue_->begin_take(z));
        RecordPtr record;
        ASSERT_EQ(queue_->take_next(*z_take, record), RecordQueue::TakeStep::Record);
    });
    std::mutex on_delivery_mu;  // the delivery thread writes it, this one reads it
    std::optional<std::vector<std::string>> on_delivery;
    state_.on_record = [&](RecordQueue& q, const QueuedRecord& r) {
        if (r.message() != "trigger") return;
        HandOverPoint as_an_outcome;
        std::vector<std::string> handed;
        RecordQueue::Take take = q.begin_take(mine);
        RecordPtr own;
        while (q.take_next(take, own) == RecordQueue::TakeStep::Record) {
            handed.emplace_back(own->message());
        }
        std::lock_guard g(on_delivery_mu);
        on_delivery = handed;
    };
    push_elsewhere("trigger");
    state_.open();
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard g(on_delivery_mu);
        return on_delivery.has_value();
    }));
    EXPECT_EQ(on_delivery, std::vector<std::string>{}) << "returned at once, taking nothing";
    outcome_of_z.run([&] { z_take.reset(); });
    ASSERT_TRUE(test::eventually([&] { return state_.messages().back() == "mine"; }))
        << "its record follows where it was";
    EXPECT_FALSE(queue_->on_delivery_thread());
}

// Two threads each hand a record over, and a handler on each makes a call whose records follow
// the other's: the first call waits for the other thread, the second never waits for a thread
// that waits for its own, whichever comes first.
TEST_F(RecordQueueTest, ANestedTakeNeverWaitsForATakeThatWaitsForItsThread) {
    // Where a take that must go on is stuck: far beyond any thread's sequencing, and both waits
    // together well within the runner's limit for a test, so a fault fails with its sentence.
    constexpr auto kStuck = 20s;
    make_queue();
    hold_the_delivery_thread();
    const auto p = std::make_shared<rt::CallTally>();
    const auto q = std::make_shared<rt::CallTally>();
    const auto n1 = std::make_shared<rt::CallTally>();
    const auto n2 = std::make_shared<rt::CallTally>();
    Actor a, b, maker_one, maker_two;
    maker_one.run([&] {
        push("one p", p);
        push("one n2", n2);
    });
    maker_two.run([&] {
        push("two q", q);
        push("two n1", n1);
    });
    std::optional<RecordQueue::Take> take_p, take_q;
    RecordPtr in_a, in_b;
    a.run([&] {
        take_p.emplace(queue_->begin_take(p));
        ASSERT_EQ(queue_->take_next(*take_p, in_a), RecordQueue::TakeStep::Record);
    });
    b.run([&] {
        take_q.emplace(queue_->begin_take(q));
        ASSERT_EQ(queue_->take_next(*take_q, in_b), RecordQueue::TakeStep::Record);
    });
    // On b, a handler of "two q" makes n2, whose record follows "one p", in a's hands.
    std::atomic<bool> n2_in_turn{false};
    b.start([&] {
        RecordQueue::Take take = queue_->begin_take(n2);
        RecordPtr record;
        ASSERT_EQ(queue_->take_next(take, record), RecordQueue::TakeStep::Wait);
        n2_in_turn = queue_->wait_take(take, Clock::now() + kStuck);
        if (!n2_in_turn) return;  // past its bound a take goes on no further: its end gives it up
        while (queue_->take_next(take, record) == RecordQueue::TakeStep::Record) {
        }
    });
    ASSERT_TRUE(test::eventually([&] { return !n1->settled(); }));
    std::this_thread::sleep_for(20ms);  // b waits by now, as a rule; either way n1 may not wait
    // On a, a handler of "one p" makes n1, whose record follows "two q", in b's hands.
    a.run([&] {
        const auto stuck_at = Clock::now() + kStuck;
        {
            RecordQueue::Take take = queue_->begin_take(n1);
            RecordPtr record;
            for (RecordQueue::TakeStep step;
                 (step = queue_->take_next(take, record)) != RecordQueue::TakeStep::Done;) {
                if (step == RecordQueue::TakeStep::Wait && !queue_->wait_take(take, stuck_at)) {
                    ADD_FAILURE() << "a nested take never waits for a take that waits for its "
                                     "thread: n1's take still waits for b's after "
                                  << kStuck.count() << " s";
                    break;
                }
            }
        }                // the nested call's outcome is delivered
        take_p.reset();  // a's handler returns: its order goes to b's waiting take
    });
    b.wait();
    EXPECT_TRUE(n2_in_turn) << "a take waits for the thread that hands its record's turn over, "
                               "and goes on once that thread's handler returns";
    EXPECT_TRUE(n2->settled());
    b.run([&] { take_q.reset(); });
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return n1->settled(); }));
}

// The records of calls that one kit worker ran one after another keep their place among their
// call's records, not among the worker's: each call's take goes on while another's record is in a
// handler's hands. Records a Python thread made keep that thread's order.
TEST_F(RecordQueueTest, AWorkersRecordsForCallsRunOneAfterAnotherDoNotWaitForEachOther) {
    make_queue();
    hold_the_delivery_thread();
    for (const auto order : {QueuedRecord::Order::Call, QueuedRecord::Order::Thread}) {
        const auto first = std::make_shared<rt::CallTally>();
        const auto second = std::make_shared<rt::CallTally>();
        push("first", first, order);
        push("second", second, order);
        Actor outcome_of_first;
        std::optional<RecordQueue::Take> first_take;
        outcome_of_first.run([&] {
            first_take.emplace(queue_->begin_take(first));
            RecordPtr record;
            ASSERT_EQ(queue_->take_next(*first_take, record), RecordQueue::TakeStep::Record);
        });
        RecordQueue::Take second_take = queue_->begin_take(second);
        RecordPtr record;
        const bool call_order = order == QueuedRecord::Order::Call;
        EXPECT_EQ(queue_->take_next(second_take, record),
                  call_order ? RecordQueue::TakeStep::Record : RecordQueue::TakeStep::Wait)
            << (call_order ? "a worker's call waited for the call it ran before" : kOneOrder);
        outcome_of_first.run([&] { first_take.reset(); });
        queue_->end_take(second_take);
    }
}

// A kit worker's record for its call waits for the call's outcome only briefly: it goes to the
// call's lane (or the delivery thread) as soon as the worker begins to wait, or once its while
// has passed, whichever comes first; the call's outcome takes it if it comes before.
TEST_F(RecordQueueTest, AWorkersRecordWaitsForItsCallOnlyUntilTheWorkerWaitsOrItsWhilePasses) {
    make_queue();
    TestLane lane;
    struct Case {
        const char* name;
        bool with_lane;
        std::function<void(RecordQueue&, const rt::TallyRef&)> then;
        bool taken_by_the_call;
    };
    const auto advance = [](Clock::duration d) { ManualClock::advance(d); };
    const Case cases[] = {
        {"the call ends first", true, [](RecordQueue&, const rt::TallyRef&) {}, true},
        {"the call ends, its outcome queued behind others", true,
         [&](RecordQueue& q, const rt::TallyRef& c) {
             q.await_outcome(*c);
             advance(2ms);
             q.run_timers();
         },
         true},
        {"the worker waits", true, [](RecordQueue& q, const rt::TallyRef& c) { q.release(*c); },
         false},
        {"its while passes", true,
         [&](RecordQueue& q, const rt::TallyRef&) {
             advance(2ms);
             q.run_timers();
         },
         false},
        {"its while passes, without a lane", false,
         [&](RecordQueue& q, const rt::TallyRef&) {
             advance(2ms);
             q.run_timers();
         },
         false},
    };
    for (const Case& c : cases) {
        const auto call = std::make_shared<rt::CallTally>();
        if (c.with_lane) call->lane = lane.ref();
        const std::size_t seen_before = lane.handed().size() + state_.messages().size();
        push_kept("kept", call);
        advance(1ms);
        push_kept("later", call);
        queue_->run_timers();
        EXPECT_EQ(lane.handed().size() + state_.messages().size(), seen_before)
            << c.name << ": gone before its while";
        c.then(*queue_, call);
        if (c.taken_by_the_call) {
            EXPECT_EQ(take_all(call), (std::vector<std::string>{"kept", "later"})) << c.name;
            EXPECT_TRUE(lane.keys().empty()) << c.name;
            continue;
        }
        if (c.with_lane) {
            EXPECT_EQ(lane.run(*queue_), (std::vector<std::string>{"kept", "later"}))
                << c.name << ": the while is the first record's, not extended by the later one";
        } else {
            ASSERT_TRUE(test::eventually([&] { return all_handed_over(2); })) << c.name;
        }
        EXPECT_TRUE(call->settled()) << c.name;
    }
    EXPECT_TRUE(state_.messages().size() == 2)
        << "a lane's records never reach the delivery thread";
}

// A kit worker about to take the interpreter lock gives way to the thread that hands its call's
// records over (and holds that lock for them) until none of them is left to hand; it never waits
// for records no thread hands yet, nor, as it may hold a kit lock that a handler waits for, for
// a hand-over that stood still through one whole wait, until that hand-over moves on.
TEST_F(RecordQueueTest, AWorkerGivesWayToItsRecordsHandOverOnlyWhileTheHandOverMovesOn) {
    using GiveWay = RecordQueue::GiveWay;
    constexpr const char* kBounded =
        "a worker that holds a kit lock waits for a handler only briefly";
    make_queue();
    TestLane lane;
    const auto call = std::make_shared<rt::CallTally>();
    call->lane = lane.ref();
    const auto far = [] { return Clock::now() + 60s; };
    Actor worker;
    GiveWay outcome = GiveWay::Skipped;
    // The worker gives way on a thread of its own; the test waits until it waits.
    const auto worker_gives_way = [&] {
        worker.start([&] { outcome = queue_->give_way_to_hand_over(*call, far()); });
        ASSERT_TRUE(test::eventually([&] { return queue_->giving_way() == 1; }));
    };

    push_kept("kept", call);
    EXPECT_EQ(queue_->give_way_to_hand_over(*call, far()), GiveWay::Skipped)
        << "a worker waited for the records it keeps, which no thread hands over";
    ManualClock::advance(2ms);
    queue_->run_timers();
    ASSERT_EQ(lane.keys().size(), 1u);
    const std::uint64_t key = lane.keys().front();

    // The lane's thread holds the order with a record in its handlers' hands.
    RecordQueue::OrderHold hold{key};
    ASSERT_TRUE(queue_->next_in_order(hold));
    worker_gives_way();
    EXPECT_FALSE(queue_->next_in_order(hold)) << "nothing else was queued";
    worker.wait();
    EXPECT_EQ(outcome, GiveWay::Handed);
    EXPECT_EQ(queue_->holder_of(key), 0u) << "the worker went on while its records were handed";

    // A hand-over that stands still: one wait to its deadline, then none while it stands still.
    push_kept("second", call);
    ManualClock::advance(2ms);
    queue_->run_timers();
    RecordQueue::OrderHold stuck{key};
    ASSERT_TRUE(queue_->next_in_order(stuck));
    EXPECT_EQ(queue_->give_way_to_hand_over(*call, Clock::now() + 20ms), GiveWay::GaveUp);
    EXPECT_EQ(queue_->give_way_to_hand_over(*call, far()), GiveWay::Skipped) << kBounded;

    // It moves on: the worker gives way to it again.
    push_kept("third", call);
    ASSERT_TRUE(queue_->next_in_order(stuck));
    worker_gives_way();
    EXPECT_FALSE(queue_->next_in_order(stuck));
    worker.wait();
    EXPECT_EQ(outcome, GiveWay::Handed);
    EXPECT_TRUE(call->settled());
}

// An outcome that does not wait on a thread (an awaitable's) goes once its call's records are
// done with, wherever they were handed over: its own order's, however long that takes (as
// Python's executor thread hands its call's records over); those of other orders, until its
// bound passes. At the end of delivery it goes without them.
TEST_F(RecordQueueTest, AnOutcomeGoesOnceItsRecordsAreDoneWithOrItsBoundPasses) {
    make_queue();
    TestLane lane;
    // Fired on whichever thread finished the records, read here.
    struct Fired : SettledAction {
        explicit Fired(std::atomic<int>& n) : count(n) {}
        void fire() override { ++count; }
        std::atomic<int>& count;
    };
    // Takes the call's records that nobody else holds, without waiting, then leaves the outcome
    // to the queue; gives it back when it is to go now.
    const auto take_then_settle = [&](const rt::TallyRef& call, std::atomic<int>& fired) {
        RecordQueue::Take take = queue_->begin_take(call);
        RecordPtr record;
        while (queue_->take_next(take, record, false) == RecordQueue::TakeStep::Record) {
        }
        return queue_->settle(take, std::make_unique<Fired>(fired), 1s);
    };
    std::atomic<int> fired = 0;
    const auto quick = std::make_shared<rt::CallTally>();
    // The delivery thread, made with the record, waits before it asks for one: the take has it.
    {
        std::lock_guard g(state_.mu);
        state_.entry_open = false;
    }
    push("done at once", quick);
    EXPECT_NE(take_then_settle(quick, fired), nullptr) << "nothing undone: the outcome goes now";
    state_.open();

    enum class Then { HandedOver, BoundPasses, DeliveryEnds };
    struct Case {
        const char* name;
        QueuedRecord::Order held_in;  // the call's own order (its lane's), or its thread's
        Then then;
    };
    const Case cases[] = {
        {"its own record, handed over", QueuedRecord::Order::Call, Then::HandedOver},
        {"its own record, past the bound", QueuedRecord::Order::Call, Then::BoundPasses},
        {"its thread's record, handed over", QueuedRecord::Order::Thread, Then::HandedOver},
        {"its thread's record, past the bound", QueuedRecord::Order::Thread, Then::BoundPasses},
        {"its own record, delivery ends", QueuedRecord::Order::Call, Then::DeliveryEnds},
    };
    for (const Case& c : cases) {
        make_queue();
        lane.clear();
        state_.shut();
        const auto call = std::make_shared<rt::CallTally>();
        call->lane = lane.ref();
        push("in another's hands", call, c.held_in);
        // The lane's thread, or the delivery thread, holds it in a handler's hands.
        std::optional<RecordQueue::OrderHold> hold;
        if (c.held_in == QueuedRecord::Order::Call) {
            hold.emplace(RecordQueue::OrderHold{lane.keys().back()});
            ASSERT_TRUE(queue_->next_in_order(*hold)) << c.name;
        } else {
            ASSERT_TRUE(test::eventually([&] { return holds_a_record(); })) << c.name;
        }
        push("queued behind it", call, c.held_in);
        fired = 0;
        EXPECT_EQ(take_then_settle(call, fired), nullptr) << c.name;
        ManualClock::advance(999ms);
        queue_->run_timers();
        EXPECT_EQ(fired.load(), 0) << c.name << ": went before its records were done with";
        const auto let_go = [&] {
            if (hold) {
                while (queue_->next_in_order(*hold)) {
                }
            }
            state_.open();
        };
        switch (c.then) {
            case Then::HandedOver:
                let_go();
                ASSERT_TRUE(test::eventually([&] { return fired == 1; })) << c.name;
                EXPECT_TRUE(call->settled()) << c.name;
                break;
            case Then::BoundPasses: {
                ManualClock::advance(1ms);
                queue_->run_timers();
                const bool own = c.held_in == QueuedRecord::Order::Call;
                EXPECT_EQ(fired.load(), own ? 0 : 1)
                    << c.name
                    << (own ? ": its own records are waited for as long as they take"
                            : ": records of other orders only until the bound");
                let_go();
                ASSERT_TRUE(test::eventually([&] { return call->settled(); })) << c.name;
                break;
            }
            case Then::DeliveryEnds:
                EXPECT_EQ(queue_->end_delivery(Clock::now()), 1u) << c.name;
                break;
        }
        EXPECT_EQ(fired.load(), 1) << c.name << ": went once";
    }

    // One whose outcome also follows another order's record: past the bound it goes without that
    // one, never without its own.
    make_queue();
    lane.clear();
    state_.shut();
    const auto call = std::make_shared<rt::CallTally>();
    call->lane = lane.ref();
    push("its own, in the lane's hands", call, QueuedRecord::Order::Call);
    RecordQueue::OrderHold hold{lane.keys().back()};
    ASSERT_TRUE(queue_->next_in_order(hold));
    push("its thread's, on the delivery thread", call);
    ASSERT_TRUE(test::eventually([&] { return holds_a_record(); }));
    fired = 0;
    EXPECT_EQ(take_then_settle(call, fired), nullptr);
    ManualClock::advance(1s);
    queue_->run_timers();
    EXPECT_EQ(fired.load(), 0) << "went at its bound without its own records";
    EXPECT_FALSE(queue_->next_in_order(hold));
    EXPECT_EQ(fired.load(), 1) << "its own records were done with";
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return call->settled(); }));
    EXPECT_EQ(fired.load(), 1) << "went once";
}

// Past its bound (below the cap) work about to start waits for room without a thread: it starts
// once records handed over below the bound make room, one for each, however slowly the handlers
// take them, or once they have taken none for its patience while it waited (a handler may wait
// for the very call); with room it starts at once.
TEST_F(RecordQueueTest, WorkThatWouldStartPastTheBoundWaitsForRoomWithoutAThread) {
    constexpr std::size_t kCap = 64 * 1024;
    constexpr std::size_t kBound = 16 * 1024;
    make_queue(kCap, kBound);
    std::vector<int> started;  // by the thread that made room, or the timer's: read once all ran
    std::mutex mu;
    const auto park = [&](int which) {
        return queue_->park_until_room(
            [&, which] {
                std::lock_guard g(mu);
                started.push_back(which);
            },
            1s);
    };
    const auto parked_after = [&](Clock::duration passing) {
        ManualClock::advance(passing);
        queue_->run_timers();
        return queue_->parked();
    };
    const auto hand_one_over = [&] {
        const std::size_t seen = state_.messages().size();
        state_.let_one_through();
        ASSERT_TRUE(test::eventually(
            [&] { return state_.messages().size() == seen + 1 && holds_a_record(); }));
    };
    EXPECT_FALSE(park(0)) << "held back with room";
    hold_the_delivery_thread();
    const std::string text(200, 'x');
    while (push(text)) {
    }
    ASSERT_TRUE(park(1));
    ManualClock::advance(500ms);
    ASSERT_TRUE(park(2));
    ManualClock::advance(499ms);
    hand_one_over();  // past the bound still: no room, but the handlers move
    EXPECT_EQ(parked_after(2ms), 2u) << "started while the handlers still took records";
    EXPECT_EQ(parked_after(997ms), 2u) << "started before the handlers stood still its patience";
    EXPECT_EQ(parked_after(1ms), 0u) << "held back once the handlers stood still its patience";
    ASSERT_TRUE(park(3)) << "started at once while the handlers stand still";
    EXPECT_EQ(parked_after(999ms), 1u) << "started before it waited its own patience";
    EXPECT_EQ(parked_after(1ms), 0u) << "held back once it waited its own patience";
    hand_one_over();
    ASSERT_TRUE(park(4));
    ASSERT_TRUE(park(5));
    state_.open();
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard g(mu);
        return started.size() == 5;
    })) << "room came and the work that waited for it did not start";
    std::lock_guard g(mu);
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(queue_->parked(), 0u);
}

// However the queue empties with dropped records not yet counted, the delivery thread wakes and
// hands their count over: here a call's take of the last queued record, and a lane's thread,
// while the delivery thread slept.
TEST_F(RecordQueueTest, EveryWayTheQueueEmptiesWithDropsUncountedBringsTheirCount) {
    TestLane lane;
    for (const bool by_a_take : {true, false}) {
        const char* road = by_a_take ? "a take" : "a lane's thread";
        make_queue(4096);
        push("first");
        ASSERT_TRUE(test::eventually([&] { return !state_.messages().empty(); })) << road;
        std::this_thread::sleep_for(50ms);  // asleep again, as a rule
        const auto mine = std::make_shared<rt::CallTally>();
        mine->lane = lane.ref();
        push_kept("mine", mine);
        EXPECT_FALSE(push(std::string(8192, 'y'))) << road << ": dropped";
        if (by_a_take) {
            EXPECT_EQ(take_all(mine), std::vector<std::string>{"mine"}) << road;
        } else {
            queue_->release(*mine);
            EXPECT_EQ(lane.run(*queue_), std::vector<std::string>{"mine"}) << road;
        }
        ASSERT_TRUE(test::eventually([&] {
            return state_.messages().back() ==
                   "1 log records were dropped: the log handlers did not keep up";
        })) << road
            << " emptied the queue and nobody counted the dropped record";
        state_.seen.clear();
        lane.clear();
    }
}

// A record the GIL's holder made for its call leaves the delivery thread asleep; woken, the
// thread hands it over.
TEST_F(RecordQueueTest, ARecordQueuedWithoutWakingWaitsForWake) {
    make_queue();
    push("first");
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); }));
    // The delivery thread sleeps again: a generous pause, since nothing shows when it does.
    std::this_thread::sleep_for(200ms);
    push("held for its call", std::make_shared<rt::CallTally>(), QueuedRecord::Order::Thread,
         RecordQueue::Ready::Unwoken);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state_.messages().size(), 1u) << "woken for a held record";
    queue_->wake();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(2); }));
}

// Kept records go to the delivery thread once their while has passed, whatever shares their order
// without waking it (a record the GIL's holder made for the same call, before or after them).
TEST_F(RecordQueueTest, KeptRecordsGoAtTheEndOfTheirWhileWhateverUnwokenRecordSharesTheirOrder) {
    for (const bool unwoken_first : {false, true}) {
        const char* name = unwoken_first ? "unwoken, then kept" : "kept, then unwoken";
        make_queue();
        push("first");
        ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); })) << name;
        // The delivery thread sleeps again: a generous pause, since nothing shows when it does.
        std::this_thread::sleep_for(200ms);
        const auto call = std::make_shared<rt::CallTally>();
        const auto unwoken = [&] {
            push("the GIL holder's", call, QueuedRecord::Order::Call, RecordQueue::Ready::Unwoken);
        };
        if (unwoken_first) unwoken();
        push_kept("kept", call);
        if (!unwoken_first) unwoken();
        ManualClock::advance(2ms);
        queue_->run_timers();
        EXPECT_TRUE(test::eventually([&] { return all_handed_over(3); }))
            << name << ": the kept record waited past its while for the GIL holder's call";
        state_.seen.clear();
    }
}

// The exit waits for every record made before it, wherever it is: queued, kept for its call, in a
// take's or a handler's hands; what is still queued when its bound passes is counted (not the
// record in a handler's hands, which is left to it), and a take hands over no more after that.
TEST_F(RecordQueueTest, TheExitWaitsForEveryRecordMadeBeforeItAndCountsWhatWasNeverHandedOver) {
    // The exit's bound where every record reaches its thread well before it: generous, and short
    // enough that a record the exit never hands over fails each case within the runner's limit.
    constexpr auto kGenerous = 10s;
    TestLane lane;
    struct Case {
        const char* name;
        std::size_t in_hand;  // the take's place among the call's 3 records when the exit begins
        bool finishes;        // the take finishes within the exit's bound
        std::uint64_t counted;
    };
    for (const Case c : {Case{"finished within the bound", 1, true, 0},
                         Case{"the first in a handler's hands", 1, false, 2},
                         Case{"the second in a handler's hands", 2, false, 1}}) {
        make_queue();
        hold_the_delivery_thread();  // "held", in a handler's hands
        const auto mine = std::make_shared<rt::CallTally>();
        for (int i = 0; i < 3; ++i) push("mine " + std::to_string(i), mine);
        Actor outcome;
        std::optional<RecordQueue::Take> take;
        outcome.run([&] {
            take.emplace(queue_->begin_take(mine));
            RecordPtr record;
            for (std::size_t i = 0; i < c.in_hand; ++i) {
                ASSERT_EQ(queue_->take_next(*take, record), RecordQueue::TakeStep::Record);
            }
        });
        state_.open();
        ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); })) << c.name;
        std::atomic<bool> ended{false};
        std::uint64_t counted = 0;
        std::thread exit_hook([&] {
            HandOverPoint at_exit;
            counted = queue_->end_delivery(Clock::now() + (c.finishes ? kGenerous : 100ms));
            ended = true;
        });
        if (c.finishes) {
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(ended) << c.name << ": the exit passed over records a take held";
            outcome.run([&] {
                RecordPtr record;
                while (queue_->take_next(*take, record) == RecordQueue::TakeStep::Record) {
                }
                take.reset();
            });
            exit_hook.join();
        } else {
            exit_hook.join();
            outcome.run([&] {
                RecordPtr record;
                EXPECT_EQ(queue_->take_next(*take, record), RecordQueue::TakeStep::Done)
                    << c.name << ": handed over after the end";
                take.reset();
            });
        }
        EXPECT_EQ(counted, c.counted) << c.name;
        EXPECT_TRUE(mine->settled()) << c.name;
        EXPECT_EQ(state_.messages(), std::vector<std::string>{"held"}) << c.name;
        state_.seen.clear();
    }

    // A record kept for its call, for a lane or the delivery thread, goes to it at the exit.
    for (const bool with_lane : {true, false}) {
        make_queue();
        const auto call = std::make_shared<rt::CallTally>();
        if (with_lane) call->lane = lane.ref();
        push_kept("kept", call);
        std::thread lane_thread([&] {
            if (with_lane) {
                ASSERT_TRUE(test::eventually([&] { return !lane.keys().empty(); }));
                lane.run(*queue_);
            }
        });
        EXPECT_EQ(queue_->end_delivery(Clock::now() + kGenerous), 0u)
            << (with_lane ? "a lane's kept record" : "a kept record") << " was not handed over";
        lane_thread.join();
        lane.clear();
        state_.seen.clear();
    }
}

TEST_F(RecordQueueTest, EndingDeliveryWaitsBoundedCountsWhatIsLeftAndDropsWhatComesLater) {
    constexpr std::size_t kCap = 16 * 1024;
    make_queue(kCap);
    hold_the_delivery_thread();
    int left_behind = 0;
    const auto left_owner = std::make_shared<rt::CallTally>();
    while (push("left", left_owner)) ++left_behind;
    const int dropped = 5;
    for (int i = 1; i < dropped; ++i) push("dropped");  // the loop above dropped one already
    const auto start = Clock::now();
    EXPECT_EQ(queue_->end_delivery(Clock::now() + 200ms),
              static_cast<std::uint64_t>(left_behind + dropped));
    EXPECT_GE(ms(Clock::now() - start), ms(200ms));
    EXPECT_FALSE(push("later"));
    EXPECT_TRUE(take_all(left_owner).empty()) << "never handed over";
    EXPECT_TRUE(left_owner->settled());
    state_.open();  // the record in the handler's hands was its own; nothing follows it
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state_.messages(), std::vector<std::string>{"held"});
}

TEST_F(RecordQueueTest, EndingDeliveryWithNothingStuckReturnsOnceAllIsHandedOver) {
    make_queue();
    for (int i = 0; i < 100; ++i) push("r" + std::to_string(i));
    EXPECT_EQ(queue_->end_delivery(Clock::now() + 60s), 0u);
    EXPECT_EQ(state_.messages().size(), 100u);
}

// The end of delivery in each order of its hand-overs: it wakes on the one that counts the
// dropped records, and once it has ended the queue says that nothing waits, also when the
// handler's record comes back afterwards.
TEST_F(RecordQueueTest, EndingDeliveryWaitsForTheDropCountsHandOverAndWakesOnIt) {
    constexpr std::size_t kCap = 1024;
    make_queue(kCap);
    push("first");
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); }));
    state_.shut();
    EXPECT_FALSE(push(std::string(2 * kCap, 'x'))) << "dropped, with nothing queued";
    ASSERT_TRUE(test::eventually([&] { return holds_a_record(); }));  // the count, in hand
    // Taken before the opener starts: the gate opens 100 ms after it at the earliest.
    const auto start = Clock::now();
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        state_.open();
    });
    EXPECT_EQ(queue_->end_delivery(Clock::now() + 60s), 0u);
    const auto took = Clock::now() - start;
    opener.join();
    EXPECT_GE(ms(took), ms(100ms)) << "ended before the count was handed over";
    EXPECT_LT(ms(took), ms(30s)) << "slept to its deadline";
    EXPECT_EQ(state_.messages().back(),
              "1 log records were dropped: the log handlers did not keep up");
}

TEST_F(RecordQueueTest, OnceEndedWhileAHandlerHoldsARecordNothingWaitsForDelivery) {
    make_queue();
    hold_the_delivery_thread();
    const auto mine = std::make_shared<rt::CallTally>();
    push("never handed over", mine);
    EXPECT_EQ(queue_->end_delivery(Clock::now()), 1u);
    EXPECT_TRUE(take_all(mine).empty());
    state_.open();  // the handler's record comes back after the end
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard g(state_.mu);
        return state_.hand_overs_ended > 0;
    }));
    EXPECT_EQ(state_.messages(), std::vector<std::string>{"held"});
}

#ifndef NDEBUG
// Taking a call's records, or waiting for a hand-over, anywhere but where an outcome is delivered
// (holding a kit lock, say) fails at once in a Debug build, whichever road it takes.
TEST(RecordQueueDeathTest, TakingOrWaitingAwayFromAHandOverPointFailsTheDebugCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* rule =
        "records are waited for only where an outcome is delivered, holding no kit lock";
    RecordQueue queue(1024, [](RecordQueue& q) {
        while (q.next()) {
        }
        return true;
    });
    const auto tally = std::make_shared<rt::CallTally>();
    EXPECT_DEATH(queue.begin_take(tally), rule);
    EXPECT_DEATH(queue.end_delivery(Clock::now()), rule);
    RecordQueue::Take take;
    EXPECT_DEATH(queue.wait_take(take, Clock::now()), rule);
}

// Every hand-over needs the interpreter lock: a thread that holds it and waits for one, on any
// road, fails at once in a Debug build.
TEST(RecordQueueDeathTest, AGilHolderThatWaitsForAHandOverFailsTheDebugCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* rule = "a GIL holder never waits for a hand-over";
    RecordQueue queue(
        {.cap_bytes = 1024, .timer_thread = false, .holds_interpreter = [] { return true; }},
        [](RecordQueue& q) {
            while (q.next()) {
            }
            return true;
        });
    const rt::CallTally call;
    EXPECT_DEATH(queue.give_way_to_hand_over(call, Clock::now()), rule);
    EXPECT_DEATH(
        {
            HandOverPoint here;
            RecordQueue::Take take;
            queue.wait_take(take, Clock::now());
        },
        rule);
    EXPECT_DEATH(
        {
            HandOverPoint here;
            queue.end_delivery(Clock::now());
        },
        rule);
}
#endif

}  // namespace
}  // namespace kx::log
