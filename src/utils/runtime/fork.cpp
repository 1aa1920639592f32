#include "utils/runtime/fork.hpp"

#include <pthread.h>

namespace kx::rt {

namespace {

std::atomic<std::uint64_t> generation{0};

// Runs in the child inside fork(), on the forking thread, before any other code runs there.
void count_fork_in_child() {
    generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the kit is loaded, before it can start a thread.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &count_fork_in_child);

}  // namespace

std::uint64_t fork_generation() {
    return generation.load(std::memory_order_relaxed);
}

}  // namespace kx::rt
