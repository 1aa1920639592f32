#include "python/binding/future_completion.hpp"

#include <optional>
#include <utility>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::py {

namespace {

PyObject* complete_callable = nullptr;

// The pending exception, taken out of the error indicator (normalized) for its lifetime: to be
// set again, handed on or dropped.
class TakenException {
public:
    TakenException() {
        PyErr_Fetch(&type_, &value_, &traceback_);
        PyErr_NormalizeException(&type_, &value_, &traceback_);
    }
    ~TakenException() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    TakenException(const TakenException&) = delete;
    TakenException& operator=(const TakenException&) = delete;

    PyObject* type() const { return type_; }
    PyObject* value() const { return value_; }
    PyObject* traceback() const { return traceback_; }
    // The exception object, carrying its traceback; null when none was pending.
    Ref take_value() {
        if (value_ && traceback_) PyException_SetTraceback(value_, traceback_);
        return Ref::steal(std::exchange(value_, nullptr));
    }
    // Sets it as the pending exception again; false, for a caller that fails with it.
    bool restore() {
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(traceback_, nullptr));
        return false;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Whether the future may still take an outcome: it is not done, and its loop is not closed. A
// closed loop runs none of the future's callbacks again: setting the future would mark it done
// and then fail to schedule them. A running loop is not closed. nullopt with an exception set
// when asking failed.
std::optional<bool> takes_outcome(PyObject* future, PyObject* loop, LoopState loop_state) {
    const MethodNames* names = method_names();
    if (!names) return std::nullopt;
    if (loop_state == LoopState::Closing) {
        Ref closed = Ref::steal(PyObject_CallMethodObjArgs(loop, names->is_closed, nullptr));
        if (!closed) return std::nullopt;
        if (PyObject_IsTrue(closed.get()) == 1) return false;
    }
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(future, names->done, nullptr));
    if (!done) return std::nullopt;
    return PyObject_IsTrue(done.get()) != 1;
}

// The one place where a future of the kit is given its outcome: the result, or the exception,
// unless the future is done or its loop closed, asked right before with no other Python code run
// in between. A future that refuses the value and is still open gets the refusal as its exception
// instead, so that the awaiting task never hangs; a refusal that left it done is the failure.
// True when the outcome was set or had nowhere to go; false with an exception set when setting
// it failed.
bool settle(PyObject* future, PyObject* loop, LoopState loop_state, bool is_exception,
            PyObject* value) {
    const MethodNames* names = method_names();
    if (!names) return false;
    const std::optional<bool> open = takes_outcome(future, loop, loop_state);
    if (!open) return false;
    if (!*open) return true;
    PyObject* method = is_exception ? names->set_exception : names->set_result;
    if (Ref::steal(PyObject_CallMethodObjArgs(future, method, value, nullptr))) return true;
    TakenException refusal;
    if (!refusal.value()) return false;
    const std::optional<bool> still_open = takes_outcome(future, loop, loop_state);
    if (!still_open) return false;
    if (!*still_open) return refusal.restore();
    return static_cast<bool>(Ref::steal(
        PyObject_CallMethodObjArgs(future, names->set_exception, refusal.value(), nullptr)));
}

// On the loop's thread: whether the future may take an outcome, having taken its cancel callback
// off first. A done future has handed its callbacks to the loop already, so finding the callback
// there tells a running loop's caller that the future is pending without asking it.
std::optional<bool> take_cancel_callback(const FutureTarget& target, LoopState loop_state) {
    const MethodNames* names = method_names();
    if (!names) return std::nullopt;
    if (target.on_cancel.get()) {
        Ref removed = Ref::steal(PyObject_CallMethodObjArgs(
            target.future.get(), names->remove_done_callback, target.on_cancel.get(), nullptr));
        if (!removed) return std::nullopt;
        if (loop_state == LoopState::Running && PyLong_Check(removed.get()) &&
            PyLong_AsLong(removed.get()) > 0) {
            return true;
        }
    }
    return takes_outcome(target.future.get(), target.loop.get(), loop_state);
}

// _kx_complete(future, loop, is_exception, value): the completion scheduled from another thread.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) Py_RETURN_NONE;
    // A callback of the loop: the loop runs.
    if (!settle(args[0], args[1], LoopState::Running, PyObject_IsTrue(args[2]) == 1, args[3])) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef complete_def = {"_kx_complete",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete)),
                            METH_FASTCALL, nullptr};

PyObject* complete_fn() {
    return fill_once(complete_callable, [] { return PyCFunction_New(&complete_def, nullptr); });
}

// The outcome as the future's value or exception (with its traceback). False when there is
// nothing to deliver: a failed conversion that left no exception.
bool outcome_value(Result<Completion>& outcome, Ref& value, bool& is_exception) {
    PyObject* made = nullptr;
    if (outcome.ok()) {
        made = panic_boundary<PyObject*>(nullptr, [&] { return outcome.value()(); });
    } else {
        raise(outcome.error());
    }
    if (made) {
        value = Ref::steal(made);
        is_exception = false;
        return true;
    }
    value = TakenException().take_value();
    is_exception = true;
    return static_cast<bool>(value);
}

}  // namespace

void print_delivery_failure() {
    TakenException failure;
    if (failure.type()) PyErr_Display(failure.type(), failure.value(), failure.traceback());
}

const MethodNames* method_names() {
    static MethodNames names{};
    static bool made = false;
    if (made) return &names;
    const std::pair<PyObject**, const char*> wanted[] = {
        {&names.done, "done"},
        {&names.set_result, "set_result"},
        {&names.set_exception, "set_exception"},
        {&names.add_done_callback, "add_done_callback"},
        {&names.remove_done_callback, "remove_done_callback"},
        {&names.cancelled, "cancelled"},
        {&names.create_future, "create_future"},
        {&names.call_soon_threadsafe, "call_soon_threadsafe"},
        {&names.is_closed, "is_closed"},
    };
    for (const auto& [slot, text] : wanted) {
        if (!fill_once(*slot, [&] { return PyUnicode_InternFromString(text); })) return nullptr;
    }
    made = true;
    return &names;
}

void complete_now(FinishedCall& call, LoopState loop_state) {
    const FutureTarget& target = *call.target;
    // Asked first as well, so that an outcome that nobody can take is not even made.
    const std::optional<bool> open = take_cancel_callback(target, loop_state);
    if (!open) return print_delivery_failure();
    if (!*open) return;
    Ref value;
    bool is_exception = false;
    // Making the value may run Python code (a finaliser; another thread while it waits), which
    // may complete or cancel the future: settle() asks again.
    if (!outcome_value(call.outcome, value, is_exception)) return;
    if (!settle(target.future.get(), target.loop.get(), loop_state, is_exception, value.get())) {
        print_delivery_failure();
    }
}

void schedule_completion(FinishedCall& call) {
    const FutureTarget& target = *call.target;
    // From another thread: the loop may have closed.
    const std::optional<bool> open =
        takes_outcome(target.future.get(), target.loop.get(), LoopState::Closing);
    if (!open) return print_delivery_failure();
    if (!*open) return;
    Ref value;
    bool is_exception = false;
    if (!outcome_value(call.outcome, value, is_exception)) return;

    PyObject* complete = complete_fn();
    const MethodNames* names = method_names();
    if (!complete || !names) return print_delivery_failure();
    Ref schedule = Ref::steal(PyObject_GetAttr(target.loop.get(), names->call_soon_threadsafe));
    Ref args = schedule
                   ? Ref::steal(PyTuple_Pack(5, complete, target.future.get(), target.loop.get(),
                                             is_exception ? Py_True : Py_False, value.get()))
                   : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", target.context.get()) < 0) {
        return print_delivery_failure();
    }
    if (Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()))) return;
    // Refused by a loop that closed meanwhile (on its own thread): it runs nothing again, and
    // the future stays as it is.
    TakenException refusal;
    const std::optional<bool> still_open =
        takes_outcome(target.future.get(), target.loop.get(), LoopState::Closing);
    if (still_open && !*still_open) return;
    if (still_open) refusal.restore();
    print_delivery_failure();
}

Completion raising(SharedObject exception) {
    return [raised = std::make_shared<SharedObject>(std::move(exception))]() -> PyObject* {
        PyObject* value = raised->get();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
        return nullptr;
    };
}

Completion raising_kept(std::shared_ptr<void> exception) {
    return [kept = std::move(exception)]() -> PyObject* {
        auto* value = static_cast<PyObject*>(kept.get());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
        return nullptr;
    };
}

void schedule_completion_alone(FinishedCall call, const rt::TallyRef& records) {
    rt::Runtime::Leave handlers_may_call_the_kit;
    GilAcquire gil;
    if (!gil) return;
    gil.run([&] {
        FinishedCall alone = std::move(call);
        if (records && !log::hand_over_call_records(records)) {
            alone.outcome = raising(log::take_interrupt());
        }
        schedule_completion(alone);
    });
}

}  // namespace kx::py
