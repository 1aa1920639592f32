// A register call of an exchange row or a command row run on the event loop's own thread,
// without a thread hop: the request is written at once, even before the call's awaitable is made
// (the future is made while the request is on its way), the reply is fed to the call
// (modbus/rtu_loop_call.hpp) when the loop's reader callback finds the serial port's descriptor
// readable, each attempt is bounded by a timer the loop watches, and the future is completed on
// the loop's thread. The descriptor and the timer are watched through the loop's LoopWatch
// (loop_watch.hpp). The call holds the context's lock from its start to its end, and its line's
// turn during each attempt. Cancelling the future stops watching, leaves a late reply expected as
// an abandoned exchange does, and releases both; so does closing the loop.
//
// What must wait (the rest of a request the line took only in part, the wait for a quiet line
// that a request owes, a line that another context holds) goes on on the bridge runtime with the
// same call, the lock still held, and the future is completed from there through the loop's
// completion queue. A call is never its loop's hostage (modbus/loop_takeover.hpp): when another
// caller waits for the context's lock or the line, or when the loop has not served the call by its
// attempt's bound, a worker takes it over the same way. That holds before the call's awaitable is
// made as well (a loop whose create_future runs Python code that waits for the lock): its outcome
// then waits for the awaitable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "modbus/register_link.hpp"
#include "python/binding/awaitable.hpp"
#include "utils/result.hpp"
#include "zelko/device.hpp"

namespace kx::py {

using modbus::RegisterReply;
// The row's decoding of the reply, made into the completion of its future.
using ReplyCompletion = std::function<Result<Completion>(RegisterReply)>;
// How a row makes its register call on the loop's thread, on the locked state: the call, the
// error that ends it before anything is sent (it is then the call's reply), or nothing when the
// call must first wait for something (a read of its own): it then takes the worker path, with
// nothing done. Making the call never waits.
using LoopCallMaker =
    std::function<std::optional<Result<modbus::RegisterCall>>(zelko::DeviceState&)>;

class LoopCall;

// With the GIL held, before the call's awaitable is made, `loop` being this thread's running loop
// that the awaitable will belong to. When the context's lock is free at once and the link for a
// call like `routed_as` (its function code chooses the link) is the Modbus RTU client with a
// descriptor, on a line that is free at once: takes the lock and the line's turn, makes the call
// and, unless its request owes a wait for a quiet line (then a worker goes on with it), writes
// its request, so that it is on its way while the awaitable is made, and gives the call.
// Otherwise gives null having done nothing (the lock is free again): the call then takes the
// worker path.
std::shared_ptr<LoopCall> begin_on_loop(PyObject* loop,
                                        const std::shared_ptr<zelko::DeviceContext>& context,
                                        const modbus::Request& routed_as, const LoopCallMaker& make,
                                        ReplyCompletion complete);

// As the start of the call's awaitable: the call goes on on the loop's thread with `bridge`;
// should the loop be unable to watch the descriptor, the wait for the reply goes on on the
// bridge runtime. A call dropped before this leaves its request abandoned and frees the lock.
void continue_on_loop(const std::shared_ptr<LoopCall>& call, std::shared_ptr<BridgeCall> bridge);

}  // namespace kx::py
