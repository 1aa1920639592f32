// A bounded table of one entry for each slave id 0..247, made whole with its context so that no
// operation allocates per-slave state while it holds the context's lock.
//
// Slave ids 248..255 have no entry, and no operation fails for that reason alone: reading one
// yields the table's construction value, writing one is dropped. No access can index past the
// table.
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

    // Not explicit, so that a record holding a table can be made with `{}`.
    PerSlave() : PerSlave(T{}) {}
    explicit PerSlave(const T& initial) : initial_(initial), items_(kSize, initial) {}

    static bool has_entry(std::uint8_t slave_id) { return slave_id < kSize; }

    // The slave's entry, or the construction value for a slave id without one.
    const T& at(std::uint8_t slave_id) const {
        return has_entry(slave_id) ? items_[slave_id] : initial_;
    }
    // The slave's entry for writing, or null for a slave id without one.
    T* mut(std::uint8_t slave_id) { return has_entry(slave_id) ? &items_[slave_id] : nullptr; }
    // The slave's entry, or null for a slave id without one: for the operations that refuse
    // such a slave id rather than work on the construction value.
    const T* find(std::uint8_t slave_id) const {
        return has_entry(slave_id) ? &items_[slave_id] : nullptr;
    }

private:
    T initial_;
    std::vector<T> items_;
};

}  // namespace kx::zelko
