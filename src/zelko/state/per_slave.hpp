// A bounded table of one entry for each slave id 0..247. An entry is made the first time it is
// written: until then it reads as the table's construction value. A context that addresses one
// hand (or none: a call that waits with its context, a burst of calls each on a fresh context)
// then costs what that hand's entry costs, not 248 entries' worth. An entry, once made, stays
// where it is for the table's life.
//
// Slave ids 248..255 have no entry, and no operation fails for that reason alone: reading one
// yields the table's construction value, writing one is dropped. No access can index past the
// table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelko/structs.hpp"

namespace kx::zelko {

template <class T>
class PerSlave {
public:
    static constexpr std::size_t kSize = kSlaveTableSize;

    // Not explicit, so that a record holding a table can be made with `{}`.
    PerSlave() : PerSlave(T{}) {}
    explicit PerSlave(const T& initial) : initial_(initial) {}
    PerSlave(PerSlave&&) noexcept = default;
    PerSlave& operator=(PerSlave&&) noexcept = default;
    PerSlave(const PerSlave& other) : initial_(other.initial_) {
        for (std::size_t i = 0; i < kSize; ++i) {
            if (other.items_[i]) items_[i] = std::make_unique<T>(*other.items_[i]);
        }
    }
    PerSlave& operator=(const PerSlave& other) {
        if (this != &other) *this = PerSlave(other);
        return *this;
    }

    static bool has_entry(std::uint8_t slave_id) { return slave_id < kSize; }

    // The slave's entry, or the construction value for a slave id without one.
    const T& at(std::uint8_t slave_id) const {
        return has_entry(slave_id) && items_[slave_id] ? *items_[slave_id] : initial_;
    }
    // The slave's entry for writing, made now when it was never written, or null for a slave id
    // without one.
    T* mut(std::uint8_t slave_id) {
        if (!has_entry(slave_id)) return nullptr;
        std::unique_ptr<T>& item = items_[slave_id];
        if (!item) item = std::make_unique<T>(initial_);
        return item.get();
    }
    // The slave's entry, or null for a slave id without one: for the operations that refuse
    // such a slave id rather than work on the construction value.
    const T* find(std::uint8_t slave_id) const {
        return has_entry(slave_id) ? &at(slave_id) : nullptr;
    }

private:
    T initial_;
    std::array<std::unique_ptr<T>, kSize> items_{};
};

}  // namespace kx::zelko
