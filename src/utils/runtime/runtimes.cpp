#include "utils/runtime/runtimes.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "utils/runtime/wait_scale.hpp"

namespace kx::rt {

namespace {

constexpr std::size_t kDefaultCollectorThreads = 4;
constexpr std::size_t kPoolBlockingThreads = 512;
constexpr std::size_t kCollectorBlockingThreads = 4;
constexpr auto kExtraThreadKeepAlive = std::chrono::seconds(10);

std::chrono::milliseconds keep_alive() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        scaled_wait(kExtraThreadKeepAlive));
}

std::size_t one_per_processor() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

Runtime& bridge_runtime() {
    // A reference: the function-local static has nothing to destroy at exit.
    static Runtime& rt = Runtime::create({"bridge_runtime", "bridge-worker", one_per_processor(),
                                          kPoolBlockingThreads, keep_alive()});
    return rt;
}

Runtime& main_runtime() {
    static Runtime& rt = Runtime::create(
        {"main_runtime", "main-worker", one_per_processor(), kPoolBlockingThreads, keep_alive()});
    return rt;
}

std::optional<std::size_t> parse_collector_threads(const char* value) {
    if (value == nullptr) return kDefaultCollectorThreads;
    const char* p = value;
    if (*p == '+') ++p;
    if (*p == '\0') return kDefaultCollectorThreads;
    std::uint64_t n = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return kDefaultCollectorThreads;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (n > (kMax - digit) / 10) return kDefaultCollectorThreads;
        n = n * 10 + digit;
    }
    if (n == 0) return std::nullopt;
    if (n > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(n);
}

Result<Runtime*> collector_runtime() {
    // Trivially destructible statics only: the runtime must outlive every static destructor.
    static std::atomic<Runtime*> built{nullptr};
    if (Runtime* rt = built.load(std::memory_order_acquire)) return rt;
    static std::mutex& building = *new std::mutex;
    std::lock_guard g(building);  // a second caller waits for the first one's build
    if (Runtime* rt = built.load(std::memory_order_relaxed)) return rt;
    const std::optional<std::size_t> workers =
        parse_collector_threads(std::getenv("COLLECTOR_THREADS"));
    if (!workers) return Error::runtime("Worker threads cannot be set to 0");
    // "collector-worker" as Linux keeps it.
    Runtime* rt = &Runtime::create({"collector_runtime", "collector-worke", *workers,
                                    kCollectorBlockingThreads, keep_alive()});
    built.store(rt, std::memory_order_release);
    return rt;
}

bool on_kit_runtime_thread() {
    return Runtime::current() != nullptr;
}

}  // namespace kx::rt
