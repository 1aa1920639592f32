#include "utils/runtime/call_tally.hpp"

#include <utility>

namespace kx::rt {

namespace {

thread_local TallyRef* slot_now = nullptr;

}  // namespace

TallyScope::TallyScope(TallyRef& slot) : outer_(std::exchange(slot_now, &slot)) {}

TallyScope::TallyScope() : outer_(std::exchange(slot_now, nullptr)) {}

TallyScope::~TallyScope() {
    slot_now = outer_;
}

TallyRef current_tally() {
    if (slot_now == nullptr) return nullptr;
    if (!*slot_now) *slot_now = std::make_shared<CallTally>();
    return *slot_now;
}

const TallyRef* current_slot() {
    return slot_now;
}

}  // namespace kx::rt
