// The queue between the threads that make log records and the threads that hand them over: each
// thread's order, a maker that never waits for a handler, the byte cap with its one count of
// dropped records, a call's own records taken before its outcome is delivered, and the end of
// delivery at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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
// The rule the order tests name when it breaks.
constexpr const char* kOneThreadsOrder =
    "each thread's records are handed over in the order it made them";

// A thread that runs what it is given, one job at a time, as the thread that delivers a call's
// outcome (or makes records) in a schedule the test lays down step by step.
class Actor {
public:
    Actor() : thread_([this] { serve(); }) {}
    ~Actor() {
        run(nullptr);
        thread_.join();
    }
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    void start(std::function<void()> job) {
        wait();
        job_ = std::move(job);
        state_.store(kGiven, std::memory_order_release);
        state_.notify_one();
    }
    void wait() {
        for (int s = state_.load(std::memory_order_acquire); s == kGiven;
             s = state_.load(std::memory_order_acquire)) {
            state_.wait(kGiven, std::memory_order_acquire);
        }
    }
    void run(std::function<void()> job) {
        start(std::move(job));
        wait();
    }

private:
    static constexpr int kIdle = 0;
    static constexpr int kGiven = 1;

    void serve() {
        HandOverPoint outcome_thread;
        for (;;) {
            state_.wait(kIdle, std::memory_order_acquire);
            const bool stop = !job_;
            if (!stop) job_();
            job_ = nullptr;
            state_.store(kIdle, std::memory_order_release);
            state_.notify_one();
            if (stop) return;
        }
    }

    std::atomic<int> state_{kIdle};
    std::function<void()> job_;
    std::thread thread_;
};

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
    // A call's thread hands its taken records over, among those the delivery thread hands.
    void hand(const OwnRecords& own) {
        std::lock_guard g(state_.mu);
        for (const QueuedRecord& record : own.records) state_.seen.emplace_back(record.message());
    }
    // As the thread that delivers a call's outcome does: hands the taken records over once they
    // are in turn (waiting at most `bound`), then gives them back; whether they were in turn.
    bool hand_when_in_turn(OwnRecords& own, rt::CallTally& tally, Clock::duration bound) {
        std::size_t handed = 0;
        const bool in_turn = own.in_turn || queue_->wait_turn(own, tally, Clock::now() + bound);
        if (in_turn) {
            hand(own);
            handed = own.records.size();
        }
        queue_->give_back(std::move(own), handed);
        return in_turn;
    }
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

// A call made by a handler of records its thread hands over does not wait for another call that
// waits for those: its records follow them, at once. The nested call's records (on worker w)
// follow the other call's, which follow the outer call's (on worker v).
TEST_F(RecordQueueTest, ANestedCallDoesNotWaitForACallThatWaitsForItsOwnThread) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    const auto outer = std::make_shared<rt::CallTally>();
    const auto other = std::make_shared<rt::CallTally>();
    const auto nested = std::make_shared<rt::CallTally>();
    Actor worker_v, worker_w, outcome_other;
    worker_v.run([&] {
        push("v outer", outer);
        push("v other", other);
    });
    worker_w.run([&] {
        push("w other", other);
        push("w nested", nested);
    });
    OwnRecords outer_own = queue.take_own(*outer);  // this thread hands them over
    ASSERT_TRUE(outer_own.in_turn);
    OwnRecords other_own;
    outcome_other.run([&] { other_own = queue.take_own(*other); });
    EXPECT_FALSE(other_own.in_turn);
    outcome_other.start([&] {
        std::size_t handed = 0;
        if (queue.wait_turn(other_own, *other, Clock::now() + 60s)) {
            hand(other_own);
            handed = other_own.records.size();
        }
        queue.give_back(std::move(other_own), handed);
    });
    // A handler of "v outer" made the nested call.
    OwnRecords nested_own = queue.take_own(*nested);
    EXPECT_FALSE(nested_own.in_turn);
    const auto start = Clock::now();
    EXPECT_FALSE(queue.wait_turn(nested_own, *nested, Clock::now() + 60s));
    EXPECT_LT(Clock::now() - start, 30s) << "waited for a call that waits for this thread";
    queue.give_back(std::move(nested_own));
    hand(outer_own);
    queue.give_back(std::move(outer_own), 1);
    outcome_other.wait();
    state_.open();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(5); }));
    const std::vector<std::string> seen = state_.messages();
    EXPECT_EQ(of_thread(seen, 'v'), (std::vector<std::string>{"v outer", "v other"}))
        << kOneThreadsOrder;
    EXPECT_EQ(of_thread(seen, 'w'), (std::vector<std::string>{"w other", "w nested"}))
        << kOneThreadsOrder;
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

// A record given back goes before the later records of its thread that another call holds: that
// call waits for it, the delivery thread hands it over first, and a call that takes a still
// later record of that thread takes only what comes after them. One worker made a (call 1),
// b (call 3), c (call 2); call 1 gave a back unhanded after call 3 had taken b.
TEST_F(RecordQueueTest, ARecordGivenBackIsHandedOverBeforeTheLaterOnesAnotherCallHolds) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    const auto call1 = std::make_shared<rt::CallTally>();
    const auto call2 = std::make_shared<rt::CallTally>();
    const auto call3 = std::make_shared<rt::CallTally>();
    push("w a", call1);  // this thread is the worker
    push("w b", call3);
    push("w c", call2);
    Actor outcome1, outcome2, outcome3;
    OwnRecords own1, own2, own3;
    outcome1.run([&] { own1 = queue.take_own(*call1); });
    outcome3.run([&] { own3 = queue.take_own(*call3); });
    ASSERT_EQ(messages_of(own1), std::vector<std::string>{"w a"});
    ASSERT_EQ(messages_of(own3), std::vector<std::string>{"w b"});
    EXPECT_FALSE(own3.in_turn) << "b follows a, which call 1 holds";
    outcome1.run([&] { queue.give_back(std::move(own1)); });  // handed none: an interrupt, say
    outcome2.run([&] { own2 = queue.take_own(*call2); });
    EXPECT_FALSE(own2.in_turn) << kOneThreadsOrder << ": c follows b, which call 3 holds";
    // Each call hands its records over once they are in turn, as its outcome's thread does.
    outcome2.start([&] { hand_when_in_turn(own2, *call2, 30s); });
    outcome3.start([&] { hand_when_in_turn(own3, *call3, 30s); });
    state_.open();
    outcome2.wait();
    outcome3.wait();
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(4); }));
    EXPECT_EQ(of_thread(state_.messages(), 'w'), (std::vector<std::string>{"w a", "w b", "w c"}))
        << kOneThreadsOrder;
    EXPECT_TRUE(call1->settled());
    EXPECT_TRUE(call2->settled());
    EXPECT_TRUE(call3->settled());
}

// Two calls never wait for each other, whatever was given back before. Call a's take holds a
// record of call b (made before a's own on worker v); a record of call a (on worker w) comes
// back to the queue after b's record there: b's take leaves w's records before it alone, or a
// would wait for b through it while b waits for a.
TEST_F(RecordQueueTest, TwoCallsNeverWaitForEachOtherWhateverWasGivenBack) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    const auto a = std::make_shared<rt::CallTally>();
    const auto b = std::make_shared<rt::CallTally>();
    const auto c = std::make_shared<rt::CallTally>();
    const auto d = std::make_shared<rt::CallTally>();
    Actor worker_w, worker_v, outcome_a, outcome_b;
    worker_w.run([&] {
        push("w b", b);
        push("w d", d);
    });
    OwnRecords own_d = queue.take_own(*d);  // "w b" with it
    worker_w.run([&] {
        push("w a", a);
        push("w c", c);
    });
    OwnRecords own_c = queue.take_own(*c);  // "w a" with it
    worker_v.run([&] {
        push("v b", b);
        push("v a", a);
    });
    OwnRecords own_a;
    outcome_a.run([&] { own_a = queue.take_own(*a); });
    ASSERT_EQ(messages_of(own_a), (std::vector<std::string>{"v b", "v a"}));
    queue.give_back(std::move(own_d));  // handed none: an interrupt, say
    queue.give_back(std::move(own_c));
    OwnRecords own_b;
    outcome_b.run([&] { own_b = queue.take_own(*b); });
    std::atomic<int> in_turn{0};
    outcome_a.start([&] { in_turn += hand_when_in_turn(own_a, *a, 10s); });
    outcome_b.start([&] { in_turn += hand_when_in_turn(own_b, *b, 10s); });
    state_.open();
    outcome_a.wait();
    outcome_b.wait();
    EXPECT_EQ(in_turn, 2) << "the two calls waited for each other until their bound";
    ASSERT_TRUE(test::eventually([&] { return all_handed_over(7); }));
    const std::vector<std::string> seen = state_.messages();
    EXPECT_EQ(of_thread(seen, 'w'), (std::vector<std::string>{"w b", "w d", "w a", "w c"}))
        << kOneThreadsOrder;
    EXPECT_EQ(of_thread(seen, 'v'), (std::vector<std::string>{"v b", "v a"})) << kOneThreadsOrder;
    EXPECT_TRUE(a->settled());
    EXPECT_TRUE(b->settled());
}

// The exit waits for what a call took as for what is queued: it ends once the call has handed its
// records over, woken by that, and what a call still holds when the bound passes is counted, as
// never handed over, record by record; the call hands over no more after that, and what it gives
// back then is neither handed over nor counted again.
TEST_F(RecordQueueTest, TheExitWaitsForTheRecordsACallTookAndCountsWhatItNeverHandedOver) {
    struct Case {
        const char* name;
        std::size_t handed_before_the_end;  // of 3; 3: the call finishes within the bound
        std::uint64_t counted;
    };
    for (const Case c : {Case{"finished within the bound", 3, 0}, Case{"one handed", 1, 2},
                         Case{"none handed", 0, 3}}) {
        RecordQueue& queue = make_queue();
        hold_the_delivery_thread();  // "held", in a handler's hands
        const auto mine = std::make_shared<rt::CallTally>();
        for (int i = 0; i < 3; ++i) push("mine " + std::to_string(i), mine);
        OwnRecords own = queue.take_own(*mine);
        ASSERT_EQ(own.records.size(), 3u) << c.name;
        std::size_t handed = 0;
        for (; handed < c.handed_before_the_end; ++handed) {
            ASSERT_TRUE(RecordQueue::hand_next(*mine)) << c.name;
        }
        state_.open();
        ASSERT_TRUE(test::eventually([&] { return all_handed_over(1); })) << c.name;
        std::atomic<bool> ended{false};
        std::uint64_t counted = 0;
        std::thread exit_hook([&] {
            HandOverPoint at_exit;
            counted =
                queue.end_delivery(c.counted == 0 ? Clock::now() + 60s : Clock::now() + 100ms);
            ended = true;
        });
        if (c.counted == 0) {
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(ended) << c.name << ": the exit passed over records a call took";
            queue.give_back(std::move(own), handed);
            exit_hook.join();
        } else {
            exit_hook.join();
            EXPECT_FALSE(RecordQueue::hand_next(*mine)) << c.name << ": handed over after the end";
            queue.give_back(std::move(own), handed);
        }
        EXPECT_EQ(counted, c.counted) << c.name;
        EXPECT_TRUE(mine->settled()) << c.name;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(state_.messages(), std::vector<std::string>{"held"})
            << c.name << ": records given back after the end reached the delivery thread";
        state_.seen.clear();
    }
}

// The records of calls that one kit worker ran one after another keep their place among their
// call's records, not among the worker's: each call's take is in turn while another's is out.
// Records a Python thread made keep that thread's order.
TEST_F(RecordQueueTest, AWorkersRecordsForCallsRunOneAfterAnotherDoNotWaitForEachOther) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    for (const auto order : {QueuedRecord::Order::Call, QueuedRecord::Order::Thread}) {
        const auto first = std::make_shared<rt::CallTally>();
        const auto second = std::make_shared<rt::CallTally>();
        queue.push(Level::Info, kTarget, "first", __FILE__, __LINE__, first, true, order);
        queue.push(Level::Info, kTarget, "second", __FILE__, __LINE__, second, true, order);
        Actor outcome_of_first;
        OwnRecords first_own;
        outcome_of_first.run([&] { first_own = queue.take_own(*first); });
        OwnRecords second_own = queue.take_own(*second);
        const bool call_order = order == QueuedRecord::Order::Call;
        EXPECT_EQ(second_own.in_turn, call_order)
            << (call_order ? "a worker's call waited for the call it ran before"
                           : kOneThreadsOrder);
        outcome_of_first.run([&] { queue.give_back(std::move(first_own), 1); });
        EXPECT_TRUE(queue.wait_turn(second_own, *second, Clock::now() + 60s));
        queue.give_back(std::move(second_own), 1);
    }
}

// A call whose record another take holds (taken along as an earlier record of a Python thread)
// waits for that take, and not for a later take that waits for its own: it keeps its turn, and
// hands its records over once the other take is done. Three takes on three threads: X took the
// call's record along; the call's own take; D's take, whose record follows one of the call's.
TEST_F(RecordQueueTest, ACallNeverGivesItsTurnUpToATakeThatWaitsForItsOwn) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();
    const auto x = std::make_shared<rt::CallTally>();
    const auto call = std::make_shared<rt::CallTally>();
    const auto d = std::make_shared<rt::CallTally>();
    using Order = QueuedRecord::Order;
    const auto on = [&](Actor& thread, const char* message, const rt::TallyRef& owner,
                        Order order = Order::Thread) {
        thread.run([&] {
            queue.push(Level::Info, kTarget, message, __FILE__, __LINE__, owner, true, order);
        });
    };
    Actor loop, other_loop, worker, outcome_x, outcome_d;
    on(loop, "loop x", x);
    on(loop, "loop call", call);
    on(loop, "loop x again", x);
    on(worker, "worker call", call, Order::Call);
    on(other_loop, "other call", call);
    on(other_loop, "other d", d);
    OwnRecords own_x;
    outcome_x.run([&] { own_x = queue.take_own(*x); });
    ASSERT_EQ(messages_of(own_x),
              (std::vector<std::string>{"loop x", "loop call", "loop x again"}));
    OwnRecords own_call = queue.take_own(*call);
    ASSERT_EQ(messages_of(own_call), (std::vector<std::string>{"worker call", "other call"}));
    EXPECT_FALSE(own_call.in_turn) << "its record in X's take is undone";
    OwnRecords own_d;
    outcome_d.run([&] { own_d = queue.take_own(*d); });
    EXPECT_FALSE(own_d.in_turn) << kOneThreadsOrder;
    outcome_x.start([&] {
        std::this_thread::sleep_for(50ms);
        queue.give_back(std::move(own_x), 3);
    });
    EXPECT_TRUE(queue.wait_turn(own_call, *call, Clock::now() + 60s))
        << "the call gave its turn up to a take that waits for its own";
    outcome_x.wait();
    queue.give_back(std::move(own_call), 2);
    outcome_d.run([&] {
        EXPECT_TRUE(queue.wait_turn(own_d, *d, Clock::now() + 60s));
        queue.give_back(std::move(own_d), 1);
    });
    EXPECT_TRUE(call->settled());
    EXPECT_TRUE(d->settled());
}

// However the queue empties with dropped records not yet counted, the delivery thread wakes and
// hands their count over: here a call's take of the last queued record, held back until then, while
// the delivery thread slept, and a give-back that lets the last ones go to it.
TEST_F(RecordQueueTest, EveryWayTheQueueEmptiesWithDropsUncountedBringsTheirCount) {
    for (const bool by_a_take : {true, false}) {
        const char* road = by_a_take ? "a take" : "a give-back";
        RecordQueue& queue = make_queue(4096);
        const auto hand_overs_ended = [&] {
            std::lock_guard g(state_.mu);
            return state_.hand_overs_ended;
        };
        const int before = hand_overs_ended();
        push("first");
        ASSERT_TRUE(test::eventually([&] { return hand_overs_ended() > before; })) << road;
        {
            // The delivery thread stops before it asks for records, while they are set up.
            std::lock_guard g(state_.mu);
            state_.entry_open = false;
        }
        // Held back behind a take of this thread's earlier record, the call's record waits.
        const auto holder = std::make_shared<rt::CallTally>();
        const auto mine = std::make_shared<rt::CallTally>();
        push("holder's", holder);
        OwnRecords held = queue.take_own(*holder);
        ASSERT_EQ(messages_of(held), std::vector<std::string>{"holder's"}) << road;
        push("mine", mine);
        EXPECT_FALSE(push(std::string(8192, 'y'))) << road << ": dropped";
        // The delivery thread finds nothing in turn and goes back to sleep (a thread slower than
        // this pause would find the count without being woken: the test would pass unproved).
        state_.open();
        std::this_thread::sleep_for(50ms);
        OwnRecords own;
        if (by_a_take) {
            own = queue.take_own(*mine);
            ASSERT_EQ(messages_of(own), std::vector<std::string>{"mine"}) << road;
        } else {
            queue.give_back(std::move(held), 1);
        }
        ASSERT_TRUE(test::eventually([&] {
            const std::vector<std::string> seen = state_.messages();
            return seen.back() == "1 log records were dropped: the log handlers did not keep up";
        })) << road
            << " emptied the queue and nobody counted the dropped record";
        if (by_a_take) {
            queue.give_back(std::move(own), 1);
            queue.give_back(std::move(held), 1);
        }
        state_.seen.clear();
    }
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
    // Taken before the opener starts: the gate opens 100 ms after it at the earliest.
    const auto start = Clock::now();
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        state_.open();
    });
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

// --- the queue against a model, on random schedules ---------------------------------------

// The queues the schedules run on, one for each cap, each emptied by the schedule that used it
// before. Their delivery threads stay parked: a schedule calls next() itself, as one step among
// the others, so that every run of it goes the same way.
class ParkedQueues {
public:
    ParkedQueues() { parking = this; }
    ~ParkedQueues() {
        {
            std::lock_guard g(mu_);
            open_ = true;
        }
        cv_.notify_all();
        queues_.clear();
        retired_.clear();
        parking = nullptr;
    }

    RecordQueue& with_cap(std::size_t cap) {
        std::unique_ptr<RecordQueue>& queue = queues_[cap];
        if (!queue) queue = std::make_unique<RecordQueue>(cap, &parked);
        return *queue;
    }
    // A queue whose delivery has ended is kept, parked, and replaced.
    void retire(std::size_t cap) { retired_.push_back(std::move(queues_[cap])); }

private:
    static bool parked(RecordQueue&) {
        std::unique_lock lk(parking->mu_);
        parking->cv_.wait(lk, [] { return parking->open_; });
        return false;
    }
    static inline ParkedQueues* parking = nullptr;

    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    std::map<std::size_t, std::unique_ptr<RecordQueue>> queues_;
    std::vector<std::unique_ptr<RecordQueue>> retired_;
};

// One schedule: makers (this thread and an actor) push records for a few calls or for none, each
// in its thread's order or, as a kit worker's record for a call, in its call's; where each call's
// outcome is delivered, its records are taken, some handed over once they are in turn and the
// rest given back, and another call takes its place; the delivery thread's part asks next(); and
// once, maybe, delivery ends, as at the exit. The model says, at every step, what the queue must
// do: no record is handed over before every earlier record of its order is done with (handed over
// with its handler returned, or dropped); each one is handed over once, or dropped and counted, or
// counted at the end; a take is in turn exactly when nothing it follows is undone, so a call's
// outcome, delivered once its take has handed everything over, comes after every record of its
// own; no takes wait for each other; next() gives the first record that no take holds back, and
// the count of the dropped ones once nothing is queued; and the end counts every record that
// never reached a handler, those a take still held included.
class ModelRun {
public:
    static constexpr int kMakers = 2;
    static constexpr int kCalls = 4;  // running at once

    ModelRun(std::uint32_t seed, Actor& other_maker, ParkedQueues& queues)
        : rng_(seed), other_maker_(other_maker), queues_(queues) {
        cap_ = pick(2) == 0 ? std::size_t{1} << 20 : sized("r00") * (3 + pick(8));
        queue_ = &queues.with_cap(cap_);
        for (int c = 0; c < kCalls; ++c) live_.push_back(new_call());
    }

    // The schedule's steps, then the drain: every take given back, next() until nothing is left.
    // Returns what broke (empty: nothing), with the steps that led there.
    std::string run(int steps) {
        for (int i = 0; i < steps && fault_.empty(); ++i) step();
        for (std::size_t t = 0; t < takes_.size() && fault_.empty(); ++t) {
            if (takes_[t]) give_back(static_cast<int>(t));
        }
        while (fault_.empty() && next()) {
        }
        finish();
        if (ended_) queues_.retire(cap_);
        if (fault_.empty()) return {};
        std::string out = "cap " + std::to_string(cap_) + " bytes; steps:\n";
        for (const std::string& line : trace_) out += "  " + line + "\n";
        return out + fault_;
    }

private:
    enum class At { Queued, Taken, InHand, Done, Dropped, Counted, Late };
    struct Record {
        int maker;  // the order it keeps its place in: a thread's (0, 1) or a call's (kCallOrder+)
        int index;  // its place among its maker's records
        int owner;  // the call whose tally counts it (-1: none)
        int made_for;  // the call it was made for while that call still ran (-1: none)
        std::size_t bytes;
        At at;
        int take = -1;        // the take that holds it (At::Taken)
        bool handed = false;  // its take handed it over, and holds it still
    };
    struct Take {
        int call;
        OwnRecords own;
        std::vector<int> ids;
        std::map<int, int> low;   // its first record of each maker
        std::map<int, int> high;  // its last
        std::size_t handed = 0;
        bool in_turn = false;

        int low_of(int maker) const {
            const auto it = low.find(maker);
            return it == low.end() ? INT_MAX : it->second;
        }
        int high_of(int maker) const {
            const auto it = high.find(maker);
            return it == high.end() ? -1 : it->second;
        }
    };
    static constexpr int kCallOrder = 100;
    struct Call {
        rt::TallyRef tally = std::make_shared<rt::CallTally>();
        bool taken = false;
    };

    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    static std::size_t sized(const std::string& message) {
        return QueuedRecord(Level::Info, kTarget, message, __FILE__, __LINE__).bytes();
    }
    int new_call() {
        calls_.emplace_back();
        return static_cast<int>(calls_.size()) - 1;
    }
    void fail(const std::string& what) {
        if (fault_.empty()) fault_ = what;
    }
    static std::string name(int id) { return "r" + std::to_string(id); }
    static int id_of(const QueuedRecord& record) {
        return std::stoi(std::string(record.message().substr(1)));
    }
    bool undone(const Record& r) const {
        return r.at == At::Queued || r.at == At::Taken || r.at == At::InHand;
    }

    void step() {
        const std::size_t roll = pick(100);
        if (roll < 2 && !ended_) {
            end();
        } else if (roll < 25) {
            push();
        } else if (roll < 45) {
            take();
        } else if (roll < 50) {
            poll();
        } else if (roll < 55) {
            hand();
        } else if (roll < 80) {
            if (const int t = some_take([](const Take&) { return true; }); t >= 0) give_back(t);
        } else {
            next();
        }
    }

    template <class Which>
    int some_take(Which which) {
        std::vector<int> found;
        for (std::size_t t = 0; t < takes_.size(); ++t) {
            if (takes_[t] && which(*takes_[t])) found.push_back(static_cast<int>(t));
        }
        return found.empty() ? -1 : found[pick(found.size())];
    }

    // A few records in a row by one maker: this thread, or the actor.
    void push() {
        const int maker = static_cast<int>(pick(kMakers));
        const int count = 1 + static_cast<int>(pick(3));
        const auto push_them = [&] {
            for (int i = 0; i < count; ++i) push_one(maker);
        };
        if (maker == 0) {
            push_them();
        } else {
            other_maker_.run(push_them);
        }
    }

    void push_one(int maker) {
        const int slot = static_cast<int>(pick(kCalls + 1)) - 1;
        const int call = slot >= 0 ? live_[slot] : -1;
        const bool call_order = call >= 0 && pick(2) == 0;
        const int order = call_order ? kCallOrder + call : maker;
        const int id = static_cast<int>(records_.size());
        const std::size_t bytes = sized(name(id));
        const bool fits = !ended_ && bytes_ + bytes <= cap_;
        const bool queued =
            queue_->push(Level::Info, kTarget, name(id), __FILE__, __LINE__,
                         call >= 0 ? calls_[call].tally : nullptr, true,
                         call_order ? QueuedRecord::Order::Call : QueuedRecord::Order::Thread);
        const int owner = call >= 0 && !calls_[call].taken ? call : -1;
        const At at = queued ? At::Queued : ended_ ? At::Late : At::Dropped;
        records_.push_back({order, made_[order]++, owner, owner, bytes, at});
        trace_.push_back("maker " + std::to_string(maker) + " pushes " + name(id) + " for call " +
                         std::to_string(call) + (call_order ? " in its order" : "") +
                         (queued ? "" : " (dropped)"));
        if (queued != fits) {
            fail(name(id) +
                 (queued ? " queued past the cap or the end" : " dropped below the cap"));
        }
        if (queued) {
            bytes_ += bytes;
        } else if (!ended_) {
            ++dropped_;
        }
    }

    void take() {
        std::vector<int> running;
        for (const int c : live_) {
            if (!calls_[c].taken) running.push_back(c);
        }
        if (running.empty()) return;
        const int call = running[pick(running.size())];
        calls_[call].taken = true;
        const int index = static_cast<int>(takes_.size());
        Take& t = takes_.emplace_back(Take{call, {}, {}, {}, {}, 0, false}).value();
        t.own = queue_->take_own(*calls_[call].tally);
        std::string line =
            "take " + std::to_string(index) + " of call " + std::to_string(call) + ":";
        for (const QueuedRecord& record : t.own.records) {
            const int id = id_of(record);
            line += " " + name(id);
            Record& r = records_[id];
            if (r.at != At::Queued) fail(name(id) + " taken, but it was not waiting in the queue");
            r.at = At::Taken;
            r.take = index;
            if (r.owner == call) r.owner = -1;
            bytes_ -= r.bytes;
            t.ids.push_back(id);
            t.low[r.maker] = std::min(t.low_of(r.maker), r.index);
            t.high[r.maker] = std::max(t.high_of(r.maker), r.index);
        }
        t.in_turn = t.own.in_turn;
        trace_.push_back(line + (t.in_turn ? " (in turn)" : " (not in turn)"));
        expect_turn(index, t.in_turn);
        expect_no_takes_wait_for_each_other();
    }

    // The take waits for the record: undone, not its own, and of its call or earlier than one of
    // its records of the same maker.
    bool follows(const Take& t, int index, const Record& r) const {
        if (!undone(r) || (r.at == At::Taken && r.take == index)) return false;
        return r.owner == t.call || r.index < t.high_of(r.maker);
    }

    bool in_turn_by_model(int index) const {
        const Take& t = *takes_[index];
        return std::none_of(records_.begin(), records_.end(),
                            [&](const Record& r) { return follows(t, index, r); });
    }

    void expect_turn(int index, bool in_turn) {
        if (ended_) return;  // once delivery has ended, nothing waits
        const bool expected = in_turn_by_model(index);
        if (in_turn && !expected) {
            fail(std::string(kOneThreadsOrder) + ": take " + std::to_string(index) +
                 " is in turn while something it follows is undone");
        } else if (!in_turn && expected) {
            fail("take " + std::to_string(index) +
                 " is not in turn though nothing it follows is undone");
        }
    }

    // A take waits for the take that holds a record it follows, and for those that hold back a
    // queued one (an earlier record of its maker): takes that wait for each other, by any
    // path, would each wait out its bound.
    void expect_no_takes_wait_for_each_other() {
        const std::size_t n = takes_.size();
        std::vector<std::vector<int>> waits_for(n);
        for (std::size_t a = 0; a < n; ++a) {
            if (!takes_[a]) continue;
            for (const Record& r : records_) {
                if (!follows(*takes_[a], static_cast<int>(a), r)) continue;
                if (r.at == At::Taken) waits_for[a].push_back(r.take);
                if (r.at != At::Queued) continue;
                for (std::size_t b = 0; b < n; ++b) {
                    if (takes_[b] && takes_[b]->low_of(r.maker) < r.index) {
                        waits_for[a].push_back(static_cast<int>(b));
                    }
                }
            }
        }
        // Depth first: 1 on the path, 2 done.
        std::vector<int> mark(n, 0);
        const std::function<int(int)> cycle_from = [&](int a) -> int {
            mark[a] = 1;
            for (const int b : waits_for[a]) {
                if (mark[b] == 1) return b;
                if (mark[b] == 0) {
                    if (const int c = cycle_from(b); c >= 0) return c;
                }
            }
            mark[a] = 2;
            return -1;
        };
        for (std::size_t a = 0; a < n; ++a) {
            if (mark[a] != 0 || !takes_[a]) continue;
            if (const int c = cycle_from(static_cast<int>(a)); c >= 0) {
                fail("no two takes wait for each other: take " + std::to_string(c) +
                     " waits for itself through other takes");
                return;
            }
        }
    }

    void poll() {
        const int index = some_take([](const Take& t) { return !t.in_turn; });
        if (index < 0) return;
        Take& t = *takes_[index];
        t.in_turn = queue_->wait_turn(t.own, *calls_[t.call].tally, Clock::now());
        trace_.push_back("take " + std::to_string(index) + (t.in_turn ? " is in turn" : " waits"));
        expect_turn(index, t.in_turn);
    }

    // The record starts its hand-over: every earlier record of its maker must be done with.
    void handing(int id) {
        const Record& r = records_[id];
        for (std::size_t x = 0; x < records_.size(); ++x) {
            const Record& e = records_[x];
            if (e.maker != r.maker || e.index >= r.index || !undone(e)) continue;
            if (e.at == At::Taken && e.handed) continue;
            fail(std::string(kOneThreadsOrder) + ": " + name(id) + " handed over before " +
                 name(static_cast<int>(x)) + " was done with");
        }
    }

    void hand() {
        const int index =
            some_take([](const Take& t) { return t.in_turn && t.handed < t.own.records.size(); });
        if (index < 0) return;
        Take& t = *takes_[index];
        const bool may = RecordQueue::hand_next(*calls_[t.call].tally);
        if (may == ended_) {
            fail("take " + std::to_string(index) +
                 (may ? " may hand a record over after the end" : " may not hand a record over"));
        }
        if (!may) return;
        const int id = t.ids[t.handed++];
        trace_.push_back("take " + std::to_string(index) + " hands " + name(id) + " over");
        handing(id);
        records_[id].handed = true;
    }

    // The exit: what it must count is every record that never reached a handler.
    void end() {
        std::uint64_t expected = dropped_;
        for (const Record& r : records_) expected += r.at == At::Queued;
        for (const auto& t : takes_) {
            if (t) expected += t->ids.size() - t->handed;
        }
        const std::uint64_t counted = queue_->end_delivery(Clock::now());
        trace_.push_back("end of delivery, " + std::to_string(counted) + " counted");
        if (counted != expected) {
            fail("the end counted " + std::to_string(counted) + " records never handed over, not " +
                 std::to_string(expected));
        }
        for (Record& r : records_) {
            if (r.at == At::Queued) r.at = At::Counted;
        }
        for (const auto& t : takes_) {
            if (!t) continue;
            for (std::size_t i = t->handed; i < t->ids.size(); ++i) {
                records_[t->ids[i]].at = At::Counted;
            }
        }
        dropped_ = 0;
        bytes_ = 0;
        ended_ = true;
    }

    void give_back(int index) {
        Take& t = *takes_[index];
        const std::size_t handed = t.handed;
        trace_.push_back("take " + std::to_string(index) + " gives back, " +
                         std::to_string(handed) + " handed over");
        // All handed over, in turn: the call's outcome goes now, after every record of its own.
        if (handed == t.ids.size() && t.in_turn && !ended_) {
            for (std::size_t x = 0; x < records_.size(); ++x) {
                if (records_[x].made_for == t.call && undone(records_[x]) &&
                    records_[x].take != index) {
                    fail("call " + std::to_string(t.call) + "'s outcome came before its record " +
                         name(static_cast<int>(x)) + " was handed over");
                }
            }
        }
        for (std::size_t i = 0; i < t.ids.size(); ++i) {
            Record& r = records_[t.ids[i]];
            r.take = -1;
            r.handed = false;
            if (i < handed) {
                r.at = At::Done;
            } else if (ended_) {
                // Counted at the end: neither handed over nor counted again.
            } else if (bytes_ + r.bytes > cap_) {
                r.at = At::Dropped;
                ++dropped_;
            } else {
                r.at = At::Queued;
                bytes_ += r.bytes;
            }
        }
        queue_->give_back(std::move(t.own), handed);
        // The call has ended: another takes its place.
        std::replace(live_.begin(), live_.end(), t.call, new_call());
        takes_[index].reset();
        expect_no_takes_wait_for_each_other();
    }

    // The delivery thread's part; false when it got nothing.
    bool next() {
        for (Record& r : records_) {
            if (r.at == At::InHand) r.at = At::Done;
        }
        // What the queue must give: the first queued record that no take holds back (none holds
        // an earlier record of its maker); with none queued, the count of dropped records.
        int expected = -1;
        bool any_queued = false;
        for (std::size_t x = 0; x < records_.size() && expected < 0; ++x) {
            const Record& r = records_[x];
            if (r.at != At::Queued) continue;
            any_queued = true;
            const bool held_back = std::any_of(takes_.begin(), takes_.end(), [&](const auto& t) {
                return t && t->low_of(r.maker) < r.index;
            });
            if (!held_back) expected = static_cast<int>(x);
        }
        const std::optional<QueuedRecord> got = queue_->next();
        if (got && got->target() == RecordQueue::kDropTarget) {
            trace_.push_back("next: the count of dropped records");
            const std::string counted = std::to_string(dropped_) + " log records were dropped";
            if (any_queued || dropped_ == 0 || !got->message().starts_with(counted)) {
                fail("next gave \"" + std::string(got->message()) + "\" with " +
                     std::to_string(dropped_) + " dropped and uncounted" +
                     (any_queued ? ", records still queued" : ""));
            }
            dropped_ = 0;
            return true;
        }
        const int id = got ? id_of(*got) : -1;
        trace_.push_back("next: " + (got ? name(id) : std::string("nothing")));
        if (!got && !any_queued && dropped_ > 0) {
            fail("next gave no count of the dropped records");
        } else if (id != expected) {
            fail("next gave " + (got ? name(id) : std::string("nothing")) + ", not " +
                 (expected < 0 ? std::string("nothing") : name(expected)));
        }
        if (!got) return false;
        if (records_[id].at != At::Queued) {
            fail("next gave " + name(id) + ", which was not waiting in the queue");
            return false;
        }
        handing(id);
        records_[id].at = At::InHand;
        bytes_ -= records_[id].bytes;
        return true;
    }

    void finish() {
        if (!fault_.empty()) return;
        for (std::size_t x = 0; x < records_.size(); ++x) {
            if (undone(records_[x])) fail(name(static_cast<int>(x)) + " was never handed over");
        }
        for (std::size_t c = 0; c < calls_.size(); ++c) {
            if (!calls_[c].tally->settled()) {
                fail("call " + std::to_string(c) + " still counts a record");
            }
        }
    }

    std::mt19937 rng_;
    Actor& other_maker_;
    ParkedQueues& queues_;
    std::size_t cap_ = 0;
    RecordQueue* queue_ = nullptr;
    std::vector<Call> calls_;
    std::vector<int> live_;  // the calls running, whose work makes records
    std::map<int, int> made_;
    bool ended_ = false;
    std::vector<Record> records_;
    std::vector<std::optional<Take>> takes_;
    std::size_t bytes_ = 0;      // what the queued records count against the cap
    std::uint64_t dropped_ = 0;  // dropped and not yet counted
    std::vector<std::string> trace_;
    std::string fault_;
};

TEST(RecordQueueModelTest, RandomSchedulesKeepEachThreadsOrderAndHandEveryRecordOverOnce) {
    HandOverPoint schedule_thread;
    Actor other_maker;
    ParkedQueues queues;
    // A fixed set here; `KX_RECORD_QUEUE_SEEDS=FIRST-LAST` runs others
    // (scripts/record_queue_schedules.sh runs many more).
    std::uint32_t first = 1;
    std::uint32_t last = 300;
    if (const char* seeds = std::getenv("KX_RECORD_QUEUE_SEEDS")) {
        if (std::sscanf(seeds, "%u-%u", &first, &last) != 2) FAIL() << "seeds: " << seeds;
    }
    for (std::uint32_t seed = first; seed <= last; ++seed) {
        const std::string fault = ModelRun(seed, other_maker, queues).run(150);
        if (!fault.empty()) {
            ADD_FAILURE() << "seed " << seed << ", " << fault;
            break;
        }
    }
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
    rt::CallTally tally;
    EXPECT_DEATH(queue.take_own(tally), rule);
    EXPECT_DEATH(queue.wait_turn(OwnRecords{}, tally, Clock::now()), rule);
    EXPECT_DEATH(queue.end_delivery(Clock::now()), rule);
}
#endif

}  // namespace
}  // namespace kx::log
