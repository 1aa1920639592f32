// The maximum log level as the host chooses it (`LogLevel` in Python), and its application.
#pragma once

#include <cstdint>

#include "utils/logging/log.hpp"

namespace kx::log {

// Member lists are X-macros so that the native enum and its Python class table share one list.
#define KX_LOG_LEVEL_MEMBERS(X) \
    X(Error, 0)                 \
    X(Warn, 1)                  \
    X(Info, 2)                  \
    X(Debug, 3)                 \
    X(Trace, 4)

#define KX_LOG_LEVEL_ENUMERATOR(name, value) name = value,
enum class LogLevel : std::uint8_t { KX_LOG_LEVEL_MEMBERS(KX_LOG_LEVEL_ENUMERATOR) };
#undef KX_LOG_LEVEL_ENUMERATOR

// The facade's maximum level of the same name.
constexpr Level to_level(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return Level::Error;
        case LogLevel::Warn:
            return Level::Warn;
        case LogLevel::Info:
            return Level::Info;
        case LogLevel::Debug:
            return Level::Debug;
        case LogLevel::Trace:
            return Level::Trace;
    }
    return Level::Info;  // unreachable for the five members
}

// Replaces the process-wide maximum level and, when Info passes it, logs the kit's version at
// Info. Installs nothing: the sink stays whatever was installed.
void apply_log_level(LogLevel level);

}  // namespace kx::log
