// Work a thread must do on itself before it ends, while it still runs ordinary code: a
// thread-exit destructor cannot do it, because it may not unwind and may not wait for locks
// that a finalizing process holds. The main function of every kit thread marks the thread as one
// that finishes this way and calls finish_kit_thread() as its last step; a thread that the kit
// did not start never runs a hook, so nothing may be left to it.
#pragma once

namespace kx::rt {

using ThreadEndHook = void (*)();

// Marks the calling thread as a kit thread that will call finish_kit_thread().
void begin_kit_thread();

// Sets the calling thread's hook, run by finish_kit_thread(). False, and nothing set, on a
// thread that never runs one.
bool set_thread_end_hook(ThreadEndHook hook);

// Runs the calling thread's hook, if any, once. The hook may end the thread by unwinding it.
void finish_kit_thread();

}  // namespace kx::rt
