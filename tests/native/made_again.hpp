// Cases whose verdict holds only where the machine ran them as planned: a fake that kept its
// schedule, a stopper that came before the bound it races. A loaded machine may hold any thread
// up, so such a case says itself, from what its fake recorded or from moments taken before the
// kit started and after it ended, whether its premise held; one whose premise failed says nothing
// of the kit and is made again instead of judged. Most cases need none of this: their fakes judge
// themselves (premise.hpp); this is for a case that judges a premise of its own, attempt by
// attempt, within one run.
#pragma once

#include <chrono>
#include <string>

#include "premise.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::test {

// Runs `attempt` until it returns true (its premise held, its verdict given), at most kTries
// times; whether one did. A test asserts it with the premise's words, so that a machine too
// loaded for the case names itself rather than a fault of the kit; and the run's premise missed,
// with its tries spent, so that the test is not made again on top of them.
template <class Attempt>
bool made_again_until_premise_held(Attempt attempt) {
    PremiseRecord& record = PremiseRecord::running();
    for (int i = 0; i < kTries; ++i) {
        const std::size_t misses_before = record.miss_count();
        if (attempt()) return true;
        // Its fakes' own misses went with the try the case set aside.
        record.forget_misses_from(misses_before);
    }
    premise_missed("the case's own premise missed in each of its " + std::to_string(kTries) +
                   " attempts");
    record.tries_spent();
    return false;
}

// The moments around a piece of the kit's work, taken before it began and after it ended: the
// kit's own span lies inside, so a span shorter than a bound proves the kit's was too.
class Bracket {
public:
    Bracket() : from_(rt::Clock::now()) {}
    void close() { to_ = rt::Clock::now(); }
    rt::Clock::duration span() const { return to_ - from_; }
    rt::Clock::time_point from() const { return from_; }

private:
    rt::Clock::time_point from_;
    rt::Clock::time_point to_{};
};

}  // namespace kx::test
