#include "utils/logging/log.hpp"

namespace kx::log {

namespace detail {
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};
}

namespace {
std::atomic<Sink> installed_sink{nullptr};
}

Level max_level() {
    return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed));
}

void set_max_level(Level level) {
    detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

bool install_sink(Sink sink) {
    Sink expected = nullptr;
    return installed_sink.compare_exchange_strong(expected, sink);
}

bool sink_installed() {
    return installed_sink.load() != nullptr;
}

void emit(Level level, std::string_view target, std::string_view message, const char* file,
          int line) {
    if (Sink sink = installed_sink.load(std::memory_order_acquire)) {
        sink(level, target, message, file, line);
    }
}

}  // namespace kx::log
