#include "python/binding/awaitable.hpp"

#include <cxxabi.h>

#include <memory>
#include <utility>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "utils/runtime/runtimes.hpp"

namespace kx::py {

namespace {

// The loop and context of the bridge body running on this thread, so that a host callable
// calling the kit from inside a body completes on the same loop.
struct BridgeScope {
    PyObject* loop;
    PyObject* context;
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
PyObject* copy_context_lookup = nullptr;
PyObject* complete_callable = nullptr;

PyObject* get_running_loop_fn() {
    return fill_once(running_loop_lookup,
                     [] { return attribute_of("asyncio", "get_running_loop"); });
}

PyObject* copy_context_fn() {
    return fill_once(copy_context_lookup,
                     [] { return attribute_of("contextvars", "copy_context"); });
}

// _kx_complete(future, is_exception, value)
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) Py_RETURN_NONE;
    PyObject* future = args[0];
    Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
    // "(O)", not "O": a lone tuple format would be spread into the call's arguments.
    PyObject* r = PyObject_CallMethod(future, method, "(O)", args[2]);
    if (r) return r;
    // Never leave the awaiting task hanging: fail the future with what went wrong.
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!exc) return nullptr;
    r = PyObject_CallMethod(future, "set_exception", "(O)", exc);
    Py_DECREF(exc);
    return r;
}

PyMethodDef complete_def = {"_kx_complete",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete)),
                            METH_FASTCALL, nullptr};

PyObject* complete_fn() {
    return fill_once(complete_callable, [] { return PyCFunction_New(&complete_def, nullptr); });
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
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) {
        auto* hook = static_cast<CancelHook*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
        if (hook) hook->token.request_stop();
    }
    Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_kx_on_done", on_done, METH_O, nullptr};

void print_delivery_failure() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (type) PyErr_Display(type, value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

// Turns the body's outcome into (is_exception, value) and schedules the completion.
void deliver(PyObject* loop, PyObject* context, PyObject* future, Result<Completion>& outcome) {
    Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return print_delivery_failure();
    if (PyObject_IsTrue(done.get())) return;

    Ref value;
    bool is_exception = false;
    PyObject* made = nullptr;
    if (outcome.ok()) {
        try {
            made = outcome.value()();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            raise_panic(e.what());
        } catch (...) {
            raise_panic("unknown C++ exception");
        }
    } else {
        raise(outcome.error());
    }
    if (made) {
        value = Ref::steal(made);
    } else {
        PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        if (tb && exc) PyException_SetTraceback(exc, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        if (!exc) return;
        value = Ref::steal(exc);
        is_exception = true;
    }

    PyObject* complete = complete_fn();
    if (!complete) return print_delivery_failure();
    Ref schedule = Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
    Ref args = schedule ? Ref::steal(PyTuple_Pack(4, complete, future,
                                                  is_exception ? Py_True : Py_False, value.get()))
                        : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", context) < 0) {
        return print_delivery_failure();
    }
    Ref r = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
    if (!r) print_delivery_failure();
}

struct PendingAwait {
    SharedObject loop;
    SharedObject context;
    SharedObject future;
};

}  // namespace

PyObject* make_awaitable(AwaitableBody body) {
    // Its completion could never be delivered.
    if (interpreter_exiting()) {
        PyErr_SetString(PyExc_RuntimeError, kAwaitableAfterFinalization);
        return nullptr;
    }
    Ref loop, context;
    if (current_scope) {
        loop = Ref::borrow(current_scope->loop);
        context = Ref::borrow(current_scope->context);
    } else {
        PyObject* get_loop = get_running_loop_fn();
        if (!get_loop) return nullptr;
        loop = Ref::steal(PyObject_CallNoArgs(get_loop));
        if (!loop) return nullptr;
        PyObject* copy_ctx = copy_context_fn();
        if (!copy_ctx) return nullptr;
        context = Ref::steal(PyObject_CallNoArgs(copy_ctx));
        if (!context) return nullptr;
    }
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;

    rt::StopToken token = rt::StopToken::root();
    auto* hook = new CancelHook{token};
    Ref capsule = Ref::steal(PyCapsule_New(hook, kCancelCapsule, destroy_cancel_hook));
    if (!capsule) {
        delete hook;
        return nullptr;
    }
    Ref callback = Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
    if (!callback) return nullptr;
    Ref added =
        Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
    if (!added) return nullptr;

    auto pending = std::make_shared<PendingAwait>(PendingAwait{
        SharedObject(loop.get()), SharedObject(context.get()), SharedObject(future.get())});
    rt::bridge_runtime().spawn(token, [pending, body = std::move(body)](
                                          const rt::StopToken& task_token) mutable {
        Result<Completion> outcome = Error::cancelled();
        {
            BridgeScope scope{pending->loop.get(), pending->context.get()};
            ScopeEntry entered(scope);
            try {
                outcome = body(task_token);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                outcome = Error::panic(e.what());
            } catch (...) {
                outcome = Error::panic("unknown C++ exception");
            }
        }
        GilAcquire gil;
        if (!gil) return;
        gil.run([&] {
            deliver(pending->loop.get(), pending->context.get(), pending->future.get(), outcome);
            // Drop the completion (and whatever it captured) while we hold the GIL.
            outcome = Error::cancelled();
        });
    });
    return future.release();
}

}  // namespace kx::py
