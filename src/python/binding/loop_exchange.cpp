#include "python/binding/loop_exchange.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "modbus/rtu_link.hpp"
#include "modbus/rtu_loop_call.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/loop_watch.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::py {

using modbus::RtuLoopCall;
using Step = RtuLoopCall::Step;
using Words = std::vector<std::uint16_t>;

// Runs `step` and hands the records it made to the log after it: a record's handler is Python
// code, and one that calls a blocking method of the same context moves the call to a worker,
// which must not happen while the step is still using the line.
template <class F>
void records_after(F&& step) {
    {
        log::DeferScope defer;
        step();
    }
    log::flush_deferred();
}

// One call on a loop. It begins before its awaitable is made and goes on once given its bridge.
// The loop's watch holds it while its descriptor is watched. Cancelling the future stops the
// bridge's token on the loop's thread, which ends the call there. Every member is touched by the
// loop's thread with the GIL held until the call is done or handed over, and by the worker alone
// after a hand-over.
class LoopCall final : public LoopWatch::Watcher, public std::enable_shared_from_this<LoopCall> {
public:
    LoopCall(std::shared_ptr<zelko::DeviceContext> context, zelko::DeviceContext::Guard guard,
             modbus::ModbusRtuClient& client, modbus::RegisterCall call, ReplyCompletion complete)
        : context_(std::move(context)),
          guard_(std::move(guard)),
          steps_(client, std::move(call)),
          complete_(std::move(complete)),
          fd_(client.readable_fd()) {}

    // A call dropped before its end (its loop closed while it was watched, or a hand-over that
    // never ran) leaves an attempt in flight abandoned; the guard then releases the lock.
    ~LoopCall() override {
        if (where_.load() != Where::Done) steps_.abandon();
    }

    LoopCall(const LoopCall&) = delete;
    LoopCall& operator=(const LoopCall&) = delete;

    const zelko::DeviceContext* context() const { return context_.get(); }

    // The first attempt, after the call's trace and slave selection, before the awaitable is
    // made: the request is on its way while the future and the watch are set up.
    void begin(modbus::RegisterBus& bus, modbus::RegisterLink& link,
               const modbus::RegisterCall& call) {
        Status began = panic_as_error([&] {
            records_after([&] {
                modbus::announce(bus, link, call);
                first_ = steps_.start();
            });
        });
        if (!began) first_ = Step{Step::Kind::Done, {}, std::move(began).error()};
    }
    // With the awaitable made: what the first attempt asks for. A loop that cannot watch the
    // descriptor leaves the wait for the reply to the bridge runtime.
    void attach(std::shared_ptr<BridgeCall> bridge) {
        bridge_ = std::move(bridge);
        Step first = std::move(*first_);
        first_.reset();
        guarded([&] {
            if (first.kind == Step::Kind::AwaitReply && !watch()) return hand_over();
            go(std::move(first));
        });
    }

    void readable() override {
        guarded([this] { go(steps_.readable()); });
    }
    std::optional<rt::Clock::time_point> wake_time() const override { return wake_time_; }
    void wake() override {
        wake_time_.reset();
        guarded([this] { go(steps_.deadline_passed()); });
    }

    void on_cancelled();
    void hand_over();

private:
    // hand_over() before the awaitable is made (this thread is about to wait for the lock the
    // call holds, before the call has a bridge): the call ends here, waiting as a worker would,
    // and its outcome is delivered once the awaitable is made.
    void finish_here();
    // Watches the descriptor and the call's token. False, with nothing watched, when the loop
    // cannot watch the descriptor.
    bool watch();
    enum class Where { Loop, Worker, Done };

    bool on_loop() const { return where_.load() == Where::Loop; }
    // Runs `step`; a C++ exception ends the call with a panic instead of crossing the
    // interpreter.
    template <class F>
    void guarded(F step);
    void go(Step step);
    void stop_watching();
    void finish(Result<Words> result);
    Result<Completion> completion_of_reply(Result<Words> result);

    std::shared_ptr<BridgeCall> bridge_;  // from attach()
    // What the first attempt asks for, from begin() until attach().
    std::optional<Step> first_;
    // Keeps the mutex the guard belongs to.
    std::shared_ptr<zelko::DeviceContext> context_;
    std::optional<zelko::DeviceContext::Guard> guard_;
    RtuLoopCall steps_;  // uses the client under the guard: declared after it, gone before it
    ReplyCompletion complete_;
    const int fd_;
    std::shared_ptr<LoopWatch> watch_;  // while the descriptor is watched
    std::optional<rt::Clock::time_point> wake_time_;
    std::atomic<Where> where_{Where::Loop};

    struct OnStop {
        LoopCall* call;
        void operator()() const noexcept {
            try {
                call->on_cancelled();
            } catch (...) {  // nothing here waits for the interpreter
            }
        }
    };
    // Last: detached before anything it reaches goes.
    std::optional<rt::StopCallback<OnStop>> on_stop_;
};

namespace {

// The calls this thread's loop runs, for hand_over_loop_calls. A forked child's are its own: those
// of its parent hold the parent's lines.
thread_local rt::ForkLocal<std::vector<std::weak_ptr<LoopCall>>> calls_on_this_thread;

void remember(const std::shared_ptr<LoopCall>& call) {
    std::vector<std::weak_ptr<LoopCall>>& calls = calls_on_this_thread.get();
    std::erase_if(calls, [](const auto& weak) { return weak.expired(); });
    calls.push_back(call);
}

}  // namespace

// --- the call ----------------------------------------------------------------------------------

bool LoopCall::watch() {
    std::shared_ptr<LoopWatch> watch = LoopWatch::of_running_loop(bridge_->target().loop.get());
    if (!watch || !watch->add(fd_, shared_from_this())) return false;
    watch_ = std::move(watch);
    // The future's done callback stops the token when the future is cancelled, on this thread.
    on_stop_.emplace(bridge_->token(), OnStop{this});
    return true;
}

template <class F>
void LoopCall::guarded(F step) {
    Status ran = panic_as_error([&] { records_after(step); });
    if (!ran && on_loop()) finish(std::move(ran).error());
}

void LoopCall::go(Step step) {
    if (!on_loop()) return;
    switch (step.kind) {
        case Step::Kind::AwaitReply:
            wake_time_ = step.deadline;
            watch_->wake_at(step.deadline);
            return;
        case Step::Kind::Done:
            finish(std::move(*step.result));
            return;
        case Step::Kind::Handover:
            hand_over();
            return;
    }
}

void LoopCall::stop_watching() {
    wake_time_.reset();
    // Last: the watch may hold the last reference to this call.
    if (auto watch = std::move(watch_)) watch->remove(fd_);
}

Result<Completion> LoopCall::completion_of_reply(Result<Words> result) {
    return panic_as_error([&] { return complete_(std::move(result)); });
}

void LoopCall::finish(Result<Words> result) {
    auto self = shared_from_this();
    where_ = Where::Done;
    stop_watching();
    guard_.reset();  // the next caller goes on while this one is delivered
    bridge_->complete_on_loop(completion_of_reply(std::move(result)));
}

void LoopCall::on_cancelled() {
    if (!on_loop()) return;  // a worker has it, and the bridge's token stops it
    auto self = weak_from_this().lock();
    if (!self) return;  // being dropped: its destructor abandons the attempt
    where_ = Where::Done;
    stop_watching();
    steps_.abandon();
    guard_.reset();
}

void LoopCall::finish_here() {
    // Nothing left to wait for. (The first attempt's records reach Python code only once the
    // attempt is made, so first_ is known whenever Python code can ask for the lock.)
    if (!first_ || first_->kind == Step::Kind::Done) return;
    Result<Words> result = panic_as_error([&] {
        GilRelease released;
        return steps_.finish_waiting(rt::StopToken::root());
    });
    guard_.reset();
    first_ = Step{Step::Kind::Done, {}, std::move(result)};
}

void LoopCall::hand_over() {
    if (!on_loop()) return;
    if (!bridge_) return finish_here();
    auto self = shared_from_this();
    where_ = Where::Worker;
    stop_watching();
    rt::bridge_runtime().spawn(bridge_->token(), [self](const rt::StopToken&) {
        self->bridge_->run([self](const rt::StopToken& token) -> Result<Completion> {
            Result<Words> result = self->steps_.finish_waiting(token);
            self->where_ = Where::Done;
            self->guard_.reset();
            return self->complete_(std::move(result));
        });
    });
}

std::shared_ptr<LoopCall> begin_on_loop(const std::shared_ptr<zelko::DeviceContext>& context,
                                        const std::function<modbus::RegisterCall()>& build,
                                        ReplyCompletion complete) {
    if (!awaitable_belongs_to_this_thread()) return nullptr;
    std::optional<zelko::DeviceContext::Guard> guard = context->try_lock();
    if (!guard) return nullptr;
    modbus::RegisterBus& bus = (**guard).bus;
    modbus::RegisterCall call = build();
    modbus::RegisterLink& link = modbus::link_for(bus, call);
    modbus::ModbusRtuClient* client = modbus::rtu_client_of(link);
    if (client == nullptr || !RtuLoopCall::fits(*client)) return nullptr;

    auto on_loop =
        std::make_shared<LoopCall>(context, std::move(*guard), *client, call, std::move(complete));
    remember(on_loop);
    on_loop->begin(bus, link, call);
    return on_loop;
}

void continue_on_loop(const std::shared_ptr<LoopCall>& call, std::shared_ptr<BridgeCall> bridge) {
    call->attach(std::move(bridge));
}

void hand_over_loop_calls(const zelko::DeviceContext& context) {
    for (const auto& weak : calls_on_this_thread.get()) {
        if (auto call = weak.lock(); call && call->context() == &context) call->hand_over();
    }
}

}  // namespace kx::py
