// The kit's logging facade: every record has a level, a target (the module path of its source,
// e.g. "kx_tavi3_sdk::modbus::device_ctx"), a message and the source location.
//
// The process-wide maximum level is tested before a message is formatted, so a record above it
// costs one relaxed load; then the sink's filter, when it has one, says whether the record's
// target takes its level, so that a record the sink would drop is never formatted either. Records
// that pass go to the one installed sink, on the thread that made them, whatever locks it holds:
// a sink must never wait for anything but a leaf lock of its own. The Python bridge queues them
// for its delivery thread (record_queue.hpp); a capturing sink in native tests keeps them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::log {

// Ordered so that "passes the limit" is `level <= limit`.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = void (*)(Level level, std::string_view target, std::string_view message,
                      const char* file, int line);
// Whether the sink takes records of `level` for `target`: false when it would drop them, true
// when it takes them or does not know yet (it learns a target's levels from its records).
using TargetFilter = bool (*)(std::string_view target, Level level);

namespace detail {
extern std::atomic<std::uint8_t> max_level;
bool target_enabled(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Whether a record of `level` for `target` would reach the sink: the maximum level, then the
// sink's filter.
inline bool enabled(Level level, std::string_view target) {
    return enabled(level) && detail::target_enabled(level, target);
}

Level max_level();
void set_max_level(Level level);

// Installs the process-wide sink and its filter (none: every target takes every level that
// passes the maximum); only the first call succeeds (returns false afterwards).
bool install_sink(Sink sink, TargetFilter filter = nullptr);
bool sink_installed();

void emit(Level level, std::string_view target, std::string_view message, const char* file,
          int line);

}  // namespace kx::log

#define KX_LOG(level, target, ...)                                                          \
    do {                                                                                    \
        if (::kx::log::enabled(level, target))                                              \
            ::kx::log::emit(level, target, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
    } while (0)

#define KX_ERROR(target, ...) KX_LOG(::kx::log::Level::Error, target, __VA_ARGS__)
#define KX_WARN(target, ...) KX_LOG(::kx::log::Level::Warn, target, __VA_ARGS__)
#define KX_INFO(target, ...) KX_LOG(::kx::log::Level::Info, target, __VA_ARGS__)
#define KX_DEBUG(target, ...) KX_LOG(::kx::log::Level::Debug, target, __VA_ARGS__)
#define KX_TRACE(target, ...) KX_LOG(::kx::log::Level::Trace, target, __VA_ARGS__)
