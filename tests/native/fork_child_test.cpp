// A process forked while the kit's threads run: in the child, whatever those threads held or were
// doing is never waited for. Each check runs in a forked child, under an alarm that ends a child
// that hangs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/can_hooks.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/sleep.hpp"

namespace kx {
namespace {

using rt::StopToken;
using namespace std::chrono_literals;

// The sanitizer that tracks threads refuses to start one in a child forked past others.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_FORKED_CHILDREN_CANNOT_START_THREADS() \
    GTEST_SKIP() << "ThreadSanitizer starts no thread after a multi-threaded fork"
#else
#define SKIP_WHERE_FORKED_CHILDREN_CANNOT_START_THREADS()
#endif

// Runs `check` in a forked child: whether it returned true there within ten seconds.
template <class F>
bool holds_in_forked_child(F check) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string run_on(rt::Runtime& runtime) {
    auto task = runtime.spawn([](const StopToken&) { return std::string("ran"); });
    auto outcome = task.join(StopToken{});
    return outcome.ok() ? *outcome : outcome.error().message;
}

TEST(ForkedChild, CountsItsGeneration) {
    const std::uint64_t parent = rt::fork_generation();
    const rt::ForkStamp made_here;
    EXPECT_TRUE(holds_in_forked_child([&] {
        return rt::fork_generation() == parent + 1 && made_here.inherited() &&
               !rt::ForkStamp().inherited();
    }));
    EXPECT_EQ(rt::fork_generation(), parent);
    EXPECT_FALSE(made_here.inherited());
}

TEST(ForkedChild, MakesItsOwnPerProcessObjectsSeeingTheParentsLeftBehind) {
    static constinit rt::PerProcess<int> value;
    std::vector<int*> left_behind;
    auto get = [&] {
        return value.get([&](int* parents) {
            left_behind.push_back(parents);
            return new int(static_cast<int>(rt::fork_generation()));
        });
    };
    int* parents = get();
    EXPECT_EQ(get(), parents);  // made once per process
    EXPECT_TRUE(holds_in_forked_child([&] {
        int* own = get();
        return own != parents && *own == *parents + 1 && get() == own &&
               left_behind.back() == parents && *parents == *own - 1;
    }));
    EXPECT_EQ(get(), parents);
}

TEST(ForkedChild, RunsTasksOnRuntimesOfItsOwn) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_START_THREADS();
    // The parent's pools have threads, idle or busy, when the child is forked.
    rt::Runtime* parents[] = {&rt::bridge_runtime(), &rt::main_runtime(), *rt::collector_runtime()};
    for (rt::Runtime* runtime : parents) ASSERT_EQ(run_on(*runtime), "ran");
    auto busy =
        rt::bridge_runtime().spawn([](const StopToken& token) { (void)rt::sleep_for(10s, token); });
    EXPECT_TRUE(holds_in_forked_child([&] {
        rt::Runtime* own[] = {&rt::bridge_runtime(), &rt::main_runtime(), *rt::collector_runtime()};
        for (int i = 0; i < 3; ++i) {
            if (own[i] == parents[i] || own[i]->name() != parents[i]->name()) return false;
            if (run_on(*own[i]) != "ran") return false;
        }
        return true;
    }));
    busy.cancel();
    EXPECT_EQ(run_on(rt::bridge_runtime()), "ran");
}

TEST(ForkedChild, CanFdAdapterOfTheParentRefusesFramesUntilOneIsOpenedInTheChild) {
    modbus::set_can_tx_hook(
        [](std::uint8_t, std::uint32_t, std::vector<std::uint8_t>) { return Status{}; });
    modbus::set_can_rx_hook([](std::uint8_t, std::uint32_t, std::uint32_t) {
        return Result<modbus::CanFrame>(modbus::CanFrame{});
    });
    EXPECT_TRUE(holds_in_forked_child([] {
        const std::string inherited =
            "CAN FD adapter was inherited through fork and must be opened again in this process";
        Status sent = modbus::send_can_frame(1, 0x100, {1, 2});
        Result<modbus::CanFrame> received = modbus::receive_can_frame(1, 0x100, 1);
        bool all = modbus::can_adapter_inherited() && !sent.ok() &&
                   sent.error().message == inherited && !received.ok() &&
                   received.error().message == inherited;
        modbus::set_can_tx_hook(
            [](std::uint8_t, std::uint32_t, std::vector<std::uint8_t>) { return Status{}; });
        return all && !modbus::can_adapter_inherited() &&
               modbus::send_can_frame(1, 0x100, {1, 2}).ok();
    }));
    EXPECT_FALSE(modbus::can_adapter_inherited());
    EXPECT_TRUE(modbus::send_can_frame(1, 0x100, {1, 2}).ok());
    modbus::clear_can_tx_hook();
    modbus::clear_can_rx_hook();
}

}  // namespace
}  // namespace kx
