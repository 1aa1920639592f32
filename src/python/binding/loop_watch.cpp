#include "python/binding/loop_watch.hpp"

#include <cxxabi.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "python/binding/gil.hpp"

namespace kx::py {

namespace {

constexpr const char* kWatchCapsule = "kx.loop_watch";

// The loops this thread ran calls on, each with its watch; `refused` marks a loop that cannot
// watch a descriptor. An entry goes when its loop or its watch is gone.
struct WatchedLoop {
    SharedObject loop_weakref;
    std::weak_ptr<LoopWatch> watch;
    bool refused = false;
};
thread_local std::vector<WatchedLoop> watched_loops;

Ref target_of(PyObject* weakref) {
    Ref target = Ref::steal(PyObject_CallNoArgs(weakref));
    if (!target) PyErr_Clear();
    return target;
}

std::shared_ptr<LoopWatch>* holder_of(PyObject* capsule) {
    return static_cast<std::shared_ptr<LoopWatch>*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
}

PyObject* on_ready(PyObject* capsule, PyObject*) {
    if (auto* holder = holder_of(capsule)) {
        std::shared_ptr<LoopWatch> watch = *holder;  // a watcher may end the loop's reader
        try {
            watch->dispatch();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Out of memory while collecting the ready watchers: the level-triggered set is
            // still ready, and the loop calls again.
        }
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef on_ready_def = {"_kx_loop_watch_ready", on_ready, METH_NOARGS, nullptr};

// The loop let go of the reader: it closed, or the reader was removed. A forked child leaves its
// parent's watch alone (its calls hold the parent's contexts and lines).
void drop_reader(PyObject* capsule) {
    auto* holder = holder_of(capsule);
    if (!holder) return PyErr_Clear();
    if ((*holder)->inherited()) return;
    (*holder)->close();
    delete holder;
}

std::shared_ptr<LoopWatch> watch(PyObject* loop) {
    Ref weakref = Ref::steal(PyWeakref_NewRef(loop, nullptr));
    if (!weakref) {
        PyErr_Clear();
        return nullptr;
    }
    auto refuse = [&](int fd_a = -1, int fd_b = -1) -> std::shared_ptr<LoopWatch> {
        PyErr_Clear();
        if (fd_a >= 0) ::close(fd_a);
        if (fd_b >= 0) ::close(fd_b);
        watched_loops.push_back({SharedObject(weakref.get()), {}, true});
        return nullptr;
    };
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return refuse();
    const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd < 0) return refuse(epoll_fd);
    epoll_event timer_event{};
    timer_event.events = EPOLLIN;
    timer_event.data.fd = timer_fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &timer_event) < 0) {
        return refuse(epoll_fd, timer_fd);
    }
    // From here the watch owns both descriptors.
    auto made = std::make_shared<LoopWatch>(epoll_fd, timer_fd);
    auto* holder = new std::shared_ptr<LoopWatch>(made);
    Ref capsule = Ref::steal(PyCapsule_New(holder, kWatchCapsule, drop_reader));
    if (!capsule) {
        delete holder;
        return refuse();
    }
    Ref reader = Ref::steal(PyCFunction_New(&on_ready_def, capsule.get()));
    if (!reader) return refuse();
    Ref added = Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", epoll_fd, reader.get()));
    if (!added) return refuse();
    watched_loops.push_back({SharedObject(weakref.get()), made, false});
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
    for (auto it = watched_loops.begin(); it != watched_loops.end();) {
        Ref target = target_of(it->loop_weakref.get());
        if (target && target.get() == loop) {
            if (it->refused) return nullptr;
            if (auto found = it->watch.lock(); found && found->is_open()) return found;
            watched_loops.erase(it);  // its reader is gone: a new watch takes its place
            break;
        }
        const bool gone =
            !target || target.get() == Py_None || (!it->refused && it->watch.expired());
        it = gone ? watched_loops.erase(it) : it + 1;
    }
    return watch(loop);
}

LoopWatch::LoopWatch(int epoll_fd, int timer_fd) : epoll_fd_(epoll_fd), timer_fd_(timer_fd) {}

LoopWatch::~LoopWatch() {
    // Only now: a watcher that outlived the loop may still ask to be removed.
    ::close(timer_fd_);
    ::close(epoll_fd_);
}

bool LoopWatch::add(int fd, std::shared_ptr<Watcher> watcher) {
    if (closed_ || !listen(fd)) return false;
    entries_.push_back({fd, std::move(watcher)});
    return true;
}

// Arms `fd` for one report of input. One-shot: a descriptor that nobody watches any more wakes
// the loop at most once for input that comes later, and never keeps it spinning.
bool LoopWatch::listen(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = fd;
    auto known = std::find(in_set_.begin(), in_set_.end(), fd);
    if (known != in_set_.end()) {
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0) return true;
        // The file was closed, which took it out of the set; the number may be another file's.
        in_set_.erase(known);
    }
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) < 0) return false;
    in_set_.push_back(fd);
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
    // waits for) asks the set for its events: each wake ends a call or takes the set's events,
    // so the loop never spins on the set.
    if (entries_.size() == 1) {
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
        for (const Entry& e : entries_) {
            if (e.fd == fd) ready.push_back(e.watcher);
        }
    }
    for (const auto& watcher : ready) {
        auto watching = [&] {
            return std::find_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.watcher == watcher; });
        };
        // One that an earlier one ended is no longer watched.
        if (watching() == entries_.end()) continue;
        watcher->readable();
        // Still waiting for more: armed again. Should that fail, its attempt ends by its time
        // bound, with what has arrived by then.
        if (auto still = watching(); still != entries_.end()) (void)listen(still->fd);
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
