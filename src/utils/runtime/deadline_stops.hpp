// A wait that honours only stops (a place in a lock's queue that resumes a continuation) holds no
// thread, so nothing would notice when its token's deadline passes. DeadlineStops stops such a
// token once its deadline has passed: one task sleeps until the earliest deadline pending and
// stops every token due, for any number of waits, and ends when none is left.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "utils/runtime/clock.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

class DeadlineStops {
public:
    explicit DeadlineStops(Runtime& runtime) : runtime_(runtime) {}
    // Ends the task and waits for it (the kit's own lives for the process).
    ~DeadlineStops();
    DeadlineStops(const DeadlineStops&) = delete;
    DeadlineStops& operator=(const DeadlineStops&) = delete;

    // The kit's, on the main runtime.
    static DeadlineStops& process_wide();

    // Stops `token` once `deadline` has passed (at once when it has passed already).
    void stop_at(const StopToken& token, Clock::time_point deadline);

    // For tests: the tokens not yet stopped, and whether the task runs.
    std::size_t pending();
    bool running();

private:
    void run(const StopToken& stop);
    void task_ended();  // under mu_

    Runtime& runtime_;
    const StopToken stop_ = StopToken::root();
    std::mutex mu_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, StopToken> pending_;
    bool running_ = false;
    bool earlier_ = false;  // a deadline before the one the task sleeps until came meanwhile
};

// The child of `token` whose deadline `bound` from now the kit's DeadlineStops stops when it
// passes: a queued wait on it ends then without a thread watching it.
StopToken child_stopped_after(const StopToken& token, Clock::duration bound);

}  // namespace kx::rt
