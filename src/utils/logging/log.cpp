#include "utils/logging/log.hpp"

#include <mutex>
#include <vector>

#include "utils/runtime/fork.hpp"

namespace kx::log {

namespace {

std::atomic<Sink> installed_sink{nullptr};
std::atomic<TargetFilter> installed_filter{nullptr};

struct DeferredRecord {
    Level level;
    std::string target;
    std::string message;
    const char* file;
    int line;
};

// Leaked: threads may log during exit. Per process: a forked child does not wait for a lock that a
// thread of its parent held, and does not hand on the parent's records.
struct DeferredRecords {
    std::mutex mutex;  // leaf lock: its holder only moves records in or out
    std::vector<DeferredRecord> records;
};
DeferredRecords& deferred_records() {
    static constinit rt::PerProcess<DeferredRecords> deferred;
    return *deferred.get([](DeferredRecords*) { return new DeferredRecords; });
}
std::atomic<bool> deferred_pending{false};

thread_local int defer_depth = 0;

}  // namespace

namespace detail {

std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};

bool target_enabled(Level level, std::string_view target) {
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
    Sink sink = installed_sink.load(std::memory_order_acquire);
    if (!sink) return;
    if (defer_depth > 0) {
        DeferredRecords& deferred = deferred_records();
        std::lock_guard lock(deferred.mutex);
        deferred.records.push_back({level, std::string(target), std::string(message), file, line});
        deferred_pending.store(true, std::memory_order_release);
        return;
    }
    if (deferred_pending.load(std::memory_order_acquire)) flush_deferred();
    sink(level, target, message, file, line);
}

DeferScope::DeferScope() {
    ++defer_depth;
}

DeferScope::~DeferScope() {
    --defer_depth;
}

void flush_deferred() {
    Sink sink = installed_sink.load(std::memory_order_acquire);
    if (!sink || defer_depth > 0) return;
    std::vector<DeferredRecord> batch;
    {
        DeferredRecords& deferred = deferred_records();
        std::lock_guard lock(deferred.mutex);
        batch.swap(deferred.records);
        deferred_pending.store(false, std::memory_order_relaxed);
    }
    for (const DeferredRecord& r : batch) sink(r.level, r.target, r.message, r.file, r.line);
}

}  // namespace kx::log
