/*
 * Hands a thread the tally in its current slot, making it on first use, and draws the
 * process-unique order key each tally carries.
 */
#include "utils/runtime/call_tally.hpp"

#include <atomic>

namespace kx::rt {

std::uint64_t new_order_key() {
    static std::atomic<std::uint64_t> made{0};
    // Relaxed is enough, as only uniqueness matters; keys start at 1.
    return made.fetch_add(1, std::memory_order_relaxed) + 1;
}

CallTally::CallTally() : order_key_(new_order_key()) {}

CallTally::~CallTally() = default;

TallyRef current_tally() {
    TallyRef* slot = detail::slot_now;
    if (slot == nullptr) return nullptr;
    if (!*slot) {
        *slot = std::make_shared<CallTally>();
        if (detail::lane_now != nullptr) (*slot)->lane = *detail::lane_now;
    }
    return *slot;
}

}  // namespace kx::rt
