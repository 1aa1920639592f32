#include "python/binding/future_completion.hpp"

#include <optional>
#include <utility>

#include "python/binding/errors.hpp"

namespace kx::py {

namespace {

PyObject* complete_callable = nullptr;

// Sets the result, or the exception, of a future that is not done. A future that refuses the
// value gets the refusal as its exception instead: the awaiting task never hangs. False with an
// exception set when even that failed.
bool set_outcome(PyObject* future, bool is_exception, PyObject* value) {
    const MethodNames* names = method_names();
    if (!names) return false;
    PyObject* method = is_exception ? names->set_exception : names->set_result;
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(future, method, value, nullptr));
    if (r) return true;
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!exc) return false;
    r = Ref::steal(PyObject_CallMethodObjArgs(future, names->set_exception, exc, nullptr));
    Py_DECREF(exc);
    return static_cast<bool>(r);
}

// Whether the future is done; nullopt with an exception set when asking failed.
std::optional<bool> is_done(PyObject* future) {
    const MethodNames* names = method_names();
    if (!names) return std::nullopt;
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(future, names->done, nullptr));
    if (!done) return std::nullopt;
    return PyObject_IsTrue(done.get()) == 1;
}

// On the loop's thread: whether the future is done, having taken its cancel callback off when
// it is not. A done future has handed its callbacks to the loop already, so finding the
// callback there tells that the future is not done without asking it.
std::optional<bool> take_cancel_callback(const FutureTarget& target) {
    const MethodNames* names = method_names();
    if (!names) return std::nullopt;
    if (target.on_cancel.get()) {
        Ref removed = Ref::steal(PyObject_CallMethodObjArgs(
            target.future.get(), names->remove_done_callback, target.on_cancel.get(), nullptr));
        if (!removed) return std::nullopt;
        if (PyLong_Check(removed.get()) && PyLong_AsLong(removed.get()) > 0) return false;
    }
    return is_done(target.future.get());
}

// _kx_complete(future, is_exception, value): the completion scheduled from another thread.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) Py_RETURN_NONE;
    const std::optional<bool> done = is_done(args[0]);
    if (!done) return nullptr;
    if (!*done && !set_outcome(args[0], PyObject_IsTrue(args[1]) == 1, args[2])) return nullptr;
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
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (tb && exc) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!exc) return false;
    value = Ref::steal(exc);
    is_exception = true;
    return true;
}

}  // namespace

void print_delivery_failure() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (type) PyErr_Display(type, value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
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
    };
    for (const auto& [slot, text] : wanted) {
        if (!fill_once(*slot, [&] { return PyUnicode_InternFromString(text); })) return nullptr;
    }
    made = true;
    return &names;
}

void complete_now(FinishedCall& call) {
    PyObject* future = call.target->future.get();
    const std::optional<bool> done = take_cancel_callback(*call.target);
    if (!done) return print_delivery_failure();
    if (*done) return;
    Ref value;
    bool is_exception = false;
    if (!outcome_value(call.outcome, value, is_exception)) return;
    if (!set_outcome(future, is_exception, value.get())) print_delivery_failure();
}

void schedule_completion(FinishedCall& call) {
    const FutureTarget& target = *call.target;
    const std::optional<bool> done = is_done(target.future.get());
    if (!done) return print_delivery_failure();
    if (*done) return;
    Ref value;
    bool is_exception = false;
    if (!outcome_value(call.outcome, value, is_exception)) return;

    PyObject* complete = complete_fn();
    const MethodNames* names = method_names();
    if (!complete || !names) return print_delivery_failure();
    Ref schedule = Ref::steal(PyObject_GetAttr(target.loop.get(), names->call_soon_threadsafe));
    Ref args = schedule ? Ref::steal(PyTuple_Pack(4, complete, target.future.get(),
                                                  is_exception ? Py_True : Py_False, value.get()))
                        : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", target.context.get()) < 0) {
        return print_delivery_failure();
    }
    Ref r = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
    if (!r) print_delivery_failure();
}

}  // namespace kx::py
