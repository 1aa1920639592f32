#include "python/binding/loop_exchange.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "modbus/rtu_link.hpp"
#include "modbus/rtu_loop_call.hpp"
#include "python/binding/gil.hpp"
#include "utils/runtime/runtimes.hpp"

namespace kx::py {

namespace {

using modbus::RtuLoopCall;
using Step = RtuLoopCall::Step;
using Words = std::vector<std::uint16_t>;

// One call on a loop. Its callables hold it through capsules: the reader strongly while it is
// registered, the timer and the done callback weakly, so no cycle through Python objects keeps
// it. Every member is touched by the loop's thread with the GIL held until the call is done or
// handed over, and by the worker alone after a hand-over.
class LoopCall final : public std::enable_shared_from_this<LoopCall> {
public:
    LoopCall(std::shared_ptr<BridgeCall> bridge, std::shared_ptr<zelko::DeviceContext> context,
             zelko::DeviceContext::Guard guard, modbus::ModbusRtuClient& client,
             modbus::RegisterCall call, ReplyCompletion complete)
        : bridge_(std::move(bridge)),
          context_(std::move(context)),
          guard_(std::move(guard)),
          steps_(client, std::move(call)),
          complete_(std::move(complete)),
          fd_(client.readable_fd()) {}

    // A call dropped before its end (its loop closed with the reader registered, or a hand-over
    // that never ran) leaves an attempt in flight abandoned; the guard then releases the lock.
    ~LoopCall() {
        if (where_.load() != Where::Done) steps_.abandon();
    }

    LoopCall(const LoopCall&) = delete;
    LoopCall& operator=(const LoopCall&) = delete;

    const zelko::DeviceContext* context() const { return context_.get(); }

    // Registers the reader and the done callback. False, with nothing registered and no
    // exception set, when the loop refuses either.
    bool watch();
    // The first attempt.
    void begin() { go(steps_.start()); }
    void go(Step step);
    // Ends the call on the loop with `error` (a C++ exception escaped a step).
    void fail(Error error) {
        if (on_loop()) finish(std::move(error));
    }

    void on_readable() { go(steps_.readable()); }
    void on_deadline() {
        timer_ = SharedObject();
        armed_for_.reset();
        go(steps_.deadline_passed());
    }
    void on_cancelled();
    void hand_over();

    bool on_loop() const { return where_.load() == Where::Loop; }

private:
    enum class Where { Loop, Worker, Done };

    PyObject* loop() const { return bridge_->target().loop.get(); }
    bool arm_timer(rt::Clock::time_point deadline);
    void stop_watching();
    void finish(Result<Words> result);
    Result<Completion> completion_of_reply(Result<Words> result);

    std::shared_ptr<BridgeCall> bridge_;
    // Keeps the mutex the guard belongs to.
    std::shared_ptr<zelko::DeviceContext> context_;
    std::optional<zelko::DeviceContext::Guard> guard_;
    RtuLoopCall steps_;  // uses the client under the guard: declared after it, gone before it
    ReplyCompletion complete_;
    const int fd_;
    bool reading_ = false;
    SharedObject timer_;
    std::optional<rt::Clock::time_point> armed_for_;
    std::atomic<Where> where_{Where::Loop};
};

// The calls this thread's loop runs, for hand_over_loop_calls.
thread_local std::vector<std::weak_ptr<LoopCall>> calls_on_this_thread;

void remember(const std::shared_ptr<LoopCall>& call) {
    std::erase_if(calls_on_this_thread, [](const auto& weak) { return weak.expired(); });
    calls_on_this_thread.push_back(call);
}

// --- the callables -----------------------------------------------------------------------------

constexpr const char* kStrongCapsule = "kx.loop_call";
constexpr const char* kWeakCapsule = "kx.loop_call_weak";

void drop_strong(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopCall>*>(PyCapsule_GetPointer(capsule, kStrongCapsule));
}

void drop_weak(PyObject* capsule) {
    delete static_cast<std::weak_ptr<LoopCall>*>(PyCapsule_GetPointer(capsule, kWeakCapsule));
}

std::shared_ptr<LoopCall> call_of(PyObject* capsule) {
    if (PyCapsule_IsValid(capsule, kStrongCapsule)) {
        return *static_cast<std::shared_ptr<LoopCall>*>(
            PyCapsule_GetPointer(capsule, kStrongCapsule));
    }
    if (PyCapsule_IsValid(capsule, kWeakCapsule)) {
        return static_cast<std::weak_ptr<LoopCall>*>(PyCapsule_GetPointer(capsule, kWeakCapsule))
            ->lock();
    }
    return nullptr;
}

// Runs `step` on the call behind `capsule`, if it is still there; a C++ exception becomes the
// call's panic instead of crossing the interpreter.
template <class F>
void guarded(LoopCall& call, F step) {
    try {
        step(call);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        call.fail(Error::panic(e.what()));
    } catch (...) {
        call.fail(Error::panic("unknown C++ exception"));
    }
}

template <class F>
PyObject* on_call(PyObject* capsule, F step) {
    // A copy: the step may drop the capsule's own reference.
    if (std::shared_ptr<LoopCall> call = call_of(capsule)) guarded(*call, step);
    Py_RETURN_NONE;
}

PyObject* reader_fired(PyObject* capsule, PyObject*) {
    return on_call(capsule, [](LoopCall& call) { call.on_readable(); });
}

PyObject* timer_fired(PyObject* capsule, PyObject*) {
    return on_call(capsule, [](LoopCall& call) { call.on_deadline(); });
}

// The future's done callback: only a cancellation concerns the call.
PyObject* future_done(PyObject* capsule, PyObject* future) {
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get()) != 1) Py_RETURN_NONE;
    return on_call(capsule, [](LoopCall& call) { call.on_cancelled(); });
}

PyMethodDef reader_def = {"_kx_reply_readable", reader_fired, METH_NOARGS, nullptr};
PyMethodDef timer_def = {"_kx_attempt_bound", timer_fired, METH_NOARGS, nullptr};
PyMethodDef done_def = {"_kx_exchange_done", future_done, METH_O, nullptr};

// A callable of `def` holding the call strongly or weakly.
Ref callable(PyMethodDef* def, const std::shared_ptr<LoopCall>& call, bool strong) {
    Ref capsule;
    if (strong) {
        auto* held = new std::shared_ptr<LoopCall>(call);
        capsule = Ref::steal(PyCapsule_New(held, kStrongCapsule, drop_strong));
        if (!capsule) delete held;
    } else {
        auto* held = new std::weak_ptr<LoopCall>(call);
        capsule = Ref::steal(PyCapsule_New(held, kWeakCapsule, drop_weak));
        if (!capsule) delete held;
    }
    if (!capsule) return Ref();
    return Ref::steal(PyCFunction_New(def, capsule.get()));
}

// --- the call ----------------------------------------------------------------------------------

bool LoopCall::watch() {
    auto self = shared_from_this();
    Ref reader = callable(&reader_def, self, true);
    Ref done = callable(&done_def, self, false);
    if (!reader || !done) {
        PyErr_Clear();
        return false;
    }
    Ref added = Ref::steal(PyObject_CallMethod(loop(), "add_reader", "iO", fd_, reader.get()));
    if (!added) {
        PyErr_Clear();
        return false;
    }
    reading_ = true;
    Ref watched = Ref::steal(
        PyObject_CallMethod(bridge_->target().future.get(), "add_done_callback", "O", done.get()));
    if (!watched) {
        PyErr_Clear();
        stop_watching();
        return false;
    }
    return true;
}

void LoopCall::go(Step step) {
    if (!on_loop()) return;
    switch (step.kind) {
        case Step::Kind::AwaitReply:
            if (!arm_timer(step.deadline)) hand_over();
            return;
        case Step::Kind::Done:
            finish(std::move(*step.result));
            return;
        case Step::Kind::Handover:
            hand_over();
            return;
    }
}

bool LoopCall::arm_timer(rt::Clock::time_point deadline) {
    if (armed_for_ == deadline) return true;
    if (timer_.get()) {
        Ref cancelled = Ref::steal(PyObject_CallMethod(timer_.get(), "cancel", nullptr));
        if (!cancelled) PyErr_Clear();
        timer_ = SharedObject();
    }
    const auto left = std::max(deadline - rt::Clock::now(), rt::Clock::duration::zero());
    const double delay = std::chrono::duration<double>(left).count();
    Ref fire = callable(&timer_def, shared_from_this(), false);
    Ref timer = fire
                    ? Ref::steal(PyObject_CallMethod(loop(), "call_later", "dO", delay, fire.get()))
                    : Ref();
    if (!timer) {
        PyErr_Clear();
        return false;
    }
    timer_ = SharedObject(timer.get());
    armed_for_ = deadline;
    return true;
}

void LoopCall::stop_watching() {
    if (reading_) {
        reading_ = false;
        Ref removed = Ref::steal(PyObject_CallMethod(loop(), "remove_reader", "i", fd_));
        if (!removed) PyErr_Clear();
    }
    if (timer_.get()) {
        Ref cancelled = Ref::steal(PyObject_CallMethod(timer_.get(), "cancel", nullptr));
        if (!cancelled) PyErr_Clear();
        timer_ = SharedObject();
    }
    armed_for_.reset();
}

Result<Completion> LoopCall::completion_of_reply(Result<Words> result) {
    try {
        return complete_(std::move(result));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        return Error::panic(e.what());
    } catch (...) {
        return Error::panic("unknown C++ exception");
    }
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
    auto self = shared_from_this();
    where_ = Where::Done;
    stop_watching();
    steps_.abandon();
    guard_.reset();
}

void LoopCall::hand_over() {
    if (!on_loop()) return;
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

}  // namespace

bool start_on_loop(const std::shared_ptr<BridgeCall>& bridge,
                   const std::shared_ptr<zelko::DeviceContext>& context,
                   const std::function<modbus::RegisterCall()>& build, ReplyCompletion complete) {
    if (!bridge->made_on_loop_thread()) return false;
    std::optional<zelko::DeviceContext::Guard> guard = context->try_lock();
    if (!guard) return false;
    modbus::RegisterBus& bus = (**guard).bus;
    modbus::RegisterCall call = build();
    modbus::RegisterLink& link = modbus::link_for(bus, call);
    modbus::ModbusRtuClient* client = modbus::rtu_client_of(link);
    if (client == nullptr || !RtuLoopCall::fits(*client)) return false;

    auto on_loop = std::make_shared<LoopCall>(bridge, context, std::move(*guard), *client, call,
                                              std::move(complete));
    if (!on_loop->watch()) return false;
    remember(on_loop);
    guarded(*on_loop, [&](LoopCall& started) {
        modbus::announce(bus, link, call);
        started.begin();
    });
    return true;
}

void hand_over_loop_calls(const zelko::DeviceContext& context) {
    for (const auto& weak : calls_on_this_thread) {
        if (auto call = weak.lock(); call && call->context() == &context) call->hand_over();
    }
}

}  // namespace kx::py
