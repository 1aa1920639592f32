/*
 * Holds one hook per thread, accepted only between that thread's begin and finish calls.
 */
#include "utils/runtime/thread_end.hpp"

#include <utility>

namespace kx::rt {

namespace {

thread_local bool t_kit_thread = false;
thread_local ThreadEndHook t_hook = nullptr;

}  // namespace

void begin_kit_thread() {
    t_kit_thread = true;
}

bool set_thread_end_hook(ThreadEndHook hook) {
    if (!t_kit_thread) return false;
    t_hook = hook;
    return true;
}

void finish_kit_thread() {
    t_kit_thread = false;
    // Cleared before the call, so a hook that unwinds is not left set.
    if (ThreadEndHook hook = std::exchange(t_hook, nullptr)) hook();
}

}  // namespace kx::rt
