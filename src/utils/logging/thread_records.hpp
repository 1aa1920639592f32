// Between the facade and the sink: each thread's records wait in the thread's own queue while the
// thread holds a kit lock or is in a DeferScope (see log.hpp).
#pragma once

#include <string_view>

#include "utils/logging/log.hpp"

namespace kx::log::detail {

// The installed sink, or null.
Sink current_sink();

// Hands a record that passed the levels to `sink` now, or queues it on this thread: while the
// thread must not call the sink, and behind the thread's older records that still wait.
void pass_record(Sink sink, Level level, std::string_view target, std::string_view message,
                 const char* file, int line);

}  // namespace kx::log::detail
