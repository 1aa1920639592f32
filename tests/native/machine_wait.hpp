// How long the machine kept a thread from running: the kernel's count of the time the thread was
// ready to run but waited for a processor. A span of the kit's that ran long on a loaded machine
// shows it here; one that ran long because of the kit's own work or waits does not. So a premise
// that the machine may miss is judged on this, and the rest of a span is the kit's.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace kx::test {

// The calling thread's run-queue wait since it began; nothing where the kernel does not count it.
inline std::optional<std::chrono::nanoseconds> run_queue_wait() {
    // "<time on a processor> <time waiting for one> <time slices>", in nanoseconds.
    std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
    if (file == nullptr) return std::nullopt;
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    const int read = std::fscanf(file, "%llu %llu", &ran, &waited);
    std::fclose(file);
    if (read != 2) return std::nullopt;
    return std::chrono::nanoseconds(waited);
}

// The run-queue wait of the calling thread from `since` (an earlier run_queue_wait() of the same
// thread) to now; where either is unknown, `span`, the whole of it: a span the kernel does not
// account for is taken as the machine's, as before such counts.
inline std::chrono::nanoseconds run_queue_wait_since(std::optional<std::chrono::nanoseconds> since,
                                                     std::chrono::nanoseconds span) {
    const auto now = run_queue_wait();
    if (!since || !now) return span;
    return *now - *since;
}

// A moment of a thread's: the thread, and its run-queue wait then, where a span whose machine's
// part is measured begins. One made empty marks no thread.
struct ThreadMark {
    std::thread::id thread;
    std::optional<std::chrono::nanoseconds> waited;

    static ThreadMark now() { return {std::this_thread::get_id(), run_queue_wait()}; }
};

// The run-queue wait of the calling thread since `from`; nothing where `from` was another
// thread's or the kernel does not count.
inline std::optional<std::chrono::nanoseconds> run_queue_wait_since(const ThreadMark& from) {
    if (from.thread != std::this_thread::get_id() || !from.waited) return std::nullopt;
    const auto now = run_queue_wait();
    if (!now) return std::nullopt;
    return *now - *from.waited;
}

// The time the host kept each of the machine's processors from it, where the machine is a virtual
// one (the "steal" of /proc/stat, counted in clock ticks). A thread asleep until a moment on a
// processor the host held wakes late by as much, and the kernel counts no run-queue wait for it.
struct StealMark {
    std::vector<std::chrono::nanoseconds> per_processor;

    static StealMark now() {
        StealMark mark;
        std::FILE* file = std::fopen("/proc/stat", "r");
        if (file == nullptr) return mark;
        const long ticks_a_second = ::sysconf(_SC_CLK_TCK);
        char line[512];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            // "cpuN user nice system idle iowait irq softirq steal ...": the summed "cpu " line
            // and every other line skipped.
            if (std::strncmp(line, "cpu", 3) != 0 || line[3] == ' ') continue;
            unsigned long long field[8] = {};
            int processor = 0;
            if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &processor,
                            &field[0], &field[1], &field[2], &field[3], &field[4], &field[5],
                            &field[6], &field[7]) != 9 ||
                ticks_a_second <= 0) {
                continue;
            }
            mark.per_processor.push_back(
                std::chrono::nanoseconds(field[7] * 1'000'000'000ULL / ticks_a_second));
        }
        std::fclose(file);
        return mark;
    }
};

// The most the host took of any one processor since `from`: a thread's own wake was late by
// no more than the processor it was due on lost, and it may have been due on any.
inline std::chrono::nanoseconds most_stolen_since(const StealMark& from) {
    const StealMark now = StealMark::now();
    std::chrono::nanoseconds most{0};
    if (now.per_processor.size() != from.per_processor.size()) return most;
    for (std::size_t i = 0; i < now.per_processor.size(); ++i) {
        most = std::max(most, now.per_processor[i] - from.per_processor[i]);
    }
    return most;
}

// Whether a step `late` past the moment its premise gave it is the kit's doing: later by more
// than `slack` than the machine, which kept the threads that carried it from running for
// `machine`, can account for.
inline bool late_by_the_kit(std::chrono::nanoseconds late, std::chrono::nanoseconds machine,
                            std::chrono::nanoseconds slack = std::chrono::nanoseconds{0}) {
    return late - machine > slack;
}

}  // namespace kx::test
