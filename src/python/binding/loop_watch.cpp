#include "python/binding/loop_watch.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

namespace kx::py {

namespace {

// A watch of `loop` whose reader the loop took; null when the loop refused it, or a descriptor
// could not be made.
std::shared_ptr<LoopWatch> make_watch(PyObject* loop) {
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return nullptr;
    const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd < 0) {
        ::close(epoll_fd);
        return nullptr;
    }
    epoll_event timer_event{};
    timer_event.events = EPOLLIN;
    timer_event.data.fd = timer_fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &timer_event) < 0) {
        ::close(timer_fd);
        ::close(epoll_fd);
        return nullptr;
    }
    // From here the watch owns both descriptors.
    auto made = std::make_shared<LoopWatch>(epoll_fd, timer_fd);
    if (!add_loop_reader(loop, epoll_fd, made)) return nullptr;
    return made;
}

timespec timespec_of(rt::Clock::time_point when) {
    // Zero would disarm the timer: the earliest time it takes is one nanosecond.
    const auto ns = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

std::shared_ptr<LoopWatch> LoopWatch::of_running_loop(PyObject* loop) {
    LoopEntry* entry = loop_entry(loop);
    if (!entry || entry->watch_refused) return nullptr;
    if (auto found = entry->watch.lock(); found && found->is_open()) return found;
    // A watch whose reader is gone (the loop let go of it) is replaced.
    std::shared_ptr<LoopWatch> made = make_watch(loop);
    // The loop's add_reader ran Python code: the entry is looked up again.
    if (LoopEntry* again = loop_entry(loop)) {
        if (made) {
            again->watch = made;
        } else {
            again->watch_refused = true;
        }
    }
    return made;
}

std::shared_ptr<LoopWatch> LoopWatch::made_for(PyObject* loop) {
    LoopEntry* entry = loop_entry(loop);
    if (!entry) return nullptr;
    std::shared_ptr<LoopWatch> found = entry->watch.lock();
    return found && found->is_open() ? found : nullptr;
}

LoopWatch::LoopWatch(int epoll_fd, int timer_fd) : epoll_fd_(epoll_fd), timer_fd_(timer_fd) {}

LoopWatch::~LoopWatch() {
    // Only now: a watcher that outlived the loop may still ask to be removed.
    ::close(timer_fd_);
    ::close(epoll_fd_);
}

bool LoopWatch::add(WatchedFile file, std::shared_ptr<Watcher> watcher) {
    if (closed_ || !listen(file)) return false;
    entries_.push_back({file.fd, std::move(watcher)});
    return true;
}

bool LoopWatch::listen(WatchedFile file) {
    auto known = std::find_if(in_set_.begin(), in_set_.end(),
                              [&](const InSet& in) { return in.file.fd == file.fd; });
    if (known != in_set_.end()) {
        if (known->file.stream_id == file.stream_id) return true;
        // Another stream got the descriptor's number: the file it was is closed, which took it
        // out of the set.
        in_set_.erase(known);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = file.fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, file.fd, &event) < 0 &&
        (errno != EEXIST || ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, file.fd, &event) < 0)) {
        return false;
    }
    in_set_.push_back({file});
    return true;
}

void LoopWatch::remove(int fd, const Watcher* watcher) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.fd == fd && e.watcher.get() == watcher;
    });
    if (it == entries_.end()) return;
    // Dropped after the entry is gone: the watcher's destructor may look at the watch.
    std::shared_ptr<Watcher> dropped = std::move(it->watcher);
    entries_.erase(it);
}

void LoopWatch::wake_at(rt::Clock::time_point when) {
    arm(when);
}

void LoopWatch::arm(std::optional<rt::Clock::time_point> when) {
    if (!when || closed_) return;
    // An earlier firing still to come re-arms for the rest when it comes.
    if (armed_ && *armed_ <= *when) return;
    itimerspec deadline{};
    deadline.it_value = timespec_of(*when);
    if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &deadline, nullptr) == 0) armed_ = when;
}

void LoopWatch::dispatch() {
    // Most often the loop wakes for the reply of the one call that waits: that call reads at
    // once, without asking the set which descriptor is ready, and reading the reply leaves the
    // set no longer ready. Anything else (the call waits on, a time bound, input that nobody
    // waits for) asks the set for its events, which hands each arrival of input over once: the
    // loop never spins on the set. A wake once the timer is due asks the set too, so that a
    // watcher woken at its time has been told of all the input the set reported: input it finds
    // then came unannounced (a terminal whose VMIN another program set above 1).
    const bool timer_due = armed_ && *armed_ <= rt::Clock::now();
    if (entries_.size() == 1 && !timer_due) {
        const std::shared_ptr<Watcher> only = entries_.front().watcher;
        only->readable();
        if (entries_.empty() || entries_.front().watcher != only) return wake_due();
    }
    std::array<epoll_event, 16> events{};
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
    std::vector<std::shared_ptr<Watcher>> ready;
    for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == timer_fd_) {
            std::uint64_t expirations = 0;
            (void)::read(timer_fd_, &expirations, sizeof expirations);
            armed_.reset();
            continue;
        }
        // Input that no call waits for is left on the line: the next call reads it away.
        for (const Entry& e : entries_) {
            if (e.fd == fd) ready.push_back(e.watcher);
        }
    }
    for (const auto& watcher : ready) {
        // One that an earlier one ended is no longer watched.
        const bool watching = std::any_of(entries_.begin(), entries_.end(),
                                          [&](const Entry& e) { return e.watcher == watcher; });
        if (watching) watcher->readable();
    }
    wake_due();
}

void LoopWatch::wake_due() {
    const auto now = rt::Clock::now();
    std::vector<std::shared_ptr<Watcher>> due;
    for (const Entry& e : entries_) {
        if (auto at = e.watcher->wake_time(); at && *at <= now) due.push_back(e.watcher);
    }
    for (const auto& watcher : due) watcher->wake();
    std::optional<rt::Clock::time_point> next;
    for (const Entry& e : entries_) {
        if (auto at = e.watcher->wake_time()) next = next ? std::min(*next, *at) : *at;
    }
    arm(next);
}

void LoopWatch::close() {
    closed_ = true;
    std::vector<Entry> dropped = std::exchange(entries_, {});
    dropped.clear();
}

}  // namespace kx::py
