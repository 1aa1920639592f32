#include "utils/runtime/start_slots.hpp"

#include <deque>
#include <utility>

#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/spare_threads.hpp"

namespace kx::rt {

namespace {

// The starts handed to this thread's slots during its outermost stretch of bodies.
thread_local bool t_handing_here = false;
thread_local std::deque<std::function<void()>> t_handed_here;

}  // namespace

bool StartSlots::begin_handing_here() {
    return !std::exchange(t_handing_here, true);
}

void StartSlots::run_handed_here() {
    // A body run here may wait: what waited for this thread's task does not wait for it too.
    if (!t_handed_here.empty()) Runtime::let_next_go();
    while (!t_handed_here.empty()) {
        std::function<void()> next = std::move(t_handed_here.front());
        t_handed_here.pop_front();
        TallyScope for_no_call;  // as a task of its own: it works for the call it resumes
        next();
    }
    t_handing_here = false;
}

StartSlots::StartSlots(std::size_t width, Clock::duration stall, Runtime& resume_on)
    : width_(width == 0 ? 1 : width), stall_(stall), resume_on_(resume_on) {}

bool StartSlots::enter_or_park(const StopToken& token, std::function<void(bool granted)> resume) {
    auto kept = std::make_shared<Kept>();
    kept->resume = std::move(resume);
    bool watch_now = false;
    {
        std::lock_guard g(mu_);
        if (running_ < width_) {
            ++running_;
            return true;
        }
        if (parked_.empty()) moved_ = Clock::now();
        kept->where = parked_.insert(parked_.end(), kept);
        kept->queued = true;
        watch_now = !std::exchange(watching_, true);
    }
    // Outside mu_: a token stopped already withdraws the start at once, on this thread. The
    // start stays alive meanwhile (`kept` here), whoever takes it from the queue.
    kept->on_stop.emplace(token, Withdraw{this, kept.get()});
    if (watch_now) {
        // Without a spare thread the stall finds no way out; the slots still move as bodies end.
        if (!spare_threads().run([self = shared_from_this()] { self->watch(); })) {
            std::lock_guard g(mu_);
            watching_ = false;
        }
    }
    return false;
}

void StartSlots::withdraw(Kept* kept) {
    std::shared_ptr<Kept> mine;
    {
        std::lock_guard g(mu_);
        if (!kept->queued) return;  // a slot was handed to it first
        kept->queued = false;
        mine = std::move(*kept->where);
        parked_.erase(kept->where);
        if (parked_.empty()) parked_gone_.notify_all();
    }
    dispatch(std::move(mine), false);
}

void StartSlots::dispatch(std::shared_ptr<Kept> kept, bool granted) {
    auto resume = [kept = std::move(kept), granted]() mutable {
        std::function<void(bool)> start = std::move(kept->resume);
        kept.reset();  // its stop callback goes before the start runs
        start(granted);
    };
    if (granted && t_handing_here) {
        t_handed_here.push_back(std::move(resume));
        return;
    }
    TallyScope for_no_call;  // the start works for the call it resumes, not for this thread's
    resume_on_.spawn([resume = std::move(resume)](const StopToken&) mutable { resume(); });
}

void StartSlots::leave() {
    std::shared_ptr<Kept> next;
    {
        std::lock_guard g(mu_);
        moved_ = Clock::now();
        if (parked_.empty()) {
            --running_;
            return;
        }
        next = std::move(parked_.front());
        parked_.pop_front();
        next->queued = false;
        if (parked_.empty()) parked_gone_.notify_all();
    }
    dispatch(std::move(next), true);  // the slot is handed over: `running_` stays
}

void StartSlots::watch() {
    std::unique_lock lk(mu_);
    while (!parked_.empty()) {
        const Clock::time_point due = moved_ + stall_;
        if (Clock::now() < due) {
            // Woken when the last start leaves, so that the watcher does not outlive the burst.
            parked_gone_.wait_until(lk, due);
            continue;
        }
        std::shared_ptr<Kept> next = std::move(parked_.front());
        parked_.pop_front();
        next->queued = false;
        ++running_;  // past the width: it leaves like any other
        moved_ = Clock::now();
        lk.unlock();
        dispatch(std::move(next), true);
        lk.lock();
    }
    watching_ = false;
}

std::size_t StartSlots::running() const {
    std::lock_guard g(mu_);
    return running_;
}

std::size_t StartSlots::parked() const {
    std::lock_guard g(mu_);
    return parked_.size();
}

}  // namespace kx::rt
