// The queue between the threads that make log records and the threads that hand them over: each
// thread's order, a maker that never waits for a handler, the byte cap with its one count of
// dropped records, a call's own records taken for its outcome, and the end of delivery at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "utils/logging/record_queue.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::log {
namespace {

using namespace std::chrono_literals;
using rt::Clock;

constexpr const char* kTarget = "kx_tavi3_sdk::tests::record_queue";

// What the delivery thread of the queue under test does with its records: keeps each one, runs
// the test's handler on it, and waits while the test holds the gate shut.
struct Handlers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::thread::id handler_thread;
    bool gate_open = true;
    bool waiting_at_gate = false;
    // Shut: the delivery thread waits before it asks for records, as it may wait for the GIL.
    bool entry_open = true;
    int hand_overs_ended = 0;  // the queue gave no more records
    std::function<void(RecordQueue&, const QueuedRecord&)> on_record;

    void shut() {
        std::lock_guard g(mu);
        gate_open = false;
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
    while (std::optional<QueuedRecord> record = queue.next()) {
        {
            std::unique_lock lk(handlers->mu);
            handlers->seen.emplace_back(record->message());
            handlers->handler_thread = std::this_thread::get_id();
            handlers->waiting_at_gate = !handlers->gate_open;
            handlers->cv.wait(lk, [] { return handlers->gate_open; });
            handlers->waiting_at_gate = false;
        }
        if (handlers->on_record) handlers->on_record(queue, *record);
    }
    std::lock_guard g(handlers->mu);
    ++handlers->hand_overs_ended;
    return true;
}

class RecordQueueTest : public ::testing::Test {
protected:
    RecordQueueTest() { handlers = &state_; }
    ~RecordQueueTest() override {
        state_.open();
        queue_.reset();
        handlers = nullptr;
    }

    RecordQueue& make_queue(std::size_t cap_bytes = std::size_t{1} << 20) {
        queue_.emplace(cap_bytes, &hand_over);
        return *queue_;
    }
    bool push(const std::string& message, rt::TallyRef owner = nullptr, bool wake = true) {
        return queue_->push(Level::Info, kTarget, message, __FILE__, __LINE__, std::move(owner),
                            wake);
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
    void hold_the_delivery_thread() {
        state_.shut();
        push_elsewhere("held");
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard g(state_.mu);
            return state_.waiting_at_gate;
        }));
    }

    HandOverPoint test_thread_hands_over_;  // the test takes and waits as an outcome's thread
    Handlers state_;
    std::optional<RecordQueue> queue_;
};

std::vector<std::string> of_thread(const std::vector<std::string>& seen, char thread) {
    std::vector<std::string> out;
    for (const std::string& m : seen) {
        if (!m.empty() && m[0] == thread) out.push_back(m);
    }
    return out;
}

TEST_F(RecordQueueTest, EachThreadsRecordsArriveInTheirOrderAlsoWhenAHandlerLogs) {
    RecordQueue& queue = make_queue();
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
    (void)queue;
    const std::vector<std::string> seen = state_.messages();
    for (const char thread : {'a', 'b', 'c', 'd'}) {
        std::vector<std::string> expected;
        for (int i = 0; i < kPerThread; ++i) expected.push_back(thread + std::to_string(i));
        EXPECT_EQ(of_thread(seen, thread), expected) << thread;
    }
    std::vector<std::string> from_handler;
    for (int i = 10; i < kPerThread; i += 10) from_handler.push_back("h" + std::to_string(i));
    EXPECT_EQ(of_thread(seen, 'h'), from_handler);
}

TEST_F(RecordQueueTest, PastTheCapRecordsAreDroppedAndCountedInOneWarnOnceDeliveryCatchesUp) {
    constexpr std::size_t kCap = 64 * 1024;
    RecordQueue& queue = make_queue(kCap);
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
    EXPECT_LT(Clock::now() - start, 5s);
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
    (void)queue;
}

std::vector<std::string> messages_of(const OwnRecords& own) {
    std::vector<std::string> out;
    for (const QueuedRecord& record : own.records) out.emplace_back(record.message());
    return out;
}

// A call's outcome takes its own records from behind other threads' records, in their order;
// what its work makes afterwards counts for no call and goes to the delivery thread, once the
// call has given up what it took.
TEST_F(RecordQueueTest, ACallTakesItsOwnRecordsFromBehindOthersAndLaterOnesCountForNone) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();  // another thread's record, stuck in a handler
    const auto mine = std::make_shared<rt::CallTally>();
    const auto other = std::make_shared<rt::CallTally>();
    for (int i = 0; i < 3; ++i) {
        push_elsewhere("other " + std::to_string(i), other);
        push("mine " + std::to_string(i), mine);
        push_elsewhere("background " + std::to_string(i));
    }
    const auto start = Clock::now();
    OwnRecords own = queue.take_own(*mine);
    EXPECT_LT(Clock::now() - start, 30s) << "took its records without waiting for a handler";
    EXPECT_TRUE(own.in_turn);
    EXPECT_EQ(messages_of(own), (std::vector<std::string>{"mine 0", "mine 1", "mine 2"}));
    EXPECT_TRUE(mine->settled());
    EXPECT_FALSE(other->settled());
    push("mine after its end", mine);
    EXPECT_TRUE(mine->settled()) << "work that outlived the call counts for none";
    EXPECT_TRUE(queue.take_own(*mine).records.empty());
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(7); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state_.messages().size(), 7u)
        << "a record made after a call took its records waits for them (one thread's order)";
    queue.give_back(std::move(own), 3);
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(8); }));
    EXPECT_EQ(state_.messages(), (std::vector<std::string>{"held", "other 0", "background 0",
                                                           "other 1", "background 1", "other 2",
                                                           "background 2", "mine after its end"}));
    EXPECT_TRUE(other->settled());
}

// Records a call gives back (a handler's interrupt, a turn that did not come within its bound)
// are not lost: the delivery thread hands them over, each in the place it was made in, after
// those the call handed over.
TEST_F(RecordQueueTest, RecordsGivenBackByACallAreHandedOverInTheOrderTheyWereMade) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    const auto mine = std::make_shared<rt::CallTally>();
    push("mine 0", mine);
    push_elsewhere("background 0");
    push("mine 1", mine);
    push_elsewhere("background 1");
    push("mine 2", mine);
    OwnRecords own = queue.take_own(*mine);
    ASSERT_EQ(messages_of(own), (std::vector<std::string>{"mine 0", "mine 1", "mine 2"}));
    push("mine after its end", mine);
    queue.give_back(std::move(own), 1);  // "mine 0" was handed over by the call
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(6); }))
        << "records given back reach the handlers, none lost";
    EXPECT_EQ(state_.messages(),
              (std::vector<std::string>{"held", "background 0", "mine 1", "background 1", "mine 2",
                                        "mine after its end"}))
        << "records given back are handed over in the order they were made";
}

// What a call's records follow (a record of the call, or an earlier one of the same thread, in a
// handler's hands) is waited for within the call's bound: they are in turn once it is done.
// The delivery thread never waits for itself.
TEST_F(RecordQueueTest, ACallsRecordsWaitForWhatTheyFollowInAHandlersHandsWithinTheirBound) {
    RecordQueue& queue = make_queue();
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
        OwnRecords own = queue.take_own(*mine);
        EXPECT_FALSE(own.in_turn) << c.name;
        EXPECT_EQ(messages_of(own), std::vector<std::string>{"mine queued"}) << c.name;
        const auto start = Clock::now();
        EXPECT_FALSE(queue.wait_turn(own, *mine, Clock::now() + 100ms)) << c.name;
        EXPECT_GE(Clock::now() - start, 100ms) << c.name;
        std::thread opener([&] {
            std::this_thread::sleep_for(50ms);
            state_.open();
        });
        EXPECT_TRUE(queue.wait_turn(own, *mine, Clock::now() + 60s)) << c.name;
        opener.join();
        EXPECT_EQ(state_.messages().size(), before + 1) << c.name;
        queue.give_back(std::move(own), 1);
        EXPECT_TRUE(mine->settled()) << c.name;
    }

    // A handler of records this thread hands over made a call: its records follow them, at once.
    hold_the_delivery_thread();
    const auto outer = std::make_shared<rt::CallTally>();
    const auto nested = std::make_shared<rt::CallTally>();
    push("outer", outer);
    OwnRecords outer_own = queue.take_own(*outer);
    EXPECT_TRUE(outer_own.in_turn);
    push("nested", nested);
    OwnRecords nested_own = queue.take_own(*nested);
    EXPECT_FALSE(nested_own.in_turn);
    const auto nested_start = Clock::now();
    EXPECT_FALSE(queue.wait_turn(nested_own, *nested, Clock::now() + 60s));
    EXPECT_LT(Clock::now() - nested_start, 30s) << "waited for records this thread holds";
    queue.give_back(std::move(nested_own));
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(3); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state_.messages().size(), 3u) << "the nested call's record overtook the outer's";
    queue.give_back(std::move(outer_own), 1);
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(4); }));
    EXPECT_EQ(state_.messages().back(), "nested");

    std::optional<bool> waited;
    const auto tally = std::make_shared<rt::CallTally>();
    state_.on_record = [&](RecordQueue& q, const QueuedRecord& record) {
        HandOverPoint as_an_outcome;
        if (record.message() == "first")
            waited = q.wait_turn(OwnRecords{}, *tally, Clock::now() + 60s);
    };
    push("first", tally);
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(5); }));
    EXPECT_EQ(waited, false) << "returned at once";
    EXPECT_FALSE(queue.on_delivery_thread());
}

// A call takes the records its threads made before its own that still wait, and hands them over
// first: one thread's records keep their order whichever thread hands them. Another thread's
// records are not held back by it.
TEST_F(RecordQueueTest,
       ACallTakesTheEarlierRecordsOfItsThreadsAlongAndHoldsBackOnlyTheirLaterOnes) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    const auto mine = std::make_shared<rt::CallTally>();
    push("scan 0");  // for no call, made before the call's record on the same thread
    push_elsewhere("other thread 0");
    push("scan 1", mine);
    OwnRecords own = queue.take_own(*mine);
    EXPECT_TRUE(own.in_turn);
    EXPECT_EQ(messages_of(own), (std::vector<std::string>{"scan 0", "scan 1"}))
        << "a call never hands its records before an earlier record of the same thread";
    push("scan 2");
    push_elsewhere("other thread 1");
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(3); }))
        << "another thread's records are not held back";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state_.messages(),
              (std::vector<std::string>{"held", "other thread 0", "other thread 1"}))
        << "a record made after a call took its records never overtakes them";
    queue.give_back(std::move(own), 2);
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(4); }));
    EXPECT_EQ(state_.messages().back(), "scan 2");
}

// Every way a record leaves the queue wakes the exit's wait for it to empty: here, a call that
// takes the records while the delivery thread is on its way to them (waiting for the GIL).
TEST_F(RecordQueueTest, EndingDeliveryWakesWhenACallTakesTheRecordsItWaitsFor) {
    RecordQueue& queue = make_queue();
    push("first");
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); }));
    {
        std::lock_guard g(state_.mu);
        state_.entry_open = false;
    }
    const auto mine = std::make_shared<rt::CallTally>();
    push("mine", mine);
    std::atomic<bool> ended{false};
    std::thread exit_hook([&] {
        HandOverPoint at_exit;
        queue.end_delivery(Clock::now() + 60s);
        ended = true;
    });
    std::this_thread::sleep_for(50ms);
    OwnRecords own = queue.take_own(*mine);
    EXPECT_EQ(messages_of(own), std::vector<std::string>{"mine"});
    const bool woke = test::eventually([&] { return ended.load(); }, 20s);
    state_.open();
    exit_hook.join();
    EXPECT_TRUE(woke) << "a record taken by its call wakes whoever waits for the queue to empty";
    queue.give_back(std::move(own), 1);
}

// A record that its call's outcome takes soon leaves the delivery thread asleep; woken, the
// thread hands it over.
TEST_F(RecordQueueTest, ARecordQueuedWithoutWakingWaitsForWake) {
    RecordQueue& queue = make_queue();
    push("first");
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); }));
    // The delivery thread sleeps again: a generous pause, since nothing shows when it does.
    std::this_thread::sleep_for(200ms);
    push("held for its call", std::make_shared<rt::CallTally>(), /*wake=*/false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state_.messages().size(), 1u) << "woken for a held record";
    queue.wake();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(2); }));
}

TEST_F(RecordQueueTest, EndingDeliveryWaitsBoundedCountsWhatIsLeftAndDropsWhatComesLater) {
    constexpr std::size_t kCap = 16 * 1024;
    RecordQueue& queue = make_queue(kCap);
    hold_the_delivery_thread();
    int left_behind = 0;
    const auto left_owner = std::make_shared<rt::CallTally>();
    while (push("left", left_owner)) ++left_behind;
    const int dropped = 5;
    for (int i = 1; i < dropped; ++i) push("dropped");  // the loop above dropped one already
    const auto start = Clock::now();
    EXPECT_EQ(queue.end_delivery(Clock::now() + 200ms),
              static_cast<std::uint64_t>(left_behind + dropped));
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_FALSE(push("later"));
    EXPECT_TRUE(queue.take_own(*left_owner).records.empty()) << "never handed over";
    state_.open();  // the record in the handler's hands was its own; nothing follows it
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state_.messages(), std::vector<std::string>{"held"});
}

TEST_F(RecordQueueTest, EndingDeliveryWithNothingStuckReturnsOnceAllIsHandedOver) {
    RecordQueue& queue = make_queue();
    for (int i = 0; i < 100; ++i) push("r" + std::to_string(i));
    EXPECT_EQ(queue.end_delivery(Clock::now() + 60s), 0u);
    EXPECT_EQ(state_.messages().size(), 100u);
}

// The end of delivery in each order of its hand-overs: it wakes on the one that counts the
// dropped records, and once it has ended the queue says that nothing waits, also when the
// handler's record comes back afterwards.
TEST_F(RecordQueueTest, EndingDeliveryWaitsForTheDropCountsHandOverAndWakesOnIt) {
    constexpr std::size_t kCap = 1024;
    RecordQueue& queue = make_queue(kCap);
    push("first");
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); }));
    state_.shut();
    EXPECT_FALSE(push(std::string(2 * kCap, 'x'))) << "dropped, with nothing queued";
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard g(state_.mu);
        return state_.waiting_at_gate;  // with the record that counts the dropped one
    }));
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        state_.open();
    });
    const auto start = Clock::now();
    EXPECT_EQ(queue.end_delivery(Clock::now() + 60s), 0u);
    const auto took = Clock::now() - start;
    opener.join();
    EXPECT_GE(took, 100ms) << "ended before the count was handed over";
    EXPECT_LT(took, 30s) << "slept to its deadline";
    EXPECT_EQ(state_.messages().back(),
              "1 log records were dropped: the log handlers did not keep up");
}

TEST_F(RecordQueueTest, OnceEndedWhileAHandlerHoldsARecordNothingWaitsForDelivery) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    const auto mine = std::make_shared<rt::CallTally>();
    push("never handed over", mine);
    EXPECT_EQ(queue.end_delivery(Clock::now()), 1u);
    EXPECT_TRUE(queue.take_own(*mine).records.empty());
    state_.open();  // the handler's record comes back after the end
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard g(state_.mu);
        return state_.hand_overs_ended > 0;
    }));
    EXPECT_EQ(state_.messages(), std::vector<std::string>{"held"});
}

#ifndef NDEBUG
// Taking a call's records, or waiting for a hand-over, anywhere but where an outcome is handed
// over (holding a kit lock, say) fails at once in a Debug build, whichever road it takes.
TEST(RecordQueueDeathTest, TakingOrWaitingAwayFromAHandOverPointFailsTheDebugCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* rule = "records are waited for only at an outcome's hand-over, holding no kit lock";
    RecordQueue queue(1024, [](RecordQueue& q) {
        while (q.next()) {
        }
        return true;
    });
    rt::CallTally tally;
    EXPECT_DEATH(queue.take_own(tally), rule);
    EXPECT_DEATH(queue.wait_turn(OwnRecords{}, tally, Clock::now()), rule);
    EXPECT_DEATH(queue.end_delivery(Clock::now()), rule);
}
#endif

}  // namespace
}  // namespace kx::log
