// A multi-producer, multi-consumer queue without a bound. Receives are stop points.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/join_handle.hpp"
#include "utils/runtime/stop_token.hpp"
#include "utils/runtime/wait.hpp"

namespace kx::rt {

template <class T>
class UnboundedChannel {
public:
    UnboundedChannel() = default;
    UnboundedChannel(const UnboundedChannel&) = delete;
    UnboundedChannel& operator=(const UnboundedChannel&) = delete;

    // False (and `value` dropped) once the channel is closed.
    bool send(T value) {
        std::lock_guard g(mu_);
        if (closed_) return false;
        items_.push_back(std::move(value));
        // A receiver woken here always looks at the queue before anything else, so the item is
        // taken even by a receiver that is being stopped at the same moment. Notified under the
        // lock: a receiver may destroy the channel as soon as it has the last item.
        cv_.notify_one();
        return true;
    }

    // The task that sends into the channel. A receive that finds nothing queued while that task
    // has not started yet runs it inline on the receiving thread, as a join does: a receiver
    // never waits for a feeder that no thread of its pool is free to start.
    template <class U>
    void set_feeder(const JoinHandle<U>& feeder) {
        std::lock_guard g(mu_);
        feeder_ = feeder.task();
    }

    // Later sends fail; receivers drain what is queued and then see the end.
    void close() {
        std::lock_guard g(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard g(mu_);
        return closed_;
    }

    // The next item; nullopt once closed and drained; Error::cancelled() when the token stops
    // while the queue is empty.
    Result<std::optional<T>> recv(const StopToken& token) { return recv_impl(std::nullopt, token); }

    // As recv(), with Error kind TimedOut (empty message) when `deadline` passes first.
    Result<std::optional<T>> recv_until(Clock::time_point deadline, const StopToken& token) {
        return recv_impl(deadline, token);
    }

    std::optional<T> try_recv() {
        std::lock_guard g(mu_);
        return pop_locked();
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }

    Result<std::optional<T>> recv_impl(std::optional<Clock::time_point> deadline,
                                       const StopToken& token) {
        for (;;) {
            std::shared_ptr<detail::TaskCore> feeder;
            {
                std::lock_guard g(mu_);
                if (auto item = pop_locked()) return std::optional<T>(std::move(item));
                if (closed_) return std::optional<T>();
                feeder = feeder_.lock();
            }
            // A stopped receiver leaves the feeder to its pool, as a stopped joiner does.
            if (!feeder || token.stop_requested() || !feeder->run_here_if_pending()) break;
        }
        StopCallback on_stop(token, [this]() noexcept {
            std::lock_guard g(mu_);
            cv_.notify_all();
        });
        std::unique_lock lk(mu_);  // released before `on_stop` is destroyed
        const WaitOutcome outcome = detail::wait_loop(
            cv_, lk, deadline, token, [this] { return !items_.empty() || closed_; });
        switch (outcome) {
            case WaitOutcome::Ready:
                return pop_locked();
            case WaitOutcome::TimedOut:
                return Error{ErrorKind::TimedOut, {}};
            case WaitOutcome::Interrupted:
                break;
        }
        return Error::cancelled();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false;
    std::weak_ptr<detail::TaskCore> feeder_;  // not owned: a finished feeder is let go
};

}  // namespace kx::rt
