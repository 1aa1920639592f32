// What the running test's verdict rests on: the fakes and the test's timed steps say here, on the
// kit's clock, whether they kept their schedule and the line's premise, and give the moments that
// decide the case. Nobody has to ask: a fake judges itself when it goes (its destructor), and the
// test program's main (made_again_main.cpp) reads the record after each test. A failed test whose
// premise held fails at once, with the moments, naming the rule its assertion names; one whose
// premise missed, passed or failed, says nothing of the kit and is made again in a process of its
// own, a few times, failing on the premise only when no run kept it. Only the machine misses a
// premise: a span the kit controls counts as the kit's, save the time the kernel kept its thread
// waiting for a processor (machine_wait.hpp).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/runtime/clock.hpp"

namespace kx::test {

// How many tries a case that judges its own premise within one run makes at most
// (made_again.hpp).
inline constexpr int kTries = 5;

// How far past its moment a step of a fake or of a test may run where the case does not say how
// much room it has: on a machine that keeps to time, a step runs well within it.
inline constexpr std::chrono::milliseconds kScheduleSlack{10};

class PremiseRecord {
public:
    // The one record of this test program: a test runs at a time.
    static PremiseRecord& running() {
        static PremiseRecord record;
        return record;
    }

    // A new test begins: nothing missed, moments counted from now.
    void begin_test() {
        std::lock_guard lock(mu_);
        began_ = rt::Clock::now();
        missed_.clear();
        moments_.clear();
        tries_spent_ = false;
    }
    // The case made its own tries again, as many as a test is made, and none kept its premise:
    // a run of its own would only make them all again.
    void tries_spent() {
        std::lock_guard lock(mu_);
        tries_spent_ = true;
    }
    bool spent() const {
        std::lock_guard lock(mu_);
        return tries_spent_;
    }
    // A schedule or a premise that the case rests on did not hold: `what` says which, with the
    // moments that show it.
    void missed(std::string what) {
        std::lock_guard lock(mu_);
        missed_.push_back(std::move(what));
    }
    // Moments a fake kept, shown with a failure whichever way its premise went.
    void moments(std::string what) {
        std::lock_guard lock(mu_);
        moments_.push_back(std::move(what));
    }
    std::vector<std::string> misses() const {
        std::lock_guard lock(mu_);
        return missed_;
    }
    std::size_t miss_count() const {
        std::lock_guard lock(mu_);
        return missed_.size();
    }
    // The misses from the `count`th on belonged to a try the case set aside itself: they say
    // nothing of the try it judged.
    void forget_misses_from(std::size_t count) {
        std::lock_guard lock(mu_);
        if (count < missed_.size()) missed_.resize(count);
    }
    std::vector<std::string> all_moments() const {
        std::lock_guard lock(mu_);
        return moments_;
    }
    // `at` as milliseconds since the test began, for the texts above.
    std::string since_start(rt::Clock::time_point at) const {
        std::lock_guard lock(mu_);
        return "+" + milliseconds_text(at - began_);
    }
    // A span in milliseconds, to a tenth.
    static std::string milliseconds_text(rt::Clock::duration span) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
        return std::to_string(us / 1000) + "." + std::to_string((us % 1000) / 100) + " ms";
    }

private:
    PremiseRecord() : began_(rt::Clock::now()) {}

    mutable std::mutex mu_;
    rt::Clock::time_point began_;
    std::vector<std::string> missed_;
    std::vector<std::string> moments_;
    bool tries_spent_ = false;
};

inline void premise_missed(std::string what) {
    PremiseRecord::running().missed(std::move(what));
}

inline std::string since_start(rt::Clock::time_point at) {
    return PremiseRecord::running().since_start(at);
}

inline std::string milliseconds_text(rt::Clock::duration span) {
    return PremiseRecord::milliseconds_text(span);
}

// Sleeps until `at`, a step that the case's schedule places there; a wake after `by`, the latest
// moment at which the case still holds as written, misses the premise named by `what`.
inline void sleep_until_by(rt::Clock::time_point at, rt::Clock::time_point by,
                           const std::string& what) {
    std::this_thread::sleep_until(at);
    const rt::Clock::time_point woke = rt::Clock::now();
    if (woke > by) {
        premise_missed(what + ": due at " + since_start(at) + ", by " + since_start(by) +
                       ", woke at " + since_start(woke));
    }
}

}  // namespace kx::test
