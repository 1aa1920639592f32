// A register call over the Modbus RTU client whose waits belong to its driver: an event loop
// watches the client's descriptor, keeps a timer for the attempt's bound and tells the call when
// either fires. The attempts follow the attempt rules (judge_attempt) exactly as the link's
// transfer makes them, so results, texts and log records are the same. A step that would have to
// wait for anything but the reply (the rest of a request that the line did not take at once, or
// the drain of a line left dirty before a retry) is handed to a thread that may wait:
// finish_waiting() goes on from where the call stands.
//
// The caller has exclusive use of the client (it holds the context's lock) from start() until the
// call is done, abandoned or finished.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "modbus/register_link.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/rtu_exchange.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

class RtuLoopCall {
public:
    using Words = std::vector<std::uint16_t>;

    // What the driver does next.
    struct Step {
        enum class Kind {
            AwaitReply,  // watch the descriptor until `deadline`, then call deadline_passed()
            Done,        // `result` is the call's
            Handover,    // call finish_waiting() on a thread that may wait
        };
        Kind kind = Kind::Done;
        rt::Clock::time_point deadline{};
        std::optional<Result<Words>> result{};
    };

    // Whether the client can carry a call this way now: connected, with a descriptor to watch and
    // a clean line.
    static bool fits(const ModbusRtuClient& client);

    RtuLoopCall(ModbusRtuClient& client, RegisterCall call);

    // The first attempt: the request goes out.
    Step start();
    // The descriptor turned readable.
    Step readable();
    // The timer of the attempt's bound fired.
    Step deadline_passed();
    // The caller gave up; an attempt in flight leaves the line dirty. Nothing follows.
    void abandon();
    // The rest of the call on a thread that waits: the attempt in flight, if any, and the
    // following ones.
    Result<Words> finish_waiting(const rt::StopToken& token);

private:
    Step next_attempt();
    Step judged(RtuOutcome outcome);
    Step awaiting() const;

    ModbusRtuClient& client_;
    RegisterCall call_;
    int attempt_ = 0;
    std::optional<RtuExchange> exchange_;  // the attempt in flight
};

}  // namespace kx::modbus
