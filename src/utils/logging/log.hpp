// The kit's logging facade: every record has a level, a target (the module path of its source,
// e.g. "kx_tavi3_sdk::modbus::device_ctx"), a message and the source location.
//
// The process-wide maximum level is tested before a message is formatted, so a record above it
// costs one relaxed load; then the sink's filter, when it has one, says whether the record's
// target takes its level, so that a record the sink would drop is never formatted either. Records
// that pass go to the one installed sink (the Python bridge in the module; a capturing sink in
// native tests), or wait in their thread's queue while the thread must not call the sink: while it
// holds a kit lock (a handler may call the kit, and would wait for that very lock) or is in a
// DeferScope. Each thread's records reach the sink in the order it made them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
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

struct ThreadRecords;  // one thread's records that wait

// Opened in a scope that must not wait for anything, above all a destructor that logs: a
// destructor is noexcept, and a sink that waits for the interpreter lock at interpreter exit may
// have its thread ended by an unwind that nothing may stop. Records made on this thread while a
// scope is open are queued instead, and handed to the sink by flush_deferred on this thread, or,
// unless the thread holds a kit lock, before the next record made by a thread that holds no kit
// lock and is in no scope.
class DeferScope {
public:
    DeferScope();
    ~DeferScope();
    DeferScope(const DeferScope&) = delete;
    DeferScope& operator=(const DeferScope&) = delete;

private:
    ThreadRecords* queue_;
};

// Hands this thread's queued records to the sink now, oldest first, unless the thread holds a kit
// lock or is in a DeferScope; then the records that other threads left behind. Never hands over
// the records of a thread that holds a kit lock.
void flush_deferred();

// One kit lock counted as held by the thread that took it: every kit mutex's guard keeps one.
// While a thread counts a lock, its records wait in its queue. Releasing the last one (once the
// lock is free) hands them to the sink at once, on the releasing thread, unless a few releasing
// threads are handing records over already: those take them along. A guard that moved to another
// thread is released there: that thread hands them over when it holds no kit lock itself, else
// the next record of a thread that holds none does.
class LockHold {
public:
    LockHold();
    LockHold(LockHold&& other) noexcept = default;
    LockHold& operator=(LockHold&& other) noexcept;
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold() { release(); }

    void release();
    // The thread no longer counts the lock, which stays held: its holder's work no longer waits
    // for this thread (another thread finishes it when someone waits for the lock). The records
    // made meanwhile go with the thread's next flush or the next record of a free thread.
    void park();

private:
    std::shared_ptr<ThreadRecords> thread_;
};

// For the interpreter's exit, before it ends the threads that ask for its lock: from then on a
// release leaves its records to the thread's next record or flush instead of handing them over
// itself (a release may run in a destructor, through which the unwind that ends a thread cannot
// pass). Returns once every hand-over that a release began has ended.
void end_hand_over_at_release();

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
