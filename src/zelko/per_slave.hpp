// A per-slave table: exactly one entry for each slave id 0..247, made with the context.
//
// Slave ids 248..255 have no entry. Reading one yields the table's construction value; writing
// one is dropped (`mut` gives null). No access can index past the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelko/structs.hpp"

namespace kx::zelko {

template <class T>
class PerSlave {
public:
    static constexpr std::size_t kSize = kSlaveTableSize;

    explicit PerSlave(const T& initial = T{}) : initial_(initial), items_(kSize, initial) {}

    static bool has_entry(std::uint8_t slave_id) { return slave_id < kSize; }

    // The slave's entry, or the construction value for a slave id without one.
    const T& at(std::uint8_t slave_id) const {
        return has_entry(slave_id) ? items_[slave_id] : initial_;
    }
    // The slave's entry for writing, or null for a slave id without one.
    T* mut(std::uint8_t slave_id) { return has_entry(slave_id) ? &items_[slave_id] : nullptr; }

    // Stores `value` for the slave; dropped for a slave id without an entry.
    void set(std::uint8_t slave_id, T value) {
        if (T* entry = mut(slave_id)) *entry = std::move(value);
    }

    // Puts the slave's entry back to the construction value.
    void reset(std::uint8_t slave_id) { set(slave_id, initial_); }

    const T& initial() const { return initial_; }

private:
    T initial_;
    std::vector<T> items_;
};

}  // namespace kx::zelko
