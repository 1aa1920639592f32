// Polling for a condition that another thread makes true, for the threaded native tests.
#pragma once

#include <chrono>
#include <thread>

#include "utils/runtime/clock.hpp"

namespace kx::test {

// Polls `cond` for up to a generous bound; the waits in the tests only sequence threads, so
// the bound never decides a result unless something is stuck.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    const auto until = kx::rt::Clock::now() + bound;
    while (!cond()) {
        if (kx::rt::Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kx::test
