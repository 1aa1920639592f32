// A register call over the Modbus RTU client whose waits belong to its driver: an event loop
// watches the client's descriptor, keeps a timer for the attempt's bound and tells the call when
// either fires. The attempts follow the attempt rules (judge_attempt) exactly as the link's
// transfer makes them, so results, texts and log records are the same. A step that would have to
// wait for anything but the reply (the rest of a request that the line did not take at once, or
// a wait for a quiet line that the request owes) moves the call to a worker, a thread that may
// wait: finish_waiting() goes on from where the call stands.
//
// Each attempt holds a turn on the client's line (serial/line_lock.hpp) from its request to its
// end. A step never waits for the line: an attempt that finds it held by another client of the
// same device, or owes a wait for a quiet line, moves to a worker as well. Whether it owes one is
// asked for the attempt's own request, once the call's slave is selected and the line stands at
// the client's speed (ModbusRtuClient::ready_now).
//
// The caller has exclusive use of the client (it holds the context's lock) from start() until the
// call is done, abandoned or finished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "modbus/register_link.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/rtu_exchange.hpp"
#include "serial/line_lock.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fifo_lock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

class RtuLoopCall {
public:
    using Words = std::vector<std::uint16_t>;

    // What the driver does next.
    struct Step {
        enum class Kind {
            AwaitReply,    // watch the descriptor until `deadline`, then call deadline_passed()
            Done,          // `result` is the call's
            MoveToWorker,  // call finish_waiting() on a thread that may wait
        };
        Kind kind = Kind::Done;
        rt::Clock::time_point deadline{};
        std::optional<Result<Words>> result{};
    };

    // Whether the client can carry a call this way: connected, with a descriptor to watch.
    static bool fits(const ModbusRtuClient& client);

    explicit RtuLoopCall(ModbusRtuClient& client);

    // Takes the line's turn for the first attempt when the line is free at once: false, having
    // taken nothing, when the call would have to wait for it. A caller may take the line before
    // it makes the call.
    bool take_line();
    // The first attempt of `call`: the request goes out. `hook` is told whenever another client
    // waits for the line while an attempt of the call holds it.
    Step start(RegisterCall call, std::weak_ptr<rt::ContentionHook> hook = {});
    // The descriptor turned readable.
    Step readable();
    // The timer of the attempt's bound fired, the descriptor not seen readable since readable()
    // last ran: reply bytes found now came unannounced (ModbusRtuClient::read_at_bound).
    Step deadline_passed();
    // The caller gave up; an attempt in flight leaves a late reply expected. Nothing follows.
    void abandon();
    // The rest of the call on a thread that waits: the attempt in flight, if any, and the
    // following ones.
    Result<Words> finish_waiting(const rt::StopToken& token);

private:
    Step next_attempt();
    // The attempt in flight ended in `outcome`: the line learns it, then the attempt is judged.
    Step judged(RtuOutcome outcome);
    // The attempt is judged: the call's result, or the next attempt.
    Step verdict(RtuOutcome outcome);
    Step awaiting() const;

    ModbusRtuClient& client_;
    RegisterCall call_;
    std::weak_ptr<rt::ContentionHook> hook_;
    int attempt_ = 0;
    std::optional<serial::LineTurn> turn_;  // the attempt's, and take_line()'s for the first
    std::optional<RtuExchange> exchange_;   // the attempt in flight
};

}  // namespace kx::modbus
