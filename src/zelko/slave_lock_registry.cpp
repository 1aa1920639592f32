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

std::shared_ptr<SlaveLockEntry> entry_of(Registry::Guard& guard, std::uint8_t slave_id) {
    auto& entry = (*guard)[slave_id];
    if (!entry) entry = std::make_shared<SlaveLockEntry>(std::make_shared<DfuControl>());
    return entry;
}

}  // namespace

Result<std::shared_ptr<SlaveLockEntry>> acquire_slave_lock(std::uint8_t slave_id,
                                                           const rt::StopToken& token) {
    auto guard = registry().lock(token);
    if (!guard.ok()) return std::move(guard).error();
    return entry_of(*guard, slave_id);
}

void acquire_slave_lock_async(std::uint8_t slave_id, const rt::StopToken& token,
                              rt::Runtime& runtime,
                              std::function<void(Result<std::shared_ptr<SlaveLockEntry>>)> done) {
    registry().lock_async(token, runtime,
                          [slave_id, done = std::move(done)](Result<Registry::Guard> guard) {
                              if (!guard.ok()) return done(std::move(guard).error());
                              std::shared_ptr<SlaveLockEntry> entry = entry_of(*guard, slave_id);
                              guard->unlock();  // the next lookup goes on meanwhile
                              done(std::move(entry));
                          });
}

}  // namespace kx::zelko
