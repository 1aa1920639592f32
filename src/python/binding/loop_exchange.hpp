// A register call of an exchange row run on the event loop's own thread, without a thread hop:
// the request is written at once, the reply is fed to the call (modbus/rtu_loop_call.hpp) when
// the loop's reader callback finds the serial port's descriptor readable, each attempt is bounded
// by a timer the loop watches, and the future is completed on the loop's thread. The descriptor
// and the timer are watched through the loop's LoopWatch (loop_watch.hpp). The call holds the
// context's lock from its start to its end. Cancelling the future stops watching, leaves the line
// dirty as an abandoned exchange does, and releases the lock; so does closing the loop.
//
// What must wait (the rest of a request the line took only in part, the drain of a dirty line
// before a retry) goes on on the bridge runtime with the same call, the lock still held, and the
// future is completed from there; so does a call whose loop thread is about to wait for the same
// context's lock (hand_over_loop_calls), which would otherwise wait for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "modbus/register_link.hpp"
#include "python/binding/awaitable.hpp"
#include "utils/result.hpp"
#include "zelko/device.hpp"

namespace kx::py {

using modbus::RegisterReply;
// The row's decoding of the reply, made into the completion of its future.
using ReplyCompletion = std::function<Result<Completion>(RegisterReply)>;

// With the GIL held, as the start of the call's awaitable. Runs the call on the loop's thread
// when it was made on that thread, the context's lock is free at once and the call's link is the
// Modbus RTU client with a descriptor and a clean line; should the loop be unable to watch the
// descriptor, the wait for the reply goes on on the bridge runtime. Otherwise gives false having
// done nothing (the lock is free again): the call then takes the worker path.
bool start_on_loop(const std::shared_ptr<BridgeCall>& bridge,
                   const std::shared_ptr<zelko::DeviceContext>& context,
                   const std::function<modbus::RegisterCall()>& build, ReplyCompletion complete);

// With the GIL held, before this thread waits for the lock of `context`: the calls that this
// thread's loop runs for that context go on on the bridge runtime.
void hand_over_loop_calls(const zelko::DeviceContext& context);

}  // namespace kx::py
