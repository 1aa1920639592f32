#include "zelko/slave_lock_registry.hpp"

#include <unordered_map>

namespace kx::zelko {

namespace {

using Registry = rt::FifoMutex<std::unordered_map<std::uint8_t, std::shared_ptr<SlaveLockEntry>>>;

// Lives for the process; never destroyed by a static destructor.
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

}  // namespace

Result<std::shared_ptr<SlaveLockEntry>> acquire_slave_lock(std::uint8_t slave_id,
                                                           const rt::StopToken& token) {
    auto guard = registry().lock(token);
    if (!guard.ok()) return std::move(guard).error();
    auto& map = **guard;
    auto& entry = map[slave_id];
    if (!entry) entry = std::make_shared<SlaveLockEntry>(std::make_shared<DfuControl>());
    return entry;
}

}  // namespace kx::zelko
