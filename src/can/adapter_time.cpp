/*
 * Supplies the steady clock and a thread-blocking sleep as a pair of callables.
 */
#include "can/adapter_time.hpp"

#include <thread>

namespace kx::can {

AdapterTime system_adapter_time() {
    return AdapterTime{[] { return rt::Clock::now(); },
                       [](rt::Clock::duration d) { std::this_thread::sleep_for(d); }};
}

}  // namespace kx::can
