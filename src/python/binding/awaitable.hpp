// The bridge from native work to asyncio: every awaitable of the Python API is an asyncio
// future of the caller's running loop whose body runs on the bridge runtime. Cancelling the
// future stops the body at its next stop point. The body's outcome is queued for the loop's
// thread, which completes the future unless it is done by then: the outcomes of one loop are
// delivered in batches (see LoopCompletions), so that no completion takes a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/future_completion.hpp"
#include "python/binding/py.hpp"
#include "python/logging/python_bridge.hpp"
#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/start_slots.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::py {

class LoopCompletions;

using AwaitableBody = std::function<Result<Completion>(const rt::StopToken&)>;

// The RuntimeError of an awaitable asked for once the interpreter has begun to finalize.
inline constexpr const char* kAwaitableAfterFinalization =
    "Python interpreter is finalizing: no new awaitable can be made";

// One awaitable's native side once its future exists: the token that cancelling the future
// stops, and the means to run its body and deliver the outcome.
class BridgeCall {
public:
    BridgeCall(rt::StopToken token, std::shared_ptr<FutureTarget> target,
               std::shared_ptr<LoopCompletions> completions, bool on_loop_thread);

    const rt::StopToken& token() const { return token_; }

    // The future, its loop and the caller's context; valid until the outcome is delivered.
    const FutureTarget& target() const { return *target_; }

    // Whether the body's outcome is on its way (or delivered): nothing is left to stop.
    bool finished() const { return finished_.load(std::memory_order_acquire); }

    // Whether the call is made on its loop's own thread (not on a bridge body's loop).
    bool on_loop_thread() const { return on_loop_thread_; }

    // The loop's body slots that this call's body takes (run_in_slot). Null, and the body runs at
    // once: a call made on a thread of the kit's runtimes (from a host callable or a body, whose
    // caller may hold a slot it would wait for), or on a loop without a completion queue.
    const std::shared_ptr<rt::StartSlots>& slots() const { return slots_; }

    // Without the GIL, before the outcome: whether the caller gave the call up (its future is
    // cancelled, or its token stopped). Takes the GIL unless the token tells.
    bool abandoned();

    // Instead of run(), for a call whose work ran on the loop's thread: with the GIL held there,
    // no kit lock, completes the future now. The records of the call's steps (log::CallStep) are
    // handed over first, there, and a handler's interrupt becomes the outcome; those of work done
    // in the call's frame go at the frame's end.
    void complete_on_loop(Result<Completion> outcome);

    // The tally of the call's work, for the steps the loop's thread runs for it (log::CallStep),
    // and the lane its kit workers' records go to.
    rt::TallyRef& tally_slot() { return tally_; }
    const std::shared_ptr<log::RecordLane>& lane() const { return lane_; }

    // On a thread of the bridge runtime, once: runs `body(token)` in the call's bridge scope (so
    // that the kit called from inside it completes on the same loop), drops the body with all it
    // captured, then delivers the outcome. An escaping C++ exception becomes a panic.
    template <class Body>
    void run(Body body) {
        std::optional<Body> held(std::move(body));
        Result<Completion> outcome = run_in_scope(
            [](void* b, const rt::StopToken& token) -> Result<Completion> {
                return (*static_cast<Body*>(b))(token);
            },
            &*held);
        held.reset();
        if (!handed_off_) deliver(std::move(outcome));
    }

    // For a body whose outcome comes later from elsewhere (a task it started): it calls
    // hand_off() on the bridge thread before it returns, and run() then delivers nothing; the
    // holder of the call delivers the outcome with deliver(), once, from any thread.
    // The work handed off works for the call: its records count in the call's tally, made here
    // before any other thread may read it.
    void hand_off() {
        handed_off_ = true;
        if (!tally_) {
            tally_ = std::make_shared<rt::CallTally>();
            tally_->lane = lane_;
        }
    }

    // Without the GIL, no kit lock: hands the call's own log records over (taking the GIL only
    // when there are any: on this thread, or on one that hands over the loop's records already,
    // LoopCompletions::post_after_records), then passes the outcome to the loop, queued without
    // the GIL when the loop has a completion queue, else scheduled with the GIL on this thread. A
    // handler's interrupt becomes the outcome. The first outcome of the call, from here or from
    // complete_on_loop(), is its only one: any later one is dropped.
    void deliver(Result<Completion> outcome);

private:
    using BodyRef = Result<Completion> (*)(void*, const rt::StopToken&);
    Result<Completion> run_in_scope(BodyRef body, void* arg);

    rt::StopToken token_;
    std::atomic<bool> finished_{false};
    bool handed_off_ = false;  // written and read on the thread that runs the body
    // The records of the call's work: made with the first record or task of its body (or its
    // hand-off), on the thread that runs the body.
    rt::TallyRef tally_;
    std::shared_ptr<FutureTarget> target_;
    std::shared_ptr<LoopCompletions> completions_;  // null: scheduled alone, with the GIL
    std::shared_ptr<log::RecordLane> lane_;         // the loop's (completions_), for the tally
    const bool on_loop_thread_;
    const std::shared_ptr<rt::StartSlots> slots_;
};

// On a thread of the bridge runtime, in place of `call->run(body)`: runs it there when a slot of
// the call's loop is free, else keeps it without the thread, which goes back to its pool; a kept
// body is spawned on the bridge runtime when a slot is handed to it. The slot is freed once the
// outcome is on its way. So the bodies of a loop's awaitables run as wide as its executor would
// run them, and those that cannot run yet hold no thread. A kept body whose call is cancelled
// never runs: it is dropped as the token stops, or when a slot reaches it and its future is
// cancelled, and the call's outcome is the cancellation.
void run_holding_slot(std::shared_ptr<BridgeCall> call, std::function<void(BridgeCall&)> run);

// On a thread of the bridge runtime (or the loop's, with nothing held that a handler needs): while
// the record queue is past its bound, `run` waits for room without the thread, as
// start_on_bridge's bodies do, whatever the call holds meanwhile (its lock, its scan turn: those
// who wait for them wait without a thread too); then it runs in a slot (run_holding_slot).
void run_when_room(std::shared_ptr<BridgeCall> call, std::function<void(BridgeCall&)> run);

// In place of `call->run(body)` where the call got its turn (a lock, a scan turn): run_when_room.
template <class Body>
void run_in_slot(std::shared_ptr<BridgeCall> call, Body body) {
    auto held = std::make_shared<Body>(std::move(body));
    run_when_room(std::move(call), [held](BridgeCall& c) { c.run(std::move(*held)); });
}

// How a call gets its thread. Called with the GIL held once the future is set up; it must see
// that call->run() happens exactly once on the bridge runtime, at once or later.
using BridgeStart = std::function<void(std::shared_ptr<BridgeCall>)>;

// Must be called with the GIL held. Returns the future, or null with an exception set (for
// example when no event loop is running, or when the interpreter is finalizing). `running_loop`:
// this thread's running loop as running_loop_here() gave it, so that it is not asked for twice
// (null: make_awaitable asks for it).
PyObject* make_awaitable(BridgeStart start, Ref running_loop = {});

// Spawns `run` of the call on the bridge runtime, with the call's token. There, while the record
// queue is past its bound, the body waits for room without the thread (log::park_until_room), as
// long as the handlers take records, and is spawned again once it may start, not to wait again;
// then it takes a slot of its loop (run_holding_slot).
enum class Room { WaitForIt, Waited };
void start_on_bridge(std::shared_ptr<BridgeCall> call, std::function<void(BridgeCall&)> run,
                     Room room = Room::WaitForIt);

// Spawns `call->run(body)` so. The task does not work for the thread that spawns it: the body
// works for its call.
template <class Body>
void run_on_bridge(std::shared_ptr<BridgeCall> call, Body body) {
    auto held = std::make_shared<Body>(std::move(body));
    start_on_bridge(std::move(call), [held](BridgeCall& c) { c.run(std::move(*held)); });
}

// The body is spawned on the bridge runtime at once.
PyObject* make_awaitable(AwaitableBody body);

// With the GIL held: this thread's running loop, which an awaitable made now on this thread
// belongs to (also inside a bridge body: a host callable may run a loop of its own); null when no
// loop runs here or the interpreter is finalizing. Leaves no exception set.
Ref running_loop_here();

template <class R>
using OutcomeOf = std::conditional_t<std::is_void_v<R>, Status, Result<R>>;

// The Completion of a body's outcome: Result<R> (or Status, delivered as an empty tuple).
template <class R>
Result<Completion> completion_of(OutcomeOf<R> outcome) {
    if (!outcome.ok()) return std::move(outcome).error();
    if constexpr (std::is_void_v<R>) {
        return Completion([] { return PyTuple_New(0); });
    } else {
        auto shared = std::make_shared<R>(std::move(outcome).value());
        return Completion([shared] { return ToPy<R>::convert(std::move(*shared)); });
    }
}

// Convenience: `work(token)` returns Result<R> (or Status, delivered as an empty tuple).
template <class R, class Work>
PyObject* awaitable(Work work) {
    return make_awaitable(
        [work = std::move(work)](const rt::StopToken& token) mutable -> Result<Completion> {
            return completion_of<R>(work(token));
        });
}

}  // namespace kx::py
