/*
 * Keeps the logging state in three atomics, so threads can log while the level changes or the sink
 * is installed. The level starts at Off and emit drops a record when there is no sink, so the
 * logging macros deliver nothing until both set_max_level and install_sink have been called.
 */
#include "utils/logging/log.hpp"

namespace kx::log {

namespace {

std::atomic<Sink> installed_sink{nullptr};
std::atomic<TargetFilter> installed_filter{nullptr};

}  // namespace

namespace detail {

std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};

bool target_enabled(Level level, std::string_view target) {
    // Pairs with the release store in install_sink. No filter means every target passes.
    const TargetFilter filter = installed_filter.load(std::memory_order_acquire);
    return filter == nullptr || filter(target, level);
}

}  // namespace detail

Level max_level() {
    return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed));
}

void set_max_level(Level level) {
    detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

bool install_sink(Sink sink, TargetFilter filter) {
    Sink expected = nullptr;
    // Of several concurrent callers one wins; the others return before their filter is stored.
    if (!installed_sink.compare_exchange_strong(expected, sink)) return false;
    // A record made meanwhile reaches the sink unfiltered, which drops it itself.
    installed_filter.store(filter, std::memory_order_release);
    return true;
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
