#include "python/binding/awaitable.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/loop_completions.hpp"
#include "python/logging/python_bridge.hpp"
#include "utils/runtime/blocking_region.hpp"
#include "utils/runtime/runtimes.hpp"

namespace kx::py {

namespace {

// The loop, context and completion queue of the bridge body running on this thread, so that a
// host callable calling the kit from inside a body, with no loop of its own, completes on the
// same loop.
struct BridgeScope {
    PyObject* loop;
    PyObject* context;
    const std::shared_ptr<LoopCompletions>* completions;
};
thread_local BridgeScope* current_scope = nullptr;

// Makes `scope` the current one for its lifetime and then restores the one it replaced: a body
// may run inside another one on the same thread (a join runs a task that has not started yet).
class ScopeEntry {
public:
    explicit ScopeEntry(BridgeScope& scope) : outer_(std::exchange(current_scope, &scope)) {}
    ~ScopeEntry() { current_scope = outer_; }
    ScopeEntry(const ScopeEntry&) = delete;
    ScopeEntry& operator=(const ScopeEntry&) = delete;

private:
    BridgeScope* outer_;
};

// Process-lifetime Python callables, looked up on first use (under the GIL, see fill_once).
PyObject* attribute_of(const char* module, const char* name) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
}

PyObject* running_loop_lookup = nullptr;
PyObject* loop_if_running_lookup = nullptr;
PyObject* copy_context_lookup = nullptr;

PyObject* get_running_loop_fn() {
    return fill_once(running_loop_lookup,
                     [] { return attribute_of("asyncio", "get_running_loop"); });
}

// The running loop, or None: nothing raised when none runs.
PyObject* loop_if_running_fn() {
    return fill_once(loop_if_running_lookup,
                     [] { return attribute_of("asyncio", "_get_running_loop"); });
}

PyObject* copy_context_fn() {
    return fill_once(copy_context_lookup,
                     [] { return attribute_of("contextvars", "copy_context"); });
}

// What the done callback needs: the means to stop the body.
struct CancelHook {
    rt::StopToken token;
};

constexpr const char* kCancelCapsule = "kx.cancel_hook";

void destroy_cancel_hook(PyObject* capsule) {
    delete static_cast<CancelHook*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// done callback: a cancelled future stops the body.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    const MethodNames* names = method_names();
    if (!names) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethodObjArgs(future, names->cancelled, nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) {
        auto* hook = static_cast<CancelHook*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
        // A call on the loop's thread ends here: its references die at once (see LoopWatch).
        GilAcquire gil;
        if (hook) gil.run([&] { hook->token.request_stop(); });
    }
    Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_kx_on_done", on_done, METH_O, nullptr};

// Adds the done callback that stops the call when its future is cancelled. False with an
// exception set when it could not be added.
bool watch_cancellation(FutureTarget& target, const rt::StopToken& token) {
    const MethodNames* names = method_names();
    if (!names) return false;
    auto* hook = new CancelHook{token};
    Ref capsule = Ref::steal(PyCapsule_New(hook, kCancelCapsule, destroy_cancel_hook));
    if (!capsule) {
        delete hook;
        return false;
    }
    Ref callback = Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
    if (!callback) return false;
    Ref added = Ref::steal(PyObject_CallMethodObjArgs(target.future.get(), names->add_done_callback,
                                                      callback.get(), nullptr));
    if (!added) return false;
    target.on_cancel = SharedObject(callback.get());
    return true;
}

}  // namespace

BridgeCall::BridgeCall(rt::StopToken token, std::shared_ptr<FutureTarget> target,
                       std::shared_ptr<LoopCompletions> completions, bool on_loop_thread)
    : token_(std::move(token)),
      target_(std::move(target)),
      completions_(std::move(completions)),
      lane_(completions_),
      on_loop_thread_(on_loop_thread),
      slots_(completions_ && rt::Runtime::current() == nullptr ? completions_->body_slots()
                                                               : nullptr) {}

void BridgeCall::complete_on_loop(Result<Completion> outcome) {
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;  // it has its outcome
    // Re-entrant on the loop's thread, which holds the GIL: the future, loop and context die
    // here at once instead of waiting for another thread to take the GIL.
    GilAcquire gil;
    gil.run([&] {
        log::HandOverPoint outcome_here;
        if (tally_ && !tally_->settled()) {
            if (!log::hand_over_call_records(tally_)) {
                outcome = Result<Completion>(raising(log::take_interrupt()));
            }
        }
        FinishedCall finished{std::move(target_), std::move(outcome)};
        complete_now(finished, LoopState::Running);  // the call came from the running loop
    });
}

Result<Completion> BridgeCall::run_in_scope(BodyRef body, void* arg) {
    BridgeScope scope{target_->loop.get(), target_->context.get(), &completions_};
    ScopeEntry entered(scope);
    rt::TallyScope counted(tally_, lane_);
    return panic_as_error([&] { return body(arg, token_); });
}

bool BridgeCall::abandoned() {
    if (token_.stop_requested()) return true;
    // The future's own state: cancelling it stops the token only once its done callback runs,
    // a turn of the loop later.
    GilAcquire gil(GilAcquire::Glance{});
    if (!gil) return false;  // the interpreter finalizes: the token alone tells
    return gil.run([&] {
        const MethodNames* names = method_names();
        if (!names) {
            PyErr_Clear();
            return false;
        }
        Ref cancelled = Ref::steal(
            PyObject_CallMethodObjArgs(target_->future.get(), names->cancelled, nullptr));
        if (!cancelled) {
            PyErr_Clear();
            return false;
        }
        return PyObject_IsTrue(cancelled.get()) == 1;
    });
}

void BridgeCall::deliver(Result<Completion> outcome) {
    // One outcome per awaitable: a later one goes nowhere (it holds no Python object).
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    // A user who awaits the call finds the records of its work logged, handed over by the
    // thread that did that work, as Python's logging would.
    log::HandOverPoint outcome_here;
    FinishedCall finished{std::move(target_), std::move(outcome)};
    if (!completions_) return schedule_completion_alone(std::move(finished), tally_);
    std::shared_ptr<LoopCompletions> completions = std::exchange(completions_, nullptr);
    if (!tally_ || tally_->settled()) {
        completions->post(std::move(finished));
    } else {
        completions->post_after_records(std::move(tally_), std::move(finished));
    }
}

namespace {

// The body runs now: in a slot of its loop where the loop has slots.
void run_now(std::shared_ptr<BridgeCall> call, std::function<void(BridgeCall&)> run) {
    if (!call->slots()) return run(*call);
    run_holding_slot(std::move(call), std::move(run));
}

}  // namespace

void start_on_bridge(std::shared_ptr<BridgeCall> call, std::function<void(BridgeCall&)> run,
                     Room room) {
    rt::StopToken token = call->token();
    rt::TallyScope counted_by_the_body;  // run() counts the body's records as the call's
    rt::bridge_runtime().spawn(std::move(token), [call = std::move(call), run = std::move(run),
                                                  room](const rt::StopToken&) mutable {
        if (room == Room::WaitForIt) return run_when_room(std::move(call), std::move(run));
        run_now(std::move(call), std::move(run));
    });
}

void run_when_room(std::shared_ptr<BridgeCall> call, std::function<void(BridgeCall&)> run) {
    if (log::park_until_room([call, run] { start_on_bridge(call, run, Room::Waited); })) return;
    run_now(std::move(call), std::move(run));
}

void run_holding_slot(std::shared_ptr<BridgeCall> call, std::function<void(BridgeCall&)> run) {
    struct Slot {
        std::shared_ptr<rt::StartSlots> slots;
        ~Slot() { slots->leave(); }
    };
    std::shared_ptr<rt::StartSlots> slots = call->slots();
    const rt::StopToken token = call->token();
    const bool now = slots->enter_or_park(token, [call, run, slots](bool granted) mutable {
        if (!granted) {
            // A call its caller gave up while it waited never runs: the robot gets no command
            // its caller abandoned. Its body goes, and what it holds (the lock) with it, before
            // its one outcome, cancelled (the future has it already).
            run = nullptr;
            return call->deliver(Result<Completion>(Error::cancelled()));
        }
        const bool outermost = rt::StartSlots::begin_handing_here();
        {
            Slot slot{std::move(slots)};  // freed once the outcome is on its way
            if (call->abandoned()) {
                run = nullptr;
                call->deliver(Result<Completion>(Error::cancelled()));
            } else {
                run(*call);
            }
        }
        if (outermost) rt::StartSlots::run_handed_here();
    });
    if (!now) return;
    const bool outermost = rt::StartSlots::begin_handing_here();
    {
        // A call that finds a place at once may still have waited (for its lock, or in the
        // pool's queue) while its caller gave it up: its token tells once the loop has turned.
        Slot slot{std::move(slots)};
        if (call->token().stop_requested()) {
            run = nullptr;
            call->deliver(Result<Completion>(Error::cancelled()));
        } else {
            run(*call);
        }
    }
    if (outermost) rt::StartSlots::run_handed_here();
}

PyObject* make_awaitable(BridgeStart start, Ref running_loop) {
    // Its completion could never be delivered.
    if (interpreter_exiting()) {
        PyErr_SetString(PyExc_RuntimeError, kAwaitableAfterFinalization);
        return nullptr;
    }
    Ref loop, context;
    std::shared_ptr<LoopCompletions> completions;
    // A loop that runs on this thread owns the awaitable, inside a bridge body too.
    if (!running_loop && current_scope) running_loop = running_loop_here();
    const bool on_loop_thread = running_loop || current_scope == nullptr;
    if (!on_loop_thread) {
        loop = Ref::borrow(current_scope->loop);
        context = Ref::borrow(current_scope->context);
        completions = *current_scope->completions;
    } else {
        if (running_loop) {
            loop = std::move(running_loop);
        } else {
            PyObject* get_loop = get_running_loop_fn();
            if (!get_loop) return nullptr;
            loop = Ref::steal(PyObject_CallNoArgs(get_loop));
            if (!loop) return nullptr;
        }
        completions = LoopCompletions::of_running_loop(loop.get());
        PyObject* copy_ctx = copy_context_fn();
        if (!copy_ctx) return nullptr;
        context = Ref::steal(PyObject_CallNoArgs(copy_ctx));
        if (!context) return nullptr;
    }
    const MethodNames* names = method_names();
    if (!names) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), names->create_future, nullptr));
    if (!future) return nullptr;

    rt::StopToken token = rt::StopToken::root();
    auto target = std::make_shared<FutureTarget>(FutureTarget{
        SharedObject(loop.get()), SharedObject(context.get()), SharedObject(future.get()), {}});
    auto call = std::make_shared<BridgeCall>(token, target, std::move(completions), on_loop_thread);
    start(call);

    // After the start, so that the request of a call on the loop's thread is on its way
    // meanwhile. Nothing can cancel the future before it is returned, and a call that ended
    // already has nothing left to stop.
    if (call->finished()) return future.release();
    if (!watch_cancellation(*target, token)) {
        token.request_stop();
        return nullptr;
    }
    return future.release();
}

Ref running_loop_here() {
    if (interpreter_exiting()) return {};
    if (current_scope) {
        // Inside a bridge body a loop seldom runs: asked without raising.
        PyObject* get_loop = loop_if_running_fn();
        Ref loop = get_loop ? Ref::steal(PyObject_CallNoArgs(get_loop)) : Ref();
        if (!loop) PyErr_Clear();
        return loop && loop.get() != Py_None ? loop : Ref();
    }
    PyObject* get_loop = get_running_loop_fn();
    Ref loop = get_loop ? Ref::steal(PyObject_CallNoArgs(get_loop)) : Ref();
    if (!loop) PyErr_Clear();
    return loop;
}

PyObject* make_awaitable(AwaitableBody body) {
    return make_awaitable([body = std::move(body)](std::shared_ptr<BridgeCall> call) mutable {
        run_on_bridge(std::move(call), std::move(body));
    });
}

}  // namespace kx::py
