// A capturing log sink shared by the native tests.
//
// Only the first kx::log::install_sink in a process succeeds, so every test file that checks log
// records goes through this one sink: LogCapture::install() installs it once (and opens the level
// limit to Trace), records() reads what was captured and clear() forgets it. Background threads
// of other tests may log at any time, so look records up by target and message rather than by
// position.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::test {

struct LogRecord {
    kx::log::Level level;
    std::string target;
    std::string message;
    // When the sink took it: the kit makes a record as it goes, so this dates the kit's own step.
    kx::rt::Clock::time_point at{};
};

class LogCapture {
public:
    // Idempotent; returns false if a foreign sink was installed first, in which case nothing is
    // captured.
    static bool install() {
        static const bool ours = [] {
            const bool ok = kx::log::install_sink(&LogCapture::sink);
            kx::log::set_max_level(kx::log::Level::Trace);
            return ok;
        }();
        kx::log::set_max_level(kx::log::Level::Trace);
        return ours;
    }

    static std::vector<LogRecord> records() {
        std::lock_guard lock(state().mutex);
        return state().records;
    }

    static std::vector<LogRecord> records_for(std::string_view target) {
        std::vector<LogRecord> out;
        std::lock_guard lock(state().mutex);
        for (const LogRecord& r : state().records) {
            if (r.target == target) out.push_back(r);
        }
        return out;
    }

    static std::size_t count(kx::log::Level level, std::string_view target,
                             std::string_view message) {
        std::lock_guard lock(state().mutex);
        return static_cast<std::size_t>(
            std::count_if(state().records.begin(), state().records.end(), [&](const LogRecord& r) {
                return r.level == level && r.target == target && r.message == message;
            }));
    }

    static bool contains(kx::log::Level level, std::string_view target, std::string_view message) {
        return count(level, target, message) > 0;
    }

    static void clear() {
        std::lock_guard lock(state().mutex);
        state().records.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<LogRecord> records;
    };

    // Leaked on purpose: threads of other tests may still log while statics are destroyed.
    static State& state() {
        static State* s = new State;
        return *s;
    }

    static void sink(kx::log::Level level, std::string_view target, std::string_view message,
                     const char* /*file*/, int /*line*/) {
        std::lock_guard lock(state().mutex);
        state().records.push_back(
            {level, std::string(target), std::string(message), kx::rt::Clock::now()});
    }
};

}  // namespace kx::test
