// The sample buffers through which a running data collector hands records to Python: a queue
// of records behind its own mutex and a change counter, shared by the Python buffer object and
// every collector given that object (each holds a shared_ptr, so a collector goes on filling a
// buffer that Python has dropped).
//
// The one bound is the record limit the collector passes to each append; the Python side never
// adds records. The counter rises by 1 per appended record and by 1 per clear, pop_all and
// pop_latest that removed something (clear and pop_all also when nothing was there), so a host
// can see a change without copying records. A holder of the queue's mutex never logs, waits,
// calls Python or takes another lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "zelko/record_ring.hpp"
#include "zelko/records.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// The most records a collector keeps in one buffer: it drops the oldest record before an append
// once the buffer holds this many.
inline constexpr std::size_t kSampleRecordLimit = 1000;

template <class T>
class SharedBuffer {
public:
    // Room for min(max_size, kSampleRecordLimit) records is made now, so that early appends do
    // not allocate; room beyond what the limit lets a buffer hold would never be used. max_size
    // bounds nothing.
    explicit SharedBuffer(std::uint64_t max_size)
        : ring_(static_cast<std::size_t>(std::min<std::uint64_t>(max_size, kSampleRecordLimit))),
          max_size_(max_size) {}

    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;

    std::uint64_t max_size() const { return max_size_; }

    // The collector's append: drops the oldest record when `limit` or more are held, then adds
    // `record` as the newest.
    void append(T record, std::size_t limit) {
        std::lock_guard lock(mutex_);
        if (ring_.size() >= limit && !ring_.empty()) ring_.pop_front();
        ring_.push_back(std::move(record));
        counter_.fetch_add(1, std::memory_order_relaxed);
    }

    // Every record, oldest first; the buffer is empty afterwards.
    std::vector<T> pop_all() {
        std::vector<T> out;
        {
            std::lock_guard lock(mutex_);
            out = ring_.take_back(ring_.size());
        }
        counter_.fetch_add(1, std::memory_order_relaxed);
        return out;
    }

    // The newest min(count, len) records, oldest of them first; the older ones stay.
    std::vector<T> pop_latest(std::uint64_t count) {
        std::lock_guard lock(mutex_);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, ring_.size()));
        std::vector<T> out = ring_.take_back(n);
        if (n > 0) counter_.fetch_add(1, std::memory_order_relaxed);
        return out;
    }

    void clear() {
        {
            std::lock_guard lock(mutex_);
            ring_.clear();
        }
        counter_.fetch_add(1, std::memory_order_relaxed);
    }

    // A copy of the newest record.
    std::optional<T> peek_latest() const {
        std::lock_guard lock(mutex_);
        if (ring_.empty()) return std::nullopt;
        return ring_.back();
    }

    std::size_t len() const {
        std::lock_guard lock(mutex_);
        return ring_.size();
    }

    bool is_empty() const { return len() == 0; }

    // Read without the lock: a pop_all that follows may see records appended since.
    std::uint64_t sequence() const { return counter_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;  // leaf lock over ring_
    RecordRing<T> ring_;
    std::atomic<std::uint64_t> counter_{0};  // wraps at 2^64
    const std::uint64_t max_size_;
};

extern template class SharedBuffer<Tavi3MotorStatusData>;
extern template class SharedBuffer<Tavi3TouchData>;

using MotorStatusBuffer = SharedBuffer<Tavi3MotorStatusData>;
using TouchDataBuffer = SharedBuffer<Tavi3TouchData>;

}  // namespace kx::zelko
