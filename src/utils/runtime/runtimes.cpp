/*
 * Builds each pool inside its accessor's PerProcess slot, and hands the same pool back on later
 * calls. The two general pools get as many core workers as the machine runs at once, while the
 * collector's count is read from the environment as its pool is made. A refused count leaves that
 * slot null, which the accessor turns into an error Result.
 */
#include "utils/runtime/runtimes.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "utils/runtime/fork.hpp"

namespace kx::rt {

namespace {

constexpr std::size_t kDefaultCollectorThreads = 4;
// Comes on top of the core workers: with 8 processors, a pool may grow to 520 threads.
constexpr std::size_t kPoolBlockingThreads = 512;
constexpr std::size_t kCollectorBlockingThreads = 4;
// Half a second, as the spare threads: a burst's extra threads are gone soon after it, and calls
// that come closer together than that reuse them. Short as it is, tests keep it as it is.
constexpr auto kExtraThreadKeepAlive = std::chrono::milliseconds(500);

}  // namespace

Runtime& bridge_runtime() {
    static constinit PerProcess<Runtime> runtime;
    return *runtime.get([](Runtime*) {
        return &Runtime::create({"bridge_runtime", "bridge-worker", processor_count(),
                                 kPoolBlockingThreads, kExtraThreadKeepAlive});
    });
}

Runtime& main_runtime() {
    static constinit PerProcess<Runtime> runtime;
    return *runtime.get([](Runtime*) {
        return &Runtime::create({"main_runtime", "main-worker", processor_count(),
                                 kPoolBlockingThreads, kExtraThreadKeepAlive});
    });
}

std::optional<std::size_t> parse_collector_threads(const char* value) {
    if (value == nullptr) return kDefaultCollectorThreads;
    const char* p = value;
    if (*p == '+') ++p;
    // No digit follows: without this test n would stay 0 and be refused instead of giving the
    // default.
    if (*p == '\0') return kDefaultCollectorThreads;
    std::uint64_t n = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return kDefaultCollectorThreads;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Tested before multiplying, since unsigned arithmetic wraps silently. With n =
        // 1844674407370955161, a digit of 5 still fits, and a 6 gives the default.
        if (n > (kMax - digit) / 10) return kDefaultCollectorThreads;
        n = n * 10 + digit;
    }
    // Reached only once the whole text has proved to be digits: "+0" and "000" are refused, but
    // "0x" gives the default.
    if (n == 0) return std::nullopt;
    if (n > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(n);
}

Result<Runtime*> collector_runtime() {
    static constinit PerProcess<Runtime> runtime;
    Runtime* made = runtime.get([](Runtime*) -> Runtime* {
        const std::optional<std::size_t> workers =
            parse_collector_threads(std::getenv("COLLECTOR_THREADS"));
        if (!workers) return nullptr;
        // "collector-worker" as Linux keeps it.
        return &Runtime::create({"collector_runtime", "collector-worke", *workers,
                                 kCollectorBlockingThreads, kExtraThreadKeepAlive});
    });
    if (made == nullptr) return Error::runtime("Worker threads cannot be set to 0");
    return made;
}

bool on_kit_runtime_thread() {
    return Runtime::current() != nullptr;
}

}  // namespace kx::rt
