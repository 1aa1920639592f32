#include "modbus/reply_marks.hpp"

#include <algorithm>

#include "utils/logging/log.hpp"

namespace kx::modbus {

namespace {

// The waits for a quiet link happen on the way into a CAN FD exchange.
constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::canfd_ctx";

}  // namespace

void ReplyMarks::mark(std::uint32_t expected_can_id) {
    const auto now = rt::Clock::now();
    std::lock_guard lock(mutex_);
    marked_[reply_key(expected_can_id)] = now;
}

std::optional<rt::Clock::time_point> ReplyMarks::since(std::uint32_t expected_can_id) const {
    std::lock_guard lock(mutex_);
    const auto it = marked_.find(reply_key(expected_can_id));
    if (it == marked_.end()) return std::nullopt;
    return it->second;
}

void ReplyMarks::clear(std::uint32_t expected_can_id, rt::Clock::time_point since) {
    std::lock_guard lock(mutex_);
    const auto it = marked_.find(reply_key(expected_can_id));
    if (it != marked_.end() && it->second <= since) marked_.erase(it);
}

void ReplyMarks::clear_all() {
    std::lock_guard lock(mutex_);
    marked_.clear();
}

Status wait_quiet_for_reply(ReplyMarks& marks, std::uint32_t expected_can_id, const DropPoll& poll,
                            const rt::StopToken& token) {
    const auto since = marks.since(expected_can_id);
    if (!since) return {};
    // The quiet time counts from the mark, or from the last frame dropped where that is later:
    // a frame that came before a mark's moment never shortens it.
    rt::Clock::time_point last = *since;
    auto quiet = wait_until_quiet([&] { return std::optional<rt::Clock::time_point>(last); },
                                  [&](rt::Clock::time_point until) {
                                      auto dropped = poll(until);
                                      if (dropped.ok() && *dropped > 0)
                                          last = std::max(last, rt::Clock::now());
                                      return dropped;
                                  },
                                  token);
    if (!quiet.ok()) return std::move(quiet).error();
    marks.clear(expected_can_id, *since);
    if (quiet->dropped > 0) {
        KX_DEBUG(kLogTarget, "dropped {} stale frame(s) for can_id 0x{:08X} before the request",
                 quiet->dropped, expected_can_id);
    }
    return {};
}

}  // namespace kx::modbus
