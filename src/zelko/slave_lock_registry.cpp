#include "zelko/slave_lock_registry.hpp"

#include <unordered_map>

#include "utils/runtime/fork.hpp"

namespace kx::zelko {

namespace {

using Registry = rt::FifoMutex<std::unordered_map<std::uint8_t, std::shared_ptr<SlaveLockEntry>>>;

// Lives for the process; never destroyed by a static destructor. A forked child makes its own:
// an update of the parent may hold a slave's entry for good there (see fork.hpp).
Registry& registry() {
    static constinit rt::PerProcess<Registry> r;
    return *r.get([](Registry*) { return new Registry(); });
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
