#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/runtime/capped_runners.hpp"

namespace kx::rt {
namespace {

using std::chrono::hours;

// Threads that each bring one job while the runners are held inside their first one: what the
// runners were, how many ran at once, and every job that ran, in the order run.
struct HeldRun {
    std::mutex mu;
    std::condition_variable changed;
    int inside = 0;
    int most_inside = 0;
    bool released = false;
    int returned = 0;
    int watchers_asked = 0;
    std::vector<int> ran;
    std::set<std::thread::id> runner_threads;

    // Runs a job as a runner does: held until released, then the rest of the queue.
    template <class Next>
    void run(int& first, Next& next) {
        {
            std::unique_lock lk(mu);
            ++inside;
            most_inside = std::max(most_inside, inside);
            runner_threads.insert(std::this_thread::get_id());
            changed.notify_all();
            changed.wait(lk, [&] { return released; });
            ran.push_back(first);
        }
        while (std::optional<int> job = next()) {
            std::lock_guard g(mu);
            ran.push_back(*job);
        }
        std::lock_guard g(mu);
        --inside;
    }

    // `jobs` threads bring one job each; once `runners` are in and the others have gone on, the
    // runners are released.
    void bring(CappedRunners<int>& runners, int jobs, int held_runners) {
        std::vector<std::thread> bringers;
        for (int job = 0; job < jobs; ++job) {
            bringers.emplace_back([&, job] {
                const bool watch =
                    runners.run_or_queue(job, [&](int& first, auto next) { run(first, next); });
                std::lock_guard g(mu);
                ++returned;
                watchers_asked += watch;
                changed.notify_all();
            });
            // One after the other: each finds the runners of the ones before it at work.
            std::unique_lock lk(mu);
            ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(30),
                                         [&] { return inside + returned == job + 1; }));
        }
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(30), [&] {
                return inside == held_runners && returned == jobs - held_runners;
            }));
            released = true;
            changed.notify_all();
        }
        for (std::thread& t : bringers) t.join();
    }
};

std::vector<int> up_to(int n) {
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
    return all;
}

// While the runner keeps starting jobs, nobody joins it: every other thread queues its job and goes
// on at once, one watcher is asked for, and the runner runs the queue in order.
TEST(CappedRunners, OneRunnerRunsTheQueueInOrderWhileItKeepsStartingJobs) {
    CappedRunners<int> runners(4, hours(1));
    HeldRun held;
    held.bring(runners, 20, 1);
    EXPECT_EQ(held.ran, up_to(20)) << "every job once, in the order brought";
    EXPECT_EQ(held.most_inside, 1);
    EXPECT_EQ(held.watchers_asked, 1) << "one watcher for the queue";
}

// Runners in one job for the stall time get company from the threads that bring jobs, up to the
// cap; the rest queue, and every job runs once on one of the runners.
TEST(CappedRunners, StalledRunnersGetCompanyUpToTheCap) {
    constexpr int kCap = 3;
    CappedRunners<int> runners(kCap, Clock::duration::zero());
    HeldRun held;
    held.bring(runners, 12, kCap);
    std::vector<int> ran = held.ran;
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, up_to(12)) << "every job once";
    EXPECT_EQ(held.most_inside, kCap) << "never more runners than the cap";
    EXPECT_EQ(held.runner_threads.size(), static_cast<std::size_t>(kCap));
}

// The watcher adds no runner while no runner has been in one job for the stall time, and looks
// again when the runner will have been; it stays while jobs are queued and leaves once none is; the
// next queued job asks for a watcher again.
TEST(CappedRunners, TheWatcherStaysWhileJobsAreQueuedAndLeavesWithAnEmptyQueue) {
    CappedRunners<int> runners(2, hours(1));
    std::vector<int> started;
    auto start = [&](int job) { started.push_back(job); };
    EXPECT_FALSE(runners.run_or_queue(1, [&](int&, auto next) {
        const Clock::time_point runner_started = Clock::now();
        EXPECT_TRUE(runners.run_or_queue(2, [](int&, auto) {})) << "the first queued job";
        EXPECT_FALSE(runners.run_or_queue(3, [](int&, auto) {})) << "watched already";
        const std::optional<Clock::time_point> next_look = runners.look(start);
        EXPECT_TRUE(started.empty()) << "no runner added for runners that keep starting jobs";
        ASSERT_TRUE(next_look.has_value()) << "jobs are queued: the watcher stays";
        EXPECT_LE(*next_look, runner_started + hours(1)) << "no later than the runner's stall";
        EXPECT_GT(*next_look, runner_started + hours(1) - std::chrono::minutes(1))
            << "not before the runner may have stalled";
        EXPECT_EQ(next(), 2);
        EXPECT_EQ(next(), 3);
        EXPECT_EQ(next(), std::nullopt);
    }));
    EXPECT_EQ(runners.look(start), std::nullopt) << "nothing queued: the watcher leaves";
    EXPECT_FALSE(runners.run_or_queue(4, [&](int&, auto next) {
        EXPECT_TRUE(runners.run_or_queue(5, [](int&, auto) {})) << "a new watcher";
        EXPECT_EQ(next(), 5);
    }));
}

// A runner in one job for the stall time (here: zero) gets a new runner from the watcher for the
// first queued job, but only while fewer than the cap run; a lower cap holds from then on.
TEST(CappedRunners, TheWatcherAddsARunnerForStalledRunnersBelowTheCap) {
    CappedRunners<int> runners(2, Clock::duration::zero());
    std::vector<int> started;
    auto start = [&](int job) { started.push_back(job); };
    EXPECT_FALSE(runners.run_or_queue(1, [&](int&, auto next) {
        // A second runner joins the stalled first one, and the cap is reached.
        EXPECT_FALSE(runners.run_or_queue(2, [&](int&, auto) {
            EXPECT_TRUE(runners.run_or_queue(3, [](int&, auto) {})) << "queued at the cap";
            EXPECT_EQ(runners.look(start), Clock::time_point::max())
                << "at the cap only a change lets the watcher add a runner";
            EXPECT_TRUE(started.empty()) << "no runner past the cap";
            // This runner stops without asking for more: it leaves its place.
        }));
        EXPECT_TRUE(runners.look(start).has_value());
        EXPECT_EQ(started, std::vector<int>{3}) << "below the cap, the queued job gets a runner";
        EXPECT_EQ(next(), std::nullopt) << "the job went to the new runner";
    }));
    runners.run_taken(3, [](int&, auto next) { EXPECT_EQ(next(), std::nullopt); });
    EXPECT_EQ(runners.look(start), std::nullopt);
    runners.set_cap(1);
    EXPECT_FALSE(runners.run_or_queue(4, [&](int&, auto next) {
        EXPECT_TRUE(runners.run_or_queue(5, [](int&, auto) {})) << "queued at the lower cap";
        EXPECT_EQ(next(), 5);
    }));
}

// A thread that may not run a job itself (a maker that may hold what the job waits for) has a
// runner started for it when nobody runs jobs, or when a runner has stalled below the cap; else
// its job is queued for the runners, and one watcher is asked for.
TEST(CappedRunners, AJobThatItsBringerMayNotRunGetsARunnerStartedOrQueues) {
    struct Case {
        const char* name;
        std::size_t cap;
        Clock::duration stall;
        bool a_runner_runs;
        bool started;
    };
    for (const Case& c :
         {Case{"nobody runs jobs", 1, hours(1), false, true},
          Case{"a runner keeps starting jobs", 2, hours(1), true, false},
          Case{"a runner stalled below the cap", 2, Clock::duration::zero(), true, true},
          Case{"a runner stalled at the cap", 1, Clock::duration::zero(), true, false}}) {
        CappedRunners<int> runners(c.cap, c.stall);
        std::vector<int> started;
        bool watch = false;
        const auto bring = [&] {
            watch = runners.queue_or_start(7, [&](int job) { started.push_back(job); });
            EXPECT_EQ(started, c.started ? std::vector<int>{7} : std::vector<int>{}) << c.name;
            EXPECT_EQ(watch, !c.started) << c.name << ": a watcher only for a queued job";
        };
        if (c.a_runner_runs) {
            EXPECT_FALSE(runners.run_or_queue(1, [&](int&, auto next) {
                bring();
                if (!c.started) {
                    EXPECT_EQ(next(), 7) << c.name << ": the runner takes it";
                }
                EXPECT_EQ(next(), std::nullopt) << c.name;
            }));
        } else {
            bring();
        }
        if (c.started) {
            runners.run_taken(7, [&](int&, auto next) { EXPECT_EQ(next(), std::nullopt); });
        }
    }
}

// The watcher sleeps at the cap rather than looking every stall time, so it must wake for what lets
// it add a runner: a runner that leaves its place with jobs queued (it stopped short of the queue's
// end), or a higher cap. Here the watcher's first look adds a runner for a queue nobody runs, which
// is then held at the cap of one; after the change the last queued job must get a runner too.
TEST(CappedRunners, TheWatcherAtTheCapWakesForARunnerThatLeavesOrAHigherCap) {
    enum class Change { RunnerLeaves, HigherCap };
    for (const Change change : {Change::RunnerLeaves, Change::HigherCap}) {
        SCOPED_TRACE(change == Change::RunnerLeaves ? "runner leaves" : "higher cap");
        CappedRunners<int> runners(1, Clock::duration::zero());
        // The first runner queues two jobs and stops short of the queue's end.
        bool watch_asked = false;
        EXPECT_FALSE(runners.run_or_queue(1, [&](int&, auto) {
            watch_asked = runners.run_or_queue(2, [](int&, auto) {});
            EXPECT_FALSE(runners.run_or_queue(3, [](int&, auto) {}));
        }));
        EXPECT_TRUE(watch_asked);
        std::mutex mu;
        std::condition_variable changed;
        bool second_in = false;
        bool released = false;
        bool third_ran = false;
        auto run = [&](int& job, auto next) {
            std::unique_lock lk(mu);
            if (job == 3) {
                third_ran = true;
                changed.notify_all();
            } else {
                second_in = true;
                changed.notify_all();
                changed.wait(lk, [&] { return released; });
                // Stopping here, short of the queue's end, is the change of the first case.
                if (change == Change::RunnerLeaves) return;
            }
            lk.unlock();
            EXPECT_EQ(next(), std::nullopt);
        };
        std::vector<std::thread> started;
        std::thread watcher([&] {
            runners.watch(
                [&](int job) { started.emplace_back([&, job] { runners.run_taken(job, run); }); });
        });
        {
            std::unique_lock lk(mu);
            changed.wait(lk, [&] { return second_in; });
        }
        auto release = [&] {
            std::lock_guard g(mu);
            released = true;
            changed.notify_all();
        };
        if (change == Change::RunnerLeaves) {
            release();
        } else {
            runners.set_cap(2);
        }
        {
            std::unique_lock lk(mu);
            EXPECT_TRUE(changed.wait_for(lk, std::chrono::seconds(30), [&] { return third_ran; }))
                << "the watcher slept through the change";
        }
        release();
        watcher.join();
        for (std::thread& t : started) t.join();
    }
}

// A runner held in one job gets company once it has been there for the stall time, even while
// another runner has just started one: a job that blocks holds only its own runner, as a job of an
// executor holds only its thread.
TEST(CappedRunners, ARunnerHeldInOneJobGetsCompanyWhileOthersKeepStartingJobs) {
    constexpr auto kStall = std::chrono::milliseconds(50);
    CappedRunners<int> runners(3, kStall);
    std::mutex mu;
    std::condition_variable changed;
    bool held_in = false;
    bool released = false;
    std::thread held([&] {
        EXPECT_FALSE(runners.run_or_queue(1, [&](int&, auto next) {
            std::unique_lock lk(mu);
            held_in = true;
            changed.notify_all();
            changed.wait(lk, [&] { return released; });
            lk.unlock();
            while (next()) {
            }
        }));
    });
    {
        std::unique_lock lk(mu);
        changed.wait(lk, [&] { return held_in; });
    }
    std::this_thread::sleep_for(kStall + std::chrono::milliseconds(10));
    // A second runner joins the held one and, while it has just started its job, a third.
    bool third_ran = false;
    EXPECT_FALSE(runners.run_or_queue(2, [&](int&, auto next) {
        EXPECT_FALSE(runners.run_or_queue(3, [&](int&, auto) { third_ran = true; }))
            << "queued behind the held runner, though it had been held for the stall time";
        while (next()) {
        }
    }));
    EXPECT_TRUE(third_ran);
    {
        std::lock_guard g(mu);
        released = true;
    }
    changed.notify_all();
    held.join();
}

// The rules the model names when one breaks.
constexpr const char* kAsWideAsTheCap =
    "jobs that block run on as many runners at once as the cap allows, and no more";
constexpr const char* kEveryJobOnce =
    "every job runs once, and the watcher leaves once nothing is queued";

// One seeded schedule: threads that each bring one job, in a random order and pace, to runners
// with a random cap and stall time. Some jobs hold their runner until the end (a handler that
// blocks), and some runners stop short of the queue's end after their first job (a thread the
// interpreter ends). Then, maybe, a higher cap. The rules: never more runners in jobs at once
// than the cap; jobs that block get as many runners at once as the cap allows, as an executor
// gives them threads; every job runs once, none is left queued, and every watcher leaves.
class RunnersModel {
public:
    explicit RunnersModel(std::uint32_t seed) : seed_(seed), rng_(seed) {}

    // What a runner does: its first job, then the queue's, unless it stops short.
    struct Run {
        RunnersModel* model;
        template <class Next>
        void operator()(int& first, Next next) const {
            model->do_job(first);
            if (model->stops_short_[static_cast<std::size_t>(first)]) return;
            while (std::optional<int> job = next()) model->do_job(*job);
        }
    };

    // The broken rule, or nothing.
    std::string run() {
        cap_ = pick(1, 5);
        const auto stall = std::chrono::microseconds(std::array{0, 100, 1000}[pick(0, 2)]);
        const int jobs = pick(1, 24);
        for (int job = 0; job < jobs; ++job) {
            blocks_.push_back(pick(0, 9) < 4);
            stops_short_.push_back(pick(0, 9) < 2);
            held_jobs_ += blocks_.back();
        }
        ran_.assign(static_cast<std::size_t>(jobs), 0);
        std::vector<int> order(static_cast<std::size_t>(jobs));
        for (int job = 0; job < jobs; ++job) order[static_cast<std::size_t>(job)] = job;
        std::shuffle(order.begin(), order.end(), rng_);
        std::vector<int> gaps;
        for (int job = 0; job < jobs; ++job) gaps.push_back(pick(0, 300));
        const bool raise = pick(0, 9) < 3;
        const std::size_t higher = cap_ + static_cast<std::size_t>(pick(1, 4));

        runners_ = std::make_unique<CappedRunners<int>>(cap_, stall);
        for (std::size_t i = 0; i < order.size(); ++i) {
            started([this, job = order[i]] {
                if (runners_->run_or_queue(job, Run{this})) {
                    {
                        std::lock_guard g(mu_);
                        ++watchers_;
                    }
                    started([this] {
                        runners_->watch([this](int taken) {
                            started([this, taken] { runners_->run_taken(taken, Run{this}); });
                        });
                        std::lock_guard g(mu_);
                        --watchers_;
                        changed_.notify_all();
                    });
                }
            });
            std::this_thread::sleep_for(std::chrono::microseconds(gaps[i]));
        }
        std::string fault = wait_for_width("with the cap set first");
        if (fault.empty() && raise) {
            {
                std::lock_guard g(mu_);
                fault = above_the_cap();
                cap_ = higher;
            }
            runners_->set_cap(higher);
            if (fault.empty()) fault = wait_for_width("after a higher cap");
        }
        {
            std::lock_guard g(mu_);
            released_ = true;
            changed_.notify_all();
        }
        if (fault.empty()) {
            std::unique_lock lk(mu_);
            if (!changed_.wait_for(lk, std::chrono::seconds(30), [&] { return ran_all(); })) {
                fault = std::string(kEveryJobOnce) + ": a job never ran (" + ran_text() + ")";
            } else if (!changed_.wait_for(lk, std::chrono::seconds(30),
                                          [&] { return watchers_ == 0; })) {
                fault = std::string(kEveryJobOnce) + ": a watcher stayed";
            }
        }
        if (!fault.empty()) {
            // Said now: a runner or watcher that the fault left stuck would hold the joins.
            std::fprintf(stderr, "seed %u: %s\n", seed_, fault.c_str());
            runners_->set_cap(order.size() + higher);
        }
        join_all();
        if (fault.empty()) fault = above_the_cap();
        if (fault.empty()) {
            for (const int times : ran_) {
                if (times != 1) {
                    fault = std::string(kEveryJobOnce) + ": a job ran " + std::to_string(times) +
                            " times";
                }
            }
        }
        return fault;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    void do_job(int job) {
        std::unique_lock lk(mu_);
        ++inside_;
        most_inside_ = std::max(most_inside_, inside_);
        ++ran_[static_cast<std::size_t>(job)];
        if (blocks_[static_cast<std::size_t>(job)]) {
            ++inside_held_;
            changed_.notify_all();
            changed_.wait(lk, [&] { return released_; });
            --inside_held_;
        }
        --inside_;
        changed_.notify_all();
    }

    // Jobs that block get min(cap, their number) runners at once.
    std::string wait_for_width(const char* when) {
        std::unique_lock lk(mu_);
        const std::size_t want = std::min(cap_, held_jobs_);
        if (changed_.wait_for(lk, std::chrono::seconds(30), [&] { return inside_held_ == want; })) {
            return {};
        }
        return std::string(kAsWideAsTheCap) + ", " + when + ": " + std::to_string(inside_held_) +
               " runners in jobs that block, " + std::to_string(want) + " expected";
    }

    // Under mu_, before the cap changes, and at the end.
    std::string above_the_cap() const {
        if (most_inside_ <= cap_) return {};
        return std::string(kAsWideAsTheCap) + ": " + std::to_string(most_inside_) +
               " runners at once, above the cap of " + std::to_string(cap_);
    }

    bool ran_all() const {
        return std::all_of(ran_.begin(), ran_.end(), [](int times) { return times > 0; });
    }

    std::string ran_text() const {
        std::string text;
        for (const int times : ran_) text += std::to_string(times);
        return text;
    }

    template <class F>
    void started(F&& f) {
        std::lock_guard g(threads_mu_);
        threads_.emplace_back(std::forward<F>(f));
    }

    // Threads start threads: joined until none is left, the watchers' included.
    void join_all() {
        for (;;) {
            std::vector<std::thread> some;
            {
                std::lock_guard g(threads_mu_);
                some.swap(threads_);
            }
            if (some.empty()) return;
            for (std::thread& t : some) t.join();
        }
    }

    const std::uint32_t seed_;
    std::mt19937 rng_;
    std::size_t cap_ = 1;
    std::unique_ptr<CappedRunners<int>> runners_;
    std::vector<bool> blocks_;
    std::vector<bool> stops_short_;
    std::size_t held_jobs_ = 0;
    std::mutex mu_;
    std::condition_variable changed_;
    std::size_t inside_ = 0;
    std::size_t most_inside_ = 0;
    std::size_t inside_held_ = 0;
    int watchers_ = 0;  // asked for and not yet gone
    bool released_ = false;
    std::vector<int> ran_;
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
};

TEST(CappedRunnersModelTest, RandomSchedulesKeepTheCapGiveBlockedJobsTheirWidthAndRunEveryJobOnce) {
    // A fixed set here; `KX_CAPPED_RUNNERS_SEEDS=FIRST-LAST` runs others
    // (scripts/capped_runners_schedules.sh runs many more).
    std::uint32_t first = 1;
    std::uint32_t last = 60;
    if (const char* seeds = std::getenv("KX_CAPPED_RUNNERS_SEEDS")) {
        if (std::sscanf(seeds, "%u-%u", &first, &last) != 2) FAIL() << "seeds: " << seeds;
    }
    for (std::uint32_t seed = first; seed <= last; ++seed) {
        const std::string fault = RunnersModel(seed).run();
        if (!fault.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << fault;
            break;
        }
    }
}

}  // namespace
}  // namespace kx::rt
