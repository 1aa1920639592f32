/*
 * Answers level checks from a map under a shared lock, so readers overlap; only inserting takes it
 * exclusively.
 */
#include "utils/logging/target_levels.hpp"

#include <mutex>

namespace kx::log {

std::optional<bool> TargetLevels::enabled(std::string_view target, Level level) const {
    std::shared_lock lock(mutex_);
    // Hash and std::equal_to<> are transparent, so this lookup builds no std::string.
    auto it = levels_.find(target);
    if (it == levels_.end()) return std::nullopt;
    return it->second.contains(level);
}

void TargetLevels::learn(std::string_view target, LevelSet levels) {
    std::unique_lock lock(mutex_);
    levels_.try_emplace(std::string(target), levels);
}

}  // namespace kx::log
