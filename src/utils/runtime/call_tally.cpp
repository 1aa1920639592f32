#include "utils/runtime/call_tally.hpp"

namespace kx::rt {

TallyRef current_tally() {
    TallyRef* slot = detail::slot_now;
    if (slot == nullptr) return nullptr;
    if (!*slot) *slot = std::make_shared<CallTally>();
    return *slot;
}

}  // namespace kx::rt
