// The call frame of DeviceContext methods. Every method row (method_row.hpp) goes through the
// same steps on the calling thread, with the interpreter lock held: bind the arguments to the
// declared parameters, check and borrow `self`, convert the arguments in order, run the row's
// call-time check; then the shape decides what happens: a future whose work takes the context's
// lock on the bridge runtime, a blocking wait with the interpreter lock released, a synchronous
// call on the handle, or a background launch.
//
// A row registers itself where it is declared (KX_ROW, row_registry.hpp): DeviceContext's method
// table and the type stub take it from there, in its block's order.
#pragma once

#include <fmt/format.h>

#include <array>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/awaitable.hpp"
#include "python/binding/call_frame.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/method_row.hpp"
#include "python/binding/row_registry.hpp"
#include "python/binding/stub_records.hpp"
#include "python/device_handle.hpp"
#include "python/logging/python_bridge.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/deadline_stops.hpp"
#include "utils/runtime/runtimes.hpp"
#include "zelko/device.hpp"

namespace kx::py {

// The context's lock with a deadline (see TimedLock); `name` is the callable's name in the texts.
Result<zelko::DeviceContext::Guard> lock_with_deadline(zelko::DeviceContext& context,
                                                       const TimedLock& policy, const char* name,
                                                       const rt::StopToken& token);

// The end of a wait for the context's lock under `policy` that began at `start`, as
// lock_with_deadline words it: a time-out gets its message, a slow wait its warning. A wait that
// was stopped while the call's own `token` was not ran out of time.
Result<zelko::DeviceContext::Guard> timed_lock_outcome(Result<zelko::DeviceContext::Guard> guard,
                                                       const TimedLock& policy, const char* name,
                                                       rt::Clock::time_point start,
                                                       const rt::StopToken& token);

// The RuntimeError of a blocking method called on a thread of the kit's runtimes, where waiting
// for the context's lock could wait for the caller's own work.
PyObject* raise_blocking_on_kit_thread(const char* name);

// The Error record "{method} failed: {message}" of a fire-and-forget task's ending error under
// `log_target`; nothing for a cancelled task.
void log_forgotten_failure(const char* log_target, const char* method, const Error& error);

namespace detail {

// Whether a row's optional function is given; asked through a parameter so that the compiler
// does not see, and warn about, a comparison of a known function address.
template <class F>
constexpr bool is_set(F fn) {
    return fn != nullptr;
}

// Joins a launched task's outcome into one Result.
template <class T>
auto flatten(Result<T> joined) {
    if constexpr (std::is_same_v<T, Status>) {
        if (!joined.ok()) return Status(std::move(joined).error());
        return std::move(joined).value();
    } else if constexpr (!std::is_same_v<typename ResultValue<T>::type, T>) {
        if (!joined.ok()) return T(std::move(joined).error());
        return std::move(joined).value();
    } else {
        return joined;
    }
}

template <class R>
using AwaitedValue =
    std::conditional_t<std::is_same_v<R, Status>, void, typename ResultValue<R>::type>;

// Runs the row's operation on what its target asks for: the locked state (the lock taken here,
// released on every path), or the shared context.
template <const auto& Row, class Args>
auto run_operation(const std::shared_ptr<zelko::DeviceContext>& context, Args& args,
                   const rt::StopToken& token) {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    using Sig = typename RowT::Sig;
    using R = typename Sig::Return;
    return std::apply(
        [&](auto&... a) -> R {
            if constexpr (Sig::kLocked) {
                auto guard =
                    is_set(Row.options.timed_lock)
                        ? lock_with_deadline(*context, *Row.options.timed_lock, Row.name, token)
                        : context->lock(token);
                if (!guard.ok()) return R(std::move(guard).error());
                return RowT::kOp(**guard, a..., token);
            } else {
                return RowT::kOp(context, a..., token);
            }
        },
        args);
}

// The row's operation on the state whose lock `guard` holds, released before the outcome goes.
template <const auto& Row, class Args>
Result<Completion> run_locked(zelko::DeviceContext::Guard guard, Args& args,
                              const rt::StopToken& token) {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    using R = typename RowT::Sig::Return;
    R outcome = std::apply([&](auto&... a) -> R { return RowT::kOp(*guard, a..., token); }, args);
    {
        // The next caller goes on while this one is delivered: on this thread, once this body
        // is done, as its thread would otherwise have to be woken.
        rt::Runtime::NextHere next_caller_here;
        guard.unlock();
    }
    return completion_of<AwaitedValue<R>>(std::move(outcome));
}

// An awaitable whose operation works on the locked state: the call waits in the context's queue
// without a thread, and its body starts on the bridge runtime only once the lock is handed to
// it. A state-only operation that finds the lock free is done at once. A wait with a time limit
// leaves the queue when its deadline passes (DeadlineStops), whether or not the loop runs.
template <const auto& Row, class Args>
PyObject* awaitable_after_lock(std::shared_ptr<zelko::DeviceContext> context, Args args) {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    using R = typename RowT::Sig::Return;
    // Asked for once, here: the awaitable belongs to it.
    Ref loop = running_loop_here();
    // Before the awaitable: a call on the loop's thread has its request on the line meanwhile.
    std::shared_ptr<LoopCall> on_loop =
        loop ? begin_exchange_on_loop<Row>(loop.get(), context, args,
                                           &completion_of<AwaitedValue<R>>)
             : nullptr;
    return make_awaitable(
        [on_loop = std::move(on_loop), context = std::move(context),
         args = std::move(args)](std::shared_ptr<BridgeCall> call) mutable {
            if (on_loop) return continue_on_loop(on_loop, std::move(call));
            zelko::DeviceContext& device = *context;
            if constexpr (Row.options.closes_transport) {
                if (device.drop_inherited_transport()) {
                    return run_on_bridge(std::move(call), [](const rt::StopToken&) {
                        return completion_of<AwaitedValue<R>>(R{});
                    });
                }
            }
            if constexpr (Row.options.state_only) {
                if (call->on_loop_thread()) {
                    if (auto guard = device.try_lock()) {
                        return call->complete_on_loop(
                            run_locked<Row>(std::move(*guard), args, call->token()));
                    }
                }
            }
            const rt::Clock::time_point start =
                is_set(Row.options.timed_lock) ? rt::Clock::now() : rt::Clock::time_point{};
            const rt::StopToken wait =
                is_set(Row.options.timed_lock)
                    ? rt::child_stopped_after(call->token(), Row.options.timed_lock->limit)
                    : call->token();
            // The continuation keeps the context, and so its lock, alive while it waits. It runs
            // the body as the call, which counts its own records.
            rt::TallyScope counted_by_the_body;
            device.lock_async(
                wait, rt::bridge_runtime(),
                [call = std::move(call), context = std::move(context), args = std::move(args),
                 start](Result<zelko::DeviceContext::Guard> guard) mutable {
                    // The body keeps the context too, and lets the lock go before it: it may
                    // wait for a slot after this continuation is gone, holding the lock.
                    struct Locked {
                        std::shared_ptr<zelko::DeviceContext> context;
                        Result<zelko::DeviceContext::Guard> guard;
                    };
                    run_in_slot(std::move(call),
                                [locked = Locked{std::move(context), std::move(guard)},
                                 args = std::move(args),
                                 start](const rt::StopToken& token) mutable -> Result<Completion> {
                                    Result<zelko::DeviceContext::Guard>& guard = locked.guard;
                                    if (is_set(Row.options.timed_lock)) {
                                        guard = timed_lock_outcome(std::move(guard),
                                                                   *Row.options.timed_lock,
                                                                   Row.name, start, token);
                                    }
                                    if (!guard.ok()) return std::move(guard).error();
                                    return run_locked<Row>(std::move(guard).value(), args, token);
                                });
                });
        },
        std::move(loop));
}

// An awaitable whose bridge body sets work going and is free again: `start(token, deliver)`
// starts the work and hands `deliver` to what ends it, which delivers the outcome once. An error
// that `start` returns means that nothing was started, and is delivered at once.
template <class Value, class Start>
PyObject* awaitable_handed_off(Start start) {
    return make_awaitable([start = std::move(start)](std::shared_ptr<BridgeCall> call) mutable {
        std::shared_ptr<BridgeCall> started = call;
        run_on_bridge(std::move(call),
                      [started = std::move(started), start = std::move(start)](
                          const rt::StopToken& token) mutable -> Result<Completion> {
                          started->hand_off();
                          Status begun = start(token, [started](OutcomeOf<Value> outcome) {
                              started->deliver(panic_as_error(
                                  [&] { return completion_of<Value>(std::move(outcome)); }));
                          });
                          if (!begun.ok()) started->deliver(std::move(begun).error());
                          return Error::cancelled();  // not delivered here: the work's end delivers
                      });
    });
}

// An awaitable whose operation sets work going and is given its outcome later (Later). The work
// gets the call's token, so cancelling the future stops it as it would a body that waits.
template <const auto& Row, class Args>
PyObject* awaitable_later(std::shared_ptr<zelko::DeviceContext> context, Args args) {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    using Outcome = typename RowT::Sig::Return::Outcome;
    return awaitable_handed_off<AwaitedValue<Outcome>>(
        [context = std::move(context), args = std::move(args)](const rt::StopToken& token,
                                                               auto deliver) mutable -> Status {
            auto later =
                std::apply([&](auto&... a) { return RowT::kOp(context, a..., token); }, args);
            later.start(std::move(deliver));
            return {};
        });
}

template <const auto& Row, class Args>
PyObject* dispatch(DeviceHandle& handle, Args&& args) {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    using Sig = typename RowT::Sig;
    using Shape = typename RowT::ShapeTag;
    using R = typename Sig::Return;
    if constexpr (std::is_same_v<Shape, shape::Awaitable>) {
        if constexpr (Sig::kLocked) {
            return awaitable_after_lock<Row>(handle.context, std::forward<Args>(args));
        } else if constexpr (Sig::kLater) {
            return awaitable_later<Row>(handle.context, std::forward<Args>(args));
        } else {
            return awaitable<AwaitedValue<R>>(
                [context = handle.context,
                 args = std::forward<Args>(args)](const rt::StopToken& token) mutable -> R {
                    return run_operation<Row>(context, args, token);
                });
        }
    } else if constexpr (std::is_same_v<Shape, shape::Blocking>) {
        if (rt::on_kit_runtime_thread()) return raise_blocking_on_kit_thread(Row.name);
        std::optional<R> outcome;
        {
            GilRelease released;
            outcome.emplace(run_operation<Row>(handle.context, args, rt::StopToken::root()));
        }
        return deliver_sync(std::move(*outcome));
    } else if constexpr (std::is_same_v<Shape, shape::Synchronous>) {
        return std::apply([&](auto&... a) { return deliver_sync(RowT::kOp(handle, a...)); }, args);
    } else if constexpr (std::is_same_v<Shape, shape::Launch>) {
        // Nobody waits for a task set going and forgotten: its records are not the call's.
        rt::TallyScope background;
        auto task = std::apply([&](auto&... a) { return RowT::kOp(handle.context, a...); }, args);
        using Joined = decltype(task.join(rt::StopToken::root()));
        // Run by the thread that ends the task, where nothing may escape.
        task.detach([](Joined joined) {
            (void)panic_as_error([&] {
                auto outcome = flatten(std::move(joined));
                if (!outcome.ok()) {
                    log_forgotten_failure(Row.options.log_target, Row.name, outcome.error());
                }
            });
        });
        Py_RETURN_NONE;
    } else {
        static_assert(std::is_same_v<Shape, shape::LaunchAndWait>);
        using Joined = decltype(flatten(std::declval<R>().join(rt::StopToken::root())));
        // A bridge thread starts the task and is free again: the task's end delivers its outcome,
        // so that no thread waits for a motion. Cancelling the future stops the waiting, not the
        // task; the outcome of a task whose future is done goes nowhere.
        return awaitable_handed_off<AwaitedValue<Joined>>(
            [context = handle.context, args = std::forward<Args>(args)](
                const rt::StopToken&, auto deliver) mutable -> Status {
                auto task = std::apply([&](auto&... a) { return RowT::kOp(context, a...); }, args);
                if (!task.valid()) return Error::panic("join on an empty JoinHandle");
                task.detach([deliver](auto joined) { deliver(flatten(std::move(joined))); });
                return {};
            });
    }
}

template <const auto& Row>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_panics([&]() -> PyObject* {
        using RowT = std::remove_cvref_t<decltype(Row)>;
        using Args = typename RowT::Sig::Params;
        const CallSignature signature{Row.name,
                                      "DeviceContext",
                                      Row.params.names.data(),
                                      RowT::kCount,
                                      Row.params.required,
                                      /*wrapped_error_takes_inner_cause=*/true};
        PyObject* bound[RowT::kCount + 1];
        if (!bind_fastcall(signature, args, nargs, kwnames, bound)) return nullptr;
        DeviceObject* obj = downcast_device_context(self);
        if (!obj) return nullptr;
        log::CallRecords records;
        PyObject* result = [&]() -> PyObject* {
            SharedBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            Args converted{};
            if (!convert_all(signature, bound, converted)) return nullptr;
            if (detail::is_set(Row.options.check)) {
                Status checked = std::apply(Row.options.check, converted);
                if (!checked.ok()) return raise(checked.error());
            }
            return dispatch<Row>(obj->value, std::move(converted));
        }();
        // Once `self` is no longer borrowed: another thread may set an attribute of the same
        // context meanwhile.
        return records.end_with(result);
    });
}

template <const auto& Row>
PyObject* call_method_noargs(PyObject* self, PyObject*) {
    return call_method<Row>(self, nullptr, 0, nullptr);
}

}  // namespace detail

namespace detail {

template <class RowT>
concept DeviceMethodRowType = requires {
    typename RowT::ShapeTag;
};

template <const auto& Row>
CallableStub device_method_stub() {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    return stub_record<
        Row, typename RowT::Sig::Params,
        typename ShownResult<typename RowT::ShapeTag, typename RowT::Sig::Return>::type,
        CallableKind::Instance>();
}

}  // namespace detail

// A DeviceContext method row, in a block of DeviceContext's methods.
template <const auto& Row, RowSection Section>
requires detail::DeviceMethodRowType<std::remove_cvref_t<decltype(Row)>>
bool declare_row(const void* unit) {
    static RowEntry entry{Row.name, Section,
                          &detail::table_entry<Row, &detail::call_method<Row>,
                                               &detail::call_method_noargs<Row>, true>,
                          &detail::device_method_stub<Row>};
    entry.unit = unit;
    register_row(&entry);
    return true;
}

}  // namespace kx::py
