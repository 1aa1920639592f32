// The queue between the threads that make log records and the one thread that hands them over:
// each thread's order, a maker that never waits for a handler, the byte cap with its one count of
// dropped records, the bounded waits for a call's own records, and the end of delivery at exit.
#include <gtest/gtest.h>

#include <algorithm>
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
    std::uint64_t push(const std::string& message, rt::TallyRef owner = nullptr) {
        return queue_->push(Level::Info, kTarget, message, __FILE__, __LINE__, std::move(owner));
    }
    // The gate is shut and the delivery thread waits at it with a record in its hands.
    void hold_the_delivery_thread() {
        state_.shut();
        push("held");
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard g(state_.mu);
            return state_.waiting_at_gate;
        }));
    }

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
    ASSERT_TRUE(test::eventually([&] { return queue.all_delivered(); }));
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
        if (push(text) != 0) {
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
    EXPECT_NE(push("after"), 0u);
    ASSERT_TRUE(test::eventually([&] { return state_.messages().back() == "after"; }));
    EXPECT_TRUE(queue.all_delivered());
}

TEST_F(RecordQueueTest, AWaitForACallsRecordsEndsOnceTheyAreHandedOverOrItsBoundPasses) {
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();  // another call's record, stuck in a handler
    const auto quiet = std::make_shared<rt::CallTally>();
    const auto start_quiet = Clock::now();
    EXPECT_TRUE(queue.wait_for(*quiet, Clock::now() + 60s)) << "no record of its own";
    EXPECT_LT(Clock::now() - start_quiet, 30s);

    const auto mine = std::make_shared<rt::CallTally>();
    push("waited for", mine);
    EXPECT_FALSE(mine->settled());
    const auto start = Clock::now();
    EXPECT_FALSE(queue.wait_for(*mine, Clock::now() + 100ms)) << "a stuck handler";
    EXPECT_GE(Clock::now() - start, 100ms);

    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        state_.open();
    });
    EXPECT_TRUE(queue.wait_for(*mine, Clock::now() + 60s));
    opener.join();
    EXPECT_EQ(state_.messages(), (std::vector<std::string>{"held", "waited for"}));
    EXPECT_TRUE(quiet->settled());
}

TEST_F(RecordQueueTest, TheDeliveryThreadNeverWaitsForItself) {
    RecordQueue& queue = make_queue();
    std::optional<bool> waited;
    state_.on_record = [&](RecordQueue& q, const QueuedRecord& record) {
        if (record.message() != "first") return;
        auto tally = std::make_shared<rt::CallTally>();
        q.push(Level::Info, kTarget, "made by the handler", __FILE__, 0, tally);
        waited = q.wait_for(*tally, Clock::now() + 60s);
    };
    push("first");
    ASSERT_TRUE(test::eventually([&] { return state_.messages().size() == 2; }));
    EXPECT_EQ(waited, false) << "returned at once, without the record";
    EXPECT_FALSE(queue.on_delivery_thread());
}

TEST_F(RecordQueueTest, EndingDeliveryWaitsBoundedCountsWhatIsLeftAndDropsWhatComesLater) {
    constexpr std::size_t kCap = 16 * 1024;
    RecordQueue& queue = make_queue(kCap);
    hold_the_delivery_thread();
    int left_behind = 0;
    const auto left_owner = std::make_shared<rt::CallTally>();
    while (push("left", left_owner) != 0) ++left_behind;
    const int dropped = 5;
    for (int i = 1; i < dropped; ++i) push("dropped");  // the loop above dropped one already
    const auto start = Clock::now();
    EXPECT_EQ(queue.end_delivery(Clock::now() + 200ms),
              static_cast<std::uint64_t>(left_behind + dropped));
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(push("later"), 0u);
    EXPECT_TRUE(queue.all_delivered()) << "nobody waits for records that never go";
    const auto asked = Clock::now();
    EXPECT_FALSE(queue.wait_for(*left_owner, Clock::now() + 60s));
    EXPECT_LT(Clock::now() - asked, 30s);
    state_.open();  // the record in the handler's hands was its own; nothing follows it
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state_.messages(), std::vector<std::string>{"held"});
}

// Where an action that waits for delivery runs, and when. The delivery thread holds a record at
// the gate and one more waits behind it when the action comes.
struct AfterCase {
    const char* name;
    void (*then)(RecordQueue& queue, Handlers& handlers);
    std::vector<std::string> seen_when_run;
    bool on_delivery_thread;  // else on the runtime's
    Clock::duration not_before;
};
const AfterCase kAfterCases[] = {
    {"right after its last record's hand-over",
     [](RecordQueue&, Handlers& h) { h.open(); },
     {"held", "waited for"},
     true,
     0ms},
    {"once its bound passes, its records still waiting",
     [](RecordQueue&, Handlers&) {},
     {"held"},
     false,
     300ms},
    {"once delivery ends",
     [](RecordQueue& q, Handlers&) { q.end_delivery(Clock::now()); },
     {"held"},
     false,
     0ms},
};

TEST_F(RecordQueueTest, AnActionRunsOnceDeliveryPassesItsRecordsOrItsBoundOrDeliveryEnds) {
    static rt::Runtime& pool = rt::Runtime::create({"after-delivery", "after-delivery", 1, 2});
    for (const AfterCase& c : kAfterCases) {
        SCOPED_TRACE(c.name);
        RecordQueue& queue = make_queue();
        hold_the_delivery_thread();
        const auto tally = std::make_shared<rt::CallTally>();
        push("waited for", tally);
        struct Ran {
            std::mutex mu;
            int times = 0;
            std::thread::id on;
            std::vector<std::string> seen;
        };
        auto ran = std::make_shared<Ran>();
        const auto start = Clock::now();
        queue.after_delivery(tally, 300ms, pool, [this, ran] {
            std::vector<std::string> seen = state_.messages();
            std::lock_guard g(ran->mu);
            ++ran->times;
            ran->on = std::this_thread::get_id();
            ran->seen = std::move(seen);
        });
        c.then(queue, state_);
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard g(ran->mu);
            return ran->times == 1;
        }));
        const auto elapsed = Clock::now() - start;
        const std::thread::id handler_thread = [&] {
            std::lock_guard g(state_.mu);
            return state_.handler_thread;
        }();
        {
            std::lock_guard g(ran->mu);
            EXPECT_EQ(ran->seen, c.seen_when_run);
            EXPECT_NE(ran->on, std::this_thread::get_id());
            EXPECT_EQ(ran->on == handler_thread, c.on_delivery_thread);
        }
        EXPECT_GE(elapsed, c.not_before);
        state_.open();
        queue_.reset();
        state_.seen.clear();
        std::lock_guard g(ran->mu);
        EXPECT_EQ(ran->times, 1) << "once only";
    }
}

TEST_F(RecordQueueTest, AnActionWithNothingToWaitForRunsAtOnceOnItsThread) {
    static rt::Runtime& pool = rt::Runtime::create({"after-delivery", "after-delivery", 1, 2});
    RecordQueue& queue = make_queue();
    hold_the_delivery_thread();  // another call's record
    for (const rt::TallyRef& tally : {rt::TallyRef(), std::make_shared<rt::CallTally>()}) {
        std::thread::id ran_on;
        queue.after_delivery(tally, 60s, pool, [&] { ran_on = std::this_thread::get_id(); });
        EXPECT_EQ(ran_on, std::this_thread::get_id());
    }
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
    ASSERT_TRUE(test::eventually([&] { return queue.all_delivered(); }));
    state_.shut();
    EXPECT_EQ(push(std::string(2 * kCap, 'x')), 0u) << "dropped, with nothing queued";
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
    const std::uint64_t later = push("never handed over");
    EXPECT_EQ(queue.end_delivery(Clock::now()), 1u);
    state_.open();  // the handler's record comes back after the end
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard g(state_.mu);
        return state_.hand_overs_ended > 0;
    }));
    EXPECT_TRUE(queue.all_delivered());
    EXPECT_TRUE(queue.passed(later));
}

}  // namespace
}  // namespace kx::log
