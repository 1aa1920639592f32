#include "python/binding/loop_exchange.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "modbus/loop_takeover.hpp"
#include "modbus/rtu_loop_call.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/loop_watch.hpp"
#include "python/logging/python_bridge.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::py {

using modbus::RtuLoopCall;
using Step = RtuLoopCall::Step;
using Words = std::vector<std::uint16_t>;

// One call on a loop. It begins before its awaitable is made and goes on once given its bridge.
// The loop's watch holds it while its descriptor is watched. Cancelling the future stops the
// bridge's token on the loop's thread, which ends the call there.
//
// Who runs its steps is its StepOwner's to say: the loop's thread, with the GIL held, from its
// callbacks, or a worker once the call is moved to it or taken over (the steps, the guard and the
// line's turn are then the worker's alone; a takeover asked for during a step waits for its end).
// The watch, the wake time and the first step are the loop thread's alone; the bridge and an
// outcome made before it pass between the loop and a worker under `handoff_mu_`.
class LoopCall final : public LoopWatch::Watcher,
                       public rt::ContentionHook,
                       public modbus::OverdueWatch::Call,
                       public std::enable_shared_from_this<LoopCall> {
public:
    // `loop_watch`: the watch the loop has already, if any.
    LoopCall(std::shared_ptr<zelko::DeviceContext> context, zelko::DeviceContext::Guard guard,
             modbus::ModbusRtuClient& client, std::shared_ptr<LoopWatch> loop_watch,
             ReplyCompletion complete)
        : context_(std::move(context)),
          guard_(std::move(guard)),
          steps_(client),
          complete_(std::move(complete)),
          file_{client.readable_fd(), client.stream_id()},
          loop_thread_(std::this_thread::get_id()),
          loop_watch_(std::move(loop_watch)) {}

    // A call dropped while its loop has it (its loop closed while it was watched, or it never
    // began) leaves an attempt in flight abandoned; the guard then releases the lock.
    ~LoopCall() override {
        if (!owner_.done()) steps_.abandon();
    }

    LoopCall(const LoopCall&) = delete;
    LoopCall& operator=(const LoopCall&) = delete;

    // The line's turn for the first attempt, when the line is free at once.
    bool take_line() { return steps_.take_line(); }
    // Makes the call on the locked state and, unless that ended it, makes its first attempt after
    // its trace and slave selection, before the awaitable is made: the request is on its way
    // while the future and the watch are set up. False, with nothing done, when the call must
    // wait for something first.
    bool begin(zelko::DeviceState& state, modbus::RegisterLink& link, const LoopCallMaker& make);
    // With the awaitable made: what the first attempt asks for. A loop that cannot watch the
    // descriptor leaves the wait for the reply to a worker.
    void attach(std::shared_ptr<BridgeCall> bridge);

    void readable() override {
        loop_step([this] { go(steps_.readable()); });
    }
    std::optional<rt::Clock::time_point> wake_time() const override { return wake_time_; }
    void wake() override {
        wake_time_.reset();
        loop_step([this] { go(steps_.deadline_passed()); });
    }

    void contended(bool waiter_blocks) override {
        // A call that this loop's own thread queues without blocking leaves the loop running,
        // and the loop serves this call first.
        if (!waiter_blocks && std::this_thread::get_id() == loop_thread_) return;
        take_over();
    }
    void overdue() override { take_over(); }

    void on_cancelled();

private:
    // Runs `step` as one step of the loop's, unless a worker has the call.
    template <class F>
    void loop_step(F step);
    void go(Step step);
    // Any thread: the call goes on on a worker unless a step runs (it moves the call as it ends).
    void take_over();
    void start_worker();
    // On the worker: the rest of the call, and its outcome delivered.
    void continue_on_worker();
    // The outcome of work a worker did before attach(), whose records it handed over: to the
    // awaitable, or kept for attach().
    void hand_on_early(Result<Completion> outcome);
    // Watches the descriptor and the call's token. False, with nothing watched, when the loop
    // cannot watch the descriptor.
    bool watch(PyObject* loop, const rt::StopToken& token);
    void stop_watching();
    // On the loop, in a step: the outcome completes the future now.
    void finish(Result<Words> result);
    // The call is over: the line, the lock and the watch of its due time go.
    void release();
    Result<Completion> completion_of_reply(Result<Words> result);

    modbus::StepOwner owner_;
    std::mutex handoff_mu_;                    // leaf
    std::shared_ptr<BridgeCall> bridge_;       // from attach(); under handoff_mu_
    std::optional<Result<Completion>> early_;  // a worker's outcome made before attach()
    std::optional<Step> first_;                // what the first attempt asked for
    // Keeps the mutex the guard belongs to.
    std::shared_ptr<zelko::DeviceContext> context_;
    std::optional<zelko::DeviceContext::Guard> guard_;
    RtuLoopCall steps_;  // uses the client under the guard: declared after it, gone before it
    ReplyCompletion complete_;
    const WatchedFile file_;
    const std::thread::id loop_thread_;
    std::shared_ptr<LoopWatch> loop_watch_;  // the loop's, from begin to attach
    std::shared_ptr<LoopWatch> watch_;       // while the descriptor is watched
    std::optional<rt::Clock::time_point> wake_time_;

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

// --- the call ----------------------------------------------------------------------------------

bool LoopCall::begin(zelko::DeviceState& state, modbus::RegisterLink& link,
                     const LoopCallMaker& make) {
    bool to_worker = false;
    {
        std::optional<Result<modbus::RegisterCall>> made;
        Status began = panic_as_error([&] { made = make(state); });
        if (began && !made) return false;
        Step first;
        if (began && made->ok()) {
            began = panic_as_error([&] {
                modbus::announce(state.bus, link, **made);
                first = steps_.start(std::move(**made), weak_from_this());
            });
        } else if (began) {
            began = std::move(*made).error();  // the call ended before anything was sent
        }
        if (!began) first = Step{Step::Kind::Done, {}, std::move(began).error()};
        switch (first.kind) {
            case Step::Kind::Done:
                owner_.finish();
                release();
                break;
            case Step::Kind::MoveToWorker:
                owner_.move_to_worker();
                to_worker = true;
                break;
            case Step::Kind::AwaitReply:
                set_due(first.deadline);
                modbus::OverdueWatch::process_wide().watch(weak_from_this());
                guard_->notify_contention(weak_from_this());
                to_worker = owner_.end_step();
                break;
        }
        first_ = std::move(first);
        // Before the records: a handler that waits for the lock must find the worker started.
        if (to_worker) start_worker();
    }
    return true;
}

void LoopCall::attach(std::shared_ptr<BridgeCall> bridge) {
    // Taken before the bridge is shared: a worker may deliver through it from then on.
    PyObject* loop = bridge->target().loop.get();  // the running loop of this thread
    const rt::StopToken token = bridge->token();
    std::optional<Result<Completion>> early;
    {
        std::lock_guard g(handoff_mu_);
        bridge_ = std::move(bridge);
        early = std::exchange(early_, std::nullopt);
    }
    if (early) return bridge_->complete_on_loop(std::move(*early));
    Step first = std::move(*first_);
    first_.reset();
    if (first.kind == Step::Kind::Done) {
        return bridge_->complete_on_loop(completion_of_reply(std::move(*first.result)));
    }
    // Moved to a worker or taken over: the worker delivers.
    if (first.kind != Step::Kind::AwaitReply || !owner_.on_loop()) return;
    if (!watch(loop, token)) return take_over();
    if (!watch_) return;  // ended by its token meanwhile
    // Also what ends the watch of a call taken over from now on, should no input come.
    wake_time_ = first.deadline;
    watch_->wake_at(first.deadline);
}

template <class F>
void LoopCall::loop_step(F step) {
    auto self = shared_from_this();  // stop_watching() may drop the watch's reference
    {
        // The step works for the call: its records reach their handlers before the call's
        // outcome, and a handler's interrupt becomes it.
        log::CallStep for_the_call(bridge_->tally_slot(), bridge_->lane());
        if (!owner_.begin_step()) {
            stop_watching();  // a worker has it, or it is over
        } else {
            Status ran = panic_as_error(step);
            // A C++ exception ends the call with a panic instead of crossing the interpreter.
            if (!ran && owner_.in_step()) finish(std::move(ran).error());
            if (owner_.end_step()) {
                stop_watching();
                start_worker();
            }
        }
    }
}

void LoopCall::go(Step step) {
    switch (step.kind) {
        case Step::Kind::AwaitReply:
            wake_time_ = step.deadline;
            set_due(step.deadline);
            watch_->wake_at(step.deadline);
            return;
        case Step::Kind::Done:
            finish(std::move(*step.result));
            return;
        case Step::Kind::MoveToWorker:
            owner_.move_to_worker();
            stop_watching();
            start_worker();
            return;
    }
}

void LoopCall::take_over() {
    if (owner_.take_over()) start_worker();
}

void LoopCall::start_worker() {
    // The worker goes on as the call (its bridge counts the records), not as the thread that
    // moves it there: a loop's callback must not wait for a worker.
    rt::TallyScope counted_by_the_call;
    rt::bridge_runtime().spawn(
        [self = shared_from_this()](const rt::StopToken&) { self->continue_on_worker(); });
}

void LoopCall::continue_on_worker() {
    auto rest = [this](const rt::StopToken& token) -> Result<Completion> {
        Result<Words> result = Error::cancelled();
        {
            result = panic_as_error([&] { return steps_.finish_waiting(token); });
            owner_.finish();
            release();
        }
        return completion_of_reply(std::move(result));
    };
    std::shared_ptr<BridgeCall> bridge;
    {
        std::lock_guard g(handoff_mu_);
        bridge = bridge_;
    }
    if (bridge) return bridge->run(rest);
    // Before the awaitable is made: the work counts its records in a tally of its own, which
    // this worker hands over before its outcome, so that whoever awaits the call finds them
    // logged.
    rt::TallyRef tally;
    std::optional<Result<Completion>> outcome;
    {
        rt::TallyScope counted(tally);
        outcome = rest(rt::StopToken::root());
    }
    {
        log::HandOverPoint outcome_here;
        rt::Runtime::Leave handlers_may_call_the_kit;
        if (SharedObject interrupt = log::hand_over_worker_records(tally); interrupt.get()) {
            outcome = Result<Completion>(raising(std::move(interrupt)));
        }
    }
    hand_on_early(std::move(*outcome));
}

void LoopCall::hand_on_early(Result<Completion> outcome) {
    std::shared_ptr<BridgeCall> bridge;
    {
        std::lock_guard g(handoff_mu_);
        // The awaitable is not made yet: the outcome waits for it.
        if (!bridge_) {
            early_ = std::move(outcome);
            return;
        }
        bridge = bridge_;
    }
    bridge->deliver(std::move(outcome));
}

bool LoopCall::watch(PyObject* loop, const rt::StopToken& token) {
    std::shared_ptr<LoopWatch> watch = std::move(loop_watch_);
    if (!watch) watch = LoopWatch::of_running_loop(loop);
    if (!watch || !watch->add(file_, shared_from_this())) return false;
    watch_ = std::move(watch);
    // The future's done callback stops the token when the future is cancelled, on this thread.
    on_stop_.emplace(token, OnStop{this});
    return true;
}

void LoopCall::stop_watching() {
    wake_time_.reset();
    // Last: the watch may hold the last reference to this call.
    if (auto watch = std::move(watch_)) watch->remove(file_.fd, this);
}

Result<Completion> LoopCall::completion_of_reply(Result<Words> result) {
    return panic_as_error([&] { return complete_(std::move(result)); });
}

void LoopCall::finish(Result<Words> result) {
    owner_.finish();
    stop_watching();
    release();  // the next caller goes on while this one is delivered
    bridge_->complete_on_loop(completion_of_reply(std::move(result)));
}

void LoopCall::release() {
    // An attempt still in flight (a step that panicked, a cancellation) is abandoned, and a line
    // taken for an attempt that never began is let go.
    steps_.abandon();
    modbus::OverdueWatch::process_wide().forget(weak_from_this());
    guard_.reset();
}

void LoopCall::on_cancelled() {
    auto self = weak_from_this().lock();
    if (!self) return;  // being dropped: its destructor abandons the attempt
    // A worker that has it stops at the bridge's token.
    if (!owner_.begin_step()) return stop_watching();
    owner_.finish();
    stop_watching();
    release();
}

std::shared_ptr<LoopCall> begin_on_loop(PyObject* loop,
                                        const std::shared_ptr<zelko::DeviceContext>& context,
                                        const modbus::Request& routed_as, const LoopCallMaker& make,
                                        ReplyCompletion complete) {
    std::optional<zelko::DeviceContext::Guard> guard = context->try_lock();
    if (!guard) return nullptr;
    zelko::DeviceState& state = **guard;
    modbus::RegisterLink& link = modbus::link_for(state.bus, routed_as);
    modbus::ModbusRtuClient* client = link.rtu_client();
    if (client == nullptr || !RtuLoopCall::fits(*client)) return nullptr;

    auto on_loop = std::make_shared<LoopCall>(context, std::move(*guard), *client,
                                              LoopWatch::made_for(loop), std::move(complete));
    // Another context's exchange on the line is waited for on a worker. The wait for a quiet
    // line that the request may owe is asked once its slave is selected and the line set to its
    // context's speed (begin()).
    if (!on_loop->take_line()) return nullptr;
    if (!on_loop->begin(state, link, make)) return nullptr;
    return on_loop;
}

void continue_on_loop(const std::shared_ptr<LoopCall>& call, std::shared_ptr<BridgeCall> bridge) {
    call->attach(std::move(bridge));
}

}  // namespace kx::py
