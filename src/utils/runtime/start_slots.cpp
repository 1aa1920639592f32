#include "utils/runtime/start_slots.hpp"

#include <utility>

#include "utils/runtime/spare_threads.hpp"

namespace kx::rt {

StartSlots::StartSlots(std::size_t width, Clock::duration stall)
    : width_(width == 0 ? 1 : width), stall_(stall) {}

bool StartSlots::enter_or_park(std::function<void()> start) {
    bool watch_now = false;
    {
        std::lock_guard g(mu_);
        if (running_ < width_) {
            ++running_;
            return true;
        }
        if (parked_.empty()) moved_ = Clock::now();
        parked_.push_back(std::move(start));
        watch_now = !std::exchange(watching_, true);
    }
    if (watch_now) {
        // Without a spare thread the stall finds no way out; the slots still move as bodies end.
        if (!spare_threads().run([self = shared_from_this()] { self->watch(); })) {
            std::lock_guard g(mu_);
            watching_ = false;
        }
    }
    return false;
}

void StartSlots::leave() {
    std::function<void()> next;
    {
        std::lock_guard g(mu_);
        moved_ = Clock::now();
        if (parked_.empty()) {
            --running_;
            return;
        }
        next = std::move(parked_.front());
        parked_.pop_front();
        if (parked_.empty()) parked_gone_.notify_all();
    }
    next();  // the slot is handed over: `running_` stays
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
        std::function<void()> next = std::move(parked_.front());
        parked_.pop_front();
        ++running_;  // past the width: it leaves like any other
        moved_ = Clock::now();
        lk.unlock();
        next();
        next = nullptr;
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
