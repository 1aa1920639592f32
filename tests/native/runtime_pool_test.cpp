/*
 * Exercises the runtime's pool through the handles that spawn returns: how tasks end, who runs
 * them, how they are cancelled, and how threads come and go. Many of the tests share one
 * single-worker pool that outlives them, so a body left spinning would hold up the tests after it.
 * A join may run a task that has not started on the joining thread. Tests that care which thread
 * ran a body therefore wait for a started flag or for is_finished() before they join, or block the
 * worker on purpose. Bodies talk to the test through atomics, and waits are bounded where a fault
 * could otherwise hang.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/sleep.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;
using kx::test::eventually;

std::string this_thread_name() {
    // Linux limits a thread name to 15 characters and a terminator, so 16 bytes hold the longest
    // one. The zero fill leaves an empty string if the call fails.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// A one-worker pool without extra threads: what a task waits for must not need a second thread.
Runtime& single_worker_pool() {
    // Created on the first call and shared by the tests that use it, so each must let its tasks
    // end. The numbers are one core worker and no extra threads.
    static Runtime& rt = Runtime::create({"single", "single-worker", 1, 0});
    return rt;
}

// Occupies the pool's only worker until released.
class WorkerBlocker {
public:
    // Returns once the body is running, not merely queued. Tasks spawned after that stay unstarted
    // until release(), unless a join runs them.
    explicit WorkerBlocker(Runtime& rt)
        : handle_(rt.spawn([this](const StopToken&) {
              started_ = true;
              while (!released_) std::this_thread::sleep_for(1ms);
          })) {
        EXPECT_TRUE(eventually([this] { return started_.load(); }));
    }
    ~WorkerBlocker() { release(); }
    // May be called early by a test and again by the destructor: the exchange lets the first call
    // alone do the join. That join matters because the body reads this object's flags through
    // `this`, so it has to end before they are destroyed.
    void release() {
        if (released_.exchange(true)) return;
        EXPECT_TRUE(handle_.join_until(Clock::now() + 10s, StopToken()).ok());
    }

private:
    std::atomic<bool> started_{false};
    std::atomic<bool> released_{false};
    // Declared after the flags on purpose. Members are initialised in declaration order, and the
    // body may read the flags as soon as the initialiser of this one spawns it.
    JoinHandle<void> handle_;
};

TEST(RuntimeTest, JoinGivesTheBodysValueKeepingResultsAsTheyAre) {
    Runtime& rt = single_worker_pool();
    auto plain = rt.spawn([](const StopToken&) { return 41 + 1; });
    auto nothing = rt.spawn([](const StopToken&) {});
    auto fallible =
        rt.spawn([](const StopToken&) -> Result<int> { return Error::value("inner failure"); });
    // The handle's type follows the body's return type. A body that returns a Result is not
    // flattened: join wraps it once more, so the outer Result tells how the task ended and the
    // inner one is the body's own.
    static_assert(std::is_same_v<decltype(plain), JoinHandle<int>>);
    static_assert(std::is_same_v<decltype(nothing), JoinHandle<void>>);
    static_assert(std::is_same_v<decltype(fallible), JoinHandle<Result<int>>>);

    auto v = plain.join(StopToken());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 42);
    EXPECT_TRUE(nothing.join(StopToken()).ok());
    auto r = fallible.join(StopToken());
    ASSERT_TRUE(r.ok());    // the task itself ended normally...
    ASSERT_FALSE(r->ok());  // ...with its own error intact
    EXPECT_EQ(r->error().kind, ErrorKind::Value);
    EXPECT_EQ(r->error().message, "inner failure");

    // The first join took the value out, so a second one reports a Panic error instead of giving
    // 42 again.
    auto again = plain.join(StopToken());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::Panic);
}

TEST(RuntimeTest, TaskIdsIncrease) {
    Runtime& rt = single_worker_pool();
    auto a = rt.spawn([](const StopToken&) {});
    auto b = rt.spawn([](const StopToken&) {});
    auto c = Runtime::create({"other", "other", 1, 0}).spawn([](const StopToken&) {});
    EXPECT_GE(a.id(), 1u);
    EXPECT_LT(a.id(), b.id());
    EXPECT_LT(b.id(), c.id());  // one counter for every runtime
}

TEST(RuntimeTest, ThreadsBearTheTruncatedNameAndKnowTheirRuntime) {
    Runtime& rt = Runtime::create({"named", "a-very-long-thread-name", 1, 0});
    EXPECT_EQ(rt.name(), "named");
    EXPECT_EQ(rt.thread_name(), "a-very-long-thr");
    EXPECT_EQ(rt.thread_count(), 0u);  // nothing started before the first spawn
    // The name given above has 23 characters and the thread bears the first 15, the same cut that
    // thread_name() reports.
    auto h = rt.spawn([&rt](const StopToken&) {
        return std::make_pair(this_thread_name(), Runtime::current() == &rt);
    });
    // Wait for the worker rather than join, which could run the task here.
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto r = h.join(StopToken());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, "a-very-long-thr");
    EXPECT_TRUE(r->second);
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeTest, WorkersStartWithTheFirstTaskAsManyAsTheMachineRunsAtOnceAndStay) {
    const std::size_t at_once = processor_count();
    // Two more core workers than the machine has processors, plus two extra threads. With 8
    // processors that configures 10 core workers, of which the first spawn starts 8.
    Runtime& rt = Runtime::create({"all-workers", "all-workers", at_once + 2, 2});
    EXPECT_EQ(rt.thread_count(), 0u);
    auto h = rt.spawn([](const StopToken&) {});
    // Read straight after spawn with no wait, so the workers must already be counted when spawn
    // returns.
    EXPECT_EQ(rt.thread_count(), at_once);  // the two beyond start as work comes for them
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    EXPECT_EQ(rt.thread_count(), at_once);
}

TEST(RuntimeTest, PoolGrowsToItsLimitWithNamedExtraThreadsWhichLeaveWhenIdle) {
    Runtime::Config cfg{"growing", "grow-worker", 1, 3};
    // Short, so that the idle extra threads leave within the wait at the end of the test.
    cfg.keep_alive = 50ms;
    Runtime& rt = Runtime::create(cfg);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> wrong_name{0};
    std::vector<JoinHandle<void>> handles;
    // Six tasks for at most four threads: four run together and raise `most` to 4, while two stay
    // queued. When those two get a thread the peak is already reached, so they end at once.
    for (int i = 0; i < 6; ++i) {
        handles.push_back(rt.spawn([&](const StopToken&) {
            if (this_thread_name() != "grow-worker") wrong_name.fetch_add(1);
            const int now = running.fetch_add(1) + 1;
            int seen = most.load();
            // Raises the peak to `now`. A failed exchange reloads `seen`, so the loop also ends
            // when another task has stored an equal or higher peak.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Hold the thread until the pool has grown as far as it can (or give up).
            eventually([&] { return most.load() >= 4; }, 3000ms);
            running.fetch_sub(1);
        }));
    }
    // Polls rather than joins: a join could run a queued task on this thread, which has the wrong
    // name and would add a fifth runner to the count.
    for (auto& h : handles) ASSERT_TRUE(eventually([&] { return h.is_finished(); }, 10000ms));
    EXPECT_EQ(most.load(), 4);  // core 1 + 3 extra, never more
    EXPECT_EQ(wrong_name.load(), 0);
    EXPECT_TRUE(eventually([&] { return rt.thread_count() == 1; }));  // the core worker stays
}

TEST(RuntimeTest, JoinOnAnUnstartedTaskRunsItInlineSoAOneWorkerPoolCannotDeadlock) {
    Runtime& rt = single_worker_pool();
    std::atomic<bool> outer_started{false};
    auto outer = rt.spawn([&rt, &outer_started](const StopToken&) {
        outer_started = true;
        const auto outer_thread = std::this_thread::get_id();
        // The only worker is this one: the inner task can only run if the join runs it.
        auto inner = rt.spawn([](const StopToken&) {
            return std::make_pair(std::this_thread::get_id(), Runtime::current());
        });
        auto r = inner.join(StopToken());
        return r.ok() && r->first == outer_thread && r->second == &rt;
    });
    // The outer task must be on the worker before the join below. Otherwise the join could run it
    // on this thread, leaving the worker free to run the inner task, and nothing would be proved.
    ASSERT_TRUE(eventually([&] { return outer_started.load(); }));
    auto r = outer.join_until(Clock::now() + 10s, StopToken());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(*r);
}

TEST(RuntimeTest, OutsideThreadJoiningAnUnstartedTaskRunsItAsIfOnTheRuntime) {
    Runtime& rt = single_worker_pool();
    // With the only worker held, the task below cannot start by itself, so the join has to run it
    // on this thread.
    WorkerBlocker blocker(rt);
    auto h = rt.spawn([](const StopToken&) {
        return std::make_pair(std::this_thread::get_id(), Runtime::current());
    });
    auto r = h.join_until(Clock::now() + 10s, StopToken());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, std::this_thread::get_id());
    EXPECT_EQ(r->second, &rt);
    EXPECT_EQ(Runtime::current(), nullptr);  // restored after the inline run
}

TEST(RuntimeTest, CancelledBeforeStartNeverRunsItsBody) {
    Runtime& rt = single_worker_pool();
    std::atomic<bool> ran{false};
    // Declared outside the block so that the handle outlives the blocker and can be joined after
    // the worker has moved on.
    JoinHandle<int> h;
    {
        WorkerBlocker blocker(rt);
        h = rt.spawn([&ran](const StopToken&) {
            ran = true;
            return 1;
        });
        h.cancel();
        // The worker is still blocked here, so it is the cancel itself that finishes an unstarted
        // task, without waiting for its turn in the queue.
        EXPECT_TRUE(h.is_finished());
        EXPECT_TRUE(h.stop_token().stop_requested());
    }
    // Let the worker reach the cancelled task in its queue as well.
    auto later = rt.spawn([](const StopToken&) {});
    // Joining `later` instead could run it on this thread before the worker had come to the
    // cancelled task, and `ran` would then be checked too soon.
    ASSERT_TRUE(eventually([&] { return later.is_finished(); }));
    EXPECT_FALSE(ran);
    auto r = h.join(StopToken());
    ASSERT_FALSE(r.ok());
    // The kind is Runtime, not Cancelled: Cancelled stands for a stopped wait or for what a body
    // itself reports, as the next test shows.
    EXPECT_EQ(r.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(r.error().message, "task " + std::to_string(h.id()) + " was cancelled");
}

TEST(RuntimeTest, CancelOfARunningTaskStopsItsTokenAndKeepsItsOutcome) {
    Runtime& rt = single_worker_pool();
    std::atomic<bool> started{false};
    auto h = rt.spawn([&started](const StopToken& token) {
        started = true;
        return sleep_for(1h, token) == WaitOutcome::Interrupted ? Result<int>(Error::cancelled())
                                                                : Result<int>(0);
    });
    // A cancel before the body starts would end the task without running it, which is the case of
    // the test above.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    h.cancel();
    auto r = h.join_until(Clock::now() + 10s, StopToken());
    // The task ended normally and the cancellation is its own inner result. Joining within 10 s
    // also shows that the stop woke a sleep meant to last an hour.
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error().is_cancelled());
}

struct PanicCase {
    const char* name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*thrower)();
    const char* expected_suffix;  // after "task {id} "
};

const PanicCase kPanicCases[] = {
    {"Plain", [] { throw std::runtime_error("boom"); }, "panicked with message \"boom\""},
    {"Escaped", [] { throw std::runtime_error("say \"hi\"\\\n\t\r\x01\x7f\xc3\xa9"); },
     "panicked with message \"say \\\"hi\\\"\\\\\\n\\t\\r\\u{1}\\u{7f}\xc3\xa9\""},
    {"Combining", [] { throw std::logic_error("e\xcc\x81\xe2\x80\x8b|"); },
     "panicked with message \"e\\u{301}\\u{200b}|\""},
    {"InvalidUtf8", [] { throw std::runtime_error("x\xff"); },
     "panicked with message \"x\xef\xbf\xbd\""},
    {"NotAnException", [] { throw 42; }, "panicked"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const PanicCase& c, std::ostream* os) {
    *os << c.name;
}

class RuntimePanicTest : public ::testing::TestWithParam<PanicCase> {};

TEST_P(RuntimePanicTest, EscapingExceptionBecomesAPanicMessageAndTheWorkerSurvives) {
    Runtime& rt = single_worker_pool();
    auto thrower = GetParam().thrower;
    auto h = rt.spawn([thrower](const StopToken&) -> int {
        thrower();
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));  // on the worker, not inline
    auto r = h.join(StopToken());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(r.error().message,
              "task " + std::to_string(h.id()) + " " + GetParam().expected_suffix);

    // The pool has no spare thread, so this task can finish without a join only if the worker
    // still serves its queue after the exception.
    auto after = rt.spawn([](const StopToken&) { return 3; });
    ASSERT_TRUE(eventually([&] { return after.is_finished(); }));
    EXPECT_EQ(*after.join(StopToken()), 3);
}

// The last argument names each instance after its case. GoogleTest needs these names to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Messages, RuntimePanicTest, ::testing::ValuesIn(kPanicCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeTest, JoinIsAStopPointAndTheTaskGoesOn) {
    Runtime& rt = single_worker_pool();
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    auto h = rt.spawn([&](const StopToken&) {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return 5;
    });
    // Once the body has started, the joins below can only wait for it; an unstarted task might be
    // run inline and would spin on this thread.
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    StopToken root = StopToken::root();
    std::thread stopper([&] {
        std::this_thread::sleep_for(30ms);
        root.request_stop();
    });
    const auto t0 = Clock::now();
    auto interrupted = h.join(root.child());
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(interrupted.ok());
    EXPECT_TRUE(interrupted.error().is_cancelled());
    // The body cannot end before `release` is set further down, so a return here can only come
    // from the stop.
    EXPECT_LT(Clock::now() - t0, 5s);

    auto timed_out = h.join_until(Clock::now() + 20ms, StopToken());
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);

    EXPECT_FALSE(h.stop_token().stop_requested());  // the waiter's stop is not the task's
    release = true;
    auto r = h.join(StopToken());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
}

TEST(RuntimeTest, StoppedWaiterDoesNotRunAnUnstartedTaskInline) {
    Runtime& rt = single_worker_pool();
    WorkerBlocker blocker(rt);
    std::atomic<bool> ran_here{false};
    const auto me = std::this_thread::get_id();
    auto h = rt.spawn([&, me](const StopToken&) { ran_here = std::this_thread::get_id() == me; });
    StopToken stopped = StopToken::root();
    stopped.request_stop();
    auto r = h.join(stopped);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    // The task is still queued, because the stopped join left it alone. The worker has to be freed
    // for it to run at all.
    blocker.release();
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));  // the worker ran it
    EXPECT_TRUE(h.join(StopToken()).ok());
    EXPECT_FALSE(ran_here);
}

TEST(RuntimeTest, TasksGetAFreshRootTokenUnlessOneIsGiven) {
    Runtime& rt = single_worker_pool();
    StopToken given = StopToken::root();
    given.request_stop();
    // Stopped by its owner, not cancelled through the handle: the body runs and sees it.
    auto with_given = rt.spawn(given, [](const StopToken& t) { return t.stop_requested(); });
    auto r = with_given.join(StopToken());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);

    // Spawned from a stopped task, a task still starts unstopped.
    auto outer = rt.spawn([&rt](const StopToken& own) {
        // Stops the outer task's own token first. If spawn derived the inner token from the
        // spawner's, the inner body would see the stop and return true.
        own.request_stop();
        auto inner = rt.spawn([](const StopToken& t) { return t.stop_requested(); });
        auto ir = inner.join(StopToken());
        return ir.ok() && !*ir;
    });
    auto o = outer.join(StopToken());
    ASSERT_TRUE(o.ok());
    EXPECT_TRUE(*o);
}

TEST(RuntimeTest, DroppedHandleDetachesAndBodyCapturesAreReleasedWhenItEnds) {
    Runtime& rt = single_worker_pool();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    rt.spawn([flag](const StopToken&) { *flag = true; });  // handle dropped at once
    // Setting the flag is not the end of the task: the count falls back to 1 only when the body's
    // copy of the pointer has been destroyed, so both are awaited.
    ASSERT_TRUE(eventually([&] { return flag->load() && flag.use_count() == 1; }));

    auto shared = std::make_shared<int>(1);
    auto h = rt.spawn([shared](const StopToken&) {});
    ASSERT_TRUE(h.join(StopToken()).ok());
    // No polling here: the captures are gone by the time join returns, even though `h` itself is
    // still alive.
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(RuntimeTest, ADetachedTaskHandsItsOutcomeToItsReceiverOnce) {
    Runtime& rt = single_worker_pool();
    std::atomic<int> running_received{0};
    std::atomic<bool> release{false};
    auto running = rt.spawn([&](const StopToken&) -> Result<int> {
        while (!release) std::this_thread::sleep_for(1ms);
        return Error::runtime("ran out");
    });
    running.detach([&](Result<Result<int>> outcome) {
        // A failed ASSERT leaves just this lambda, before the counter is raised, so the wait for
        // `running_received` below would fail as well.
        ASSERT_TRUE(outcome.ok());
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->error().message, "ran out");
        running_received.fetch_add(1);
    });
    EXPECT_EQ(running_received.load(), 0);  // not before the task ends
    release = true;
    ASSERT_TRUE(eventually([&] { return running_received.load() == 1; }));

    // A task that has ended already gives its outcome to the receiver at once, on the detaching
    // thread.
    auto ended = rt.spawn([](const StopToken&) { return 7; });
    ASSERT_TRUE(eventually([&] { return ended.is_finished(); }));
    // Needs no atomic, since the receiver runs on this thread before detach returns.
    std::optional<int> got;
    ended.detach([&](Result<int> outcome) { got = *outcome; });
    EXPECT_EQ(got, 7);
    EXPECT_EQ(running_received.load(), 1);
}

TEST(RuntimeTest, EnterMarksTheThreadAndNests) {
    Runtime& a = single_worker_pool();
    Runtime& b = Runtime::create({"enter-b", "enter-b", 1, 0});
    EXPECT_EQ(Runtime::current(), nullptr);
    {
        Runtime::Enter ea(a);
        EXPECT_EQ(Runtime::current(), &a);
        {
            Runtime::Enter eb(b);
            EXPECT_EQ(Runtime::current(), &b);
        }
        // Leaving the inner scope brings back the runtime that was current before it, not null.
        EXPECT_EQ(Runtime::current(), &a);
    }
    EXPECT_EQ(Runtime::current(), nullptr);
}

// A task whose pieces run on threads of their own choosing (as a lock's continuations do).
TEST(RuntimeTest, PieceTaskRunsFromTheOutsetAndEndsWithWhatItsPiecesGive) {
    // Built directly instead of through spawn, so no body is queued on the pool. The handle made
    // from it shares ownership with this pointer, through which the pieces end the task.
    auto task = std::make_shared<detail::PieceTask<int>>(single_worker_pool(), StopToken::root());
    JoinHandle<int> h(task);
    // A join waits for the pieces: there is nothing it could run inline.
    auto early = h.join_until(Clock::now() + 20ms, StopToken());
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind, ErrorKind::TimedOut);
    // A cancel only stops the token; the outcome stays the pieces' own.
    h.cancel();
    EXPECT_TRUE(h.stop_token().stop_requested());
    // An unstarted spawned task would be finished by now. This one counts as running from the
    // outset, so it stays open until a piece calls end().
    EXPECT_FALSE(h.is_finished());
    std::thread piece(
        [&] { task->run_piece([&] { task->end(task->token().stop_requested() ? 7 : 0); }); });
    auto r = h.join_until(Clock::now() + 10s, StopToken());
    piece.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
}

TEST(RuntimeTest, PieceTaskWhosePieceThrowsEndsAsAPanicAndOnlyOnce) {
    auto task = std::make_shared<detail::PieceTask<int>>(single_worker_pool(), StopToken::root());
    JoinHandle<int> h(task);
    // The exception does not escape to the caller: run_piece turns it into the task's outcome.
    // Both pieces run on this thread in order, so the task has already ended when the second one
    // offers 1, and the join still reports the panic.
    task->run_piece([] { throw std::runtime_error("boom"); });
    task->run_piece([&] { task->end(1); });  // a late piece finds the task ended
    auto r = h.join_until(Clock::now() + 10s, StopToken());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, detail::panicked_message(h.id(), "boom"));
}

}  // namespace
}  // namespace kx::rt
