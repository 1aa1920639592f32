// A process forked while the kit's threads run: in the child, whatever those threads held or were
// doing is never waited for. Each check runs in a forked child, under an alarm that ends a child
// that hangs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/can_hooks.hpp"
#include "modbus/rtu_client.hpp"
#include "serial/byte_stream.hpp"
#include "utils/runtime/deadline_stops.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/sleep.hpp"
#include "zelko/device.hpp"

namespace kx {
namespace {

using rt::StopToken;
using namespace std::chrono_literals;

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

// Holds `context`'s lock on a thread of its own until released.
class LockHolder {
public:
    explicit LockHolder(zelko::DeviceContext& context)
        : thread_([this, &context] {
              auto guard = context.lock(StopToken{});
              held_.store(true);
              while (!release_.load()) std::this_thread::sleep_for(1ms);
          }) {
        while (!held_.load()) std::this_thread::sleep_for(1ms);
    }
    ~LockHolder() {
        release_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// A line that only notes that it was closed.
class ClosableLine final : public serial::ByteStream {
public:
    explicit ClosableLine(std::shared_ptr<bool> closed) : closed_(std::move(closed)) {}
    Result<std::size_t> write(std::span<const std::uint8_t> bytes, rt::Clock::time_point) override {
        return bytes.size();
    }
    Result<std::size_t> read(std::span<std::uint8_t>, rt::Clock::time_point) override {
        return std::size_t{0};
    }
    void discard_input() override {}
    Status close() override {
        *closed_ = true;
        return {};
    }

private:
    std::shared_ptr<bool> closed_;
};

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

// The sanitizer that tracks threads starts none in a child forked past others: this check is
// built where a child can start threads (the plain and address-sanitized builds).
#if !defined(__SANITIZE_THREAD__)
std::string run_on(rt::Runtime& runtime) {
    auto task = runtime.spawn([](const StopToken&) { return std::string("ran"); });
    auto outcome = task.join(StopToken{});
    return outcome.ok() ? *outcome : outcome.error().message;
}

TEST(ForkedChild, RunsTasksOnRuntimesOfItsOwn) {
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

TEST(ForkedChild, StopsItsOwnTokensAtTheirDeadlines) {
    // The parent's task sleeps towards a deadline far off when the child is forked. It is given
    // the time to start and settle first: a parent's thread caught inside an allocation at the
    // fork would leave the address sanitizer's allocator locked in the child (its allocator, unlike
    // the C library's, does not make itself whole after a fork).
    const StopToken far = rt::child_stopped_after(StopToken::root(), 1h);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(holds_in_forked_child([] {
        std::atomic<bool> stopped{false};
        const StopToken near = rt::child_stopped_after(StopToken::root(), 20ms);
        rt::StopCallback seen(near, [&]() noexcept { stopped = true; });
        const auto until = rt::Clock::now() + 5s;
        while (!stopped && rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
        return stopped.load();
    }));
    EXPECT_FALSE(far.stop_requested());
}
#endif

TEST(ForkedChild, TakesOverAnInheritedContextWithoutTransportWhoseLockAParentThreadHeld) {
    auto context = zelko::default_device_context();
    LockHolder holder(*context);
    EXPECT_TRUE(holds_in_forked_child([&] {
        if (context->inherited_with_transport()) return false;
        auto guard = context->lock_until(rt::Clock::now() + 5s, StopToken{});
        if (!guard.ok()) return false;
        guard->unlock();
        return context->try_lock().has_value();
    }));
    EXPECT_FALSE(context->try_lock().has_value());  // the parent's holder keeps it
}

TEST(ForkedChild, RefusesAnInheritedContextWithItsLineOpenAndDropsTheLineOnDisconnect) {
    auto closed = std::make_shared<bool>(false);
    auto client =
        std::make_unique<modbus::ModbusRtuClient>(std::make_unique<ClosableLine>(closed), 1);
    auto context = zelko::make_device_context(
        zelko::modbus_device_state("/dev/ttyUSB0", 1000000, 1, std::move(client)));
    LockHolder holder(*context);  // a call of the parent in flight on the line
    EXPECT_TRUE(holds_in_forked_child([&] {
        auto refused = [&](const Status& s) {
            return !s.ok() && s.error().kind == ErrorKind::Runtime &&
                   s.error().message == zelko::kContextInheritedThroughFork;
        };
        auto status_of = [](auto result) -> Status {
            if (!result.ok()) return std::move(result).error();
            return {};
        };
        bool all = context->inherited_with_transport() &&
                   refused(status_of(context->lock(StopToken{}))) &&
                   refused(status_of(context->lock_until(rt::Clock::now() + 1s, StopToken{}))) &&
                   !context->try_lock().has_value();
        all = all && !*closed && context->disconnect(StopToken{}).ok() && *closed;
        // Still refused after the line is dropped; disconnecting again is harmless.
        return all && refused(status_of(context->lock(StopToken{}))) &&
               context->disconnect(StopToken{}).ok();
    }));
    EXPECT_FALSE(*closed);
    EXPECT_FALSE(context->inherited_with_transport());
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
