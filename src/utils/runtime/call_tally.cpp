#include "utils/runtime/call_tally.hpp"

#include <utility>

namespace kx::rt {

namespace {

thread_local TallyRef* current_slot = nullptr;

}  // namespace

TallyScope::TallyScope(TallyRef& slot) : outer_(std::exchange(current_slot, &slot)) {}

TallyScope::TallyScope() : outer_(std::exchange(current_slot, nullptr)) {}

TallyScope::~TallyScope() {
    current_slot = outer_;
}

TallyRef current_tally() {
    if (current_slot == nullptr) return nullptr;
    if (!*current_slot) *current_slot = std::make_shared<CallTally>();
    return *current_slot;
}

}  // namespace kx::rt
