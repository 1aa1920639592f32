// The levels each log target is enabled for, as a sink learnt them on the target's first record,
// readable on any thread without asking the sink: a record the sink would discard is dropped at
// the cost of one lookup, without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/logging/log.hpp"

namespace kx::log {

// One bit per level that a record can have (Error to Trace).
class LevelSet {
public:
    constexpr LevelSet() = default;
    constexpr LevelSet with(Level level) const { return LevelSet(bits_ | bit(level)); }
    constexpr bool contains(Level level) const { return (bits_ & bit(level)) != 0; }

private:
    constexpr explicit LevelSet(std::uint8_t bits) : bits_(bits) {}
    static constexpr std::uint8_t bit(Level level) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(level));
    }
    std::uint8_t bits_ = 0;
};

class TargetLevels {
public:
    // Whether `target` is enabled for `level`; nullopt while the target has no entry.
    std::optional<bool> enabled(std::string_view target, Level level) const;

    // Records the target's levels. The first entry of a target stays: levels are learnt once.
    void learn(std::string_view target, LevelSet levels);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };

    // Leaf lock: its holder only looks up or inserts an entry.
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, LevelSet, Hash, std::equal_to<>> levels_;
};

}  // namespace kx::log
