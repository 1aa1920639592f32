// A queue of records in arrival order on one contiguous ring of slots: appending, dropping the
// oldest record and reading the newest take constant time, and the room made up front is used
// before any allocation. It grows (doubling) only when full. Not synchronised: its owner locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kx::zelko {

template <class T>
class RecordRing {
public:
    // Room for `capacity` records, made now.
    explicit RecordRing(std::size_t capacity) : slots_(capacity) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::size_t capacity() const { return slots_.size(); }

    void push_back(T record) {
        if (count_ == slots_.size()) grow();
        slot(count_) = std::move(record);
        ++count_;
    }

    // Releases the oldest record. The ring must not be empty.
    void pop_front() {
        slot(0) = T{};
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

    // The newest record. The ring must not be empty.
    const T& back() const { return slots_[(head_ + count_ - 1) % slots_.size()]; }

    // Moves the newest min(n, size()) records out, oldest of them first; the older ones stay.
    std::vector<T> take_back(std::size_t n) {
        n = std::min(n, count_);
        std::vector<T> out;
        out.reserve(n);
        for (std::size_t i = count_ - n; i < count_; ++i)
            out.push_back(std::exchange(slot(i), T{}));
        count_ -= n;
        return out;
    }

    // Releases every record; the room stays.
    void clear() {
        for (std::size_t i = 0; i < count_; ++i) slot(i) = T{};
        head_ = 0;
        count_ = 0;
    }

private:
    // The i-th record from the oldest.
    T& slot(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }

    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(1, slots_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slot(i));
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;   // slot of the oldest record
    std::size_t count_ = 0;  // records held
};

}  // namespace kx::zelko
