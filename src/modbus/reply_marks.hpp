// The late-reply marks of one CAN FD link. On a CAN bus every hand answers under its own
// identifier, so a late reply can only be mistaken for the answer to a later request that expects
// the same identifier: the link marks the reply identifiers (slave and master bytes) whose exchange
// was abandoned, each with the moment it was, and waits for a quiet link only before their next
// request.
//
// Each adapter keeps its own marks and so does the link of the host's CAN callables: the frames
// of one link never reach another, and opening or closing an adapter starts it without marks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "modbus/quiet_wait.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

// The slave and master bytes of an identifier: what a reply shares with its request.
constexpr std::uint32_t reply_key(std::uint32_t can_id) {
    return can_id & 0x00FFFF00u;
}

// A leaf lock: its holder calls nothing else.
class ReplyMarks {
public:
    // The exchange expecting `expected_can_id` ended without an accepted reply: now.
    void mark(std::uint32_t expected_can_id);
    // When the exchange of this reply identifier was last abandoned, if it is marked.
    std::optional<rt::Clock::time_point> since(std::uint32_t expected_can_id) const;
    // Removes the mark set at `since`; a newer mark (another exchange abandoned meanwhile) stays.
    void clear(std::uint32_t expected_can_id, rt::Clock::time_point since);
    void clear_all();

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, rt::Clock::time_point> marked_;
};

// Before a request that expects `expected_can_id`: when its reply identifier is marked, waits
// for a quiet link with `poll` (which drops only frames of that identifier), then clears the
// mark. Errors as wait_until_quiet; the mark stays on an error.
Status wait_quiet_for_reply(ReplyMarks& marks, std::uint32_t expected_can_id, const DropPoll& poll,
                            const rt::StopToken& token);

}  // namespace kx::modbus
