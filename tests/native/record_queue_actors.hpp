// What the record queue's tests play its users with: threads that run one step at a time as a
// schedule lays them down, a clock that moves only when the test moves it, and a lane whose
// thread is the test's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/logging/record_lane.hpp"
#include "utils/logging/record_queue.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::test {

inline constexpr const char* kTarget = "kx_tavi3_sdk::tests::record_queue";

// A thread that runs what it is given, one job at a time, as the thread that delivers a call's
// outcome (or makes records, or hands a lane's records over) in a schedule the test lays down step
// by step. It stands where an outcome is delivered.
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
        log::HandOverPoint outcome_thread;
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

// The clock a queue's timers run on in the tests: it moves only when the test moves it. One per
// test at a time (Scope), starting anywhere.
class ManualClock {
public:
    static rt::Clock::time_point now() { return rt::Clock::time_point(at().load()); }
    static void advance(rt::Clock::duration by) { at().store(at().load() + by); }

    struct Scope {
        Scope() { at().store(rt::Clock::now().time_since_epoch()); }
    };

private:
    static std::atomic<rt::Clock::duration>& at() {
        static std::atomic<rt::Clock::duration> value{};
        return value;
    }
};

// A lane whose hand-over thread is whoever calls run(): it notes each order it was told of.
class TestLane {
public:
    TestLane() : lane_(std::make_shared<Lane>()) {}

    const std::shared_ptr<log::RecordLane>& ref() const { return ref_; }

    // The keys of the orders it was told of, in the order told.
    std::vector<std::uint64_t> keys() const {
        std::lock_guard g(lane_->mu);
        return lane_->keys;
    }
    // Hands over the records of every order it was told of (and not run yet), as a thread of the
    // lane does; gives their messages.
    std::vector<std::string> run(log::RecordQueue& queue) {
        std::vector<std::uint64_t> keys;
        {
            std::lock_guard g(lane_->mu);
            keys.assign(lane_->keys.begin() + static_cast<std::ptrdiff_t>(lane_->ran),
                        lane_->keys.end());
            lane_->ran = lane_->keys.size();
        }
        std::vector<std::string> seen;
        for (const std::uint64_t key : keys) {
            log::RecordQueue::OrderHold hold{key};
            while (log::RecordPtr record = queue.next_in_order(hold)) {
                seen.emplace_back(record->message());
            }
        }
        std::lock_guard g(lane_->mu);
        lane_->handed.insert(lane_->handed.end(), seen.begin(), seen.end());
        return seen;
    }
    std::vector<std::string> handed() const {
        std::lock_guard g(lane_->mu);
        return lane_->handed;
    }
    void clear() {
        std::lock_guard g(lane_->mu);
        lane_->keys.clear();
        lane_->handed.clear();
        lane_->ran = 0;
    }

private:
    struct Lane : log::RecordLane {
        void order_ready(std::uint64_t key) override {
            std::lock_guard g(mu);
            keys.push_back(key);
        }
        mutable std::mutex mu;
        std::vector<std::uint64_t> keys;
        std::vector<std::string> handed;
        std::size_t ran = 0;
    };
    std::shared_ptr<Lane> lane_;
    std::shared_ptr<log::RecordLane> ref_{lane_};
};

}  // namespace kx::test
