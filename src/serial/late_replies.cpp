#include "serial/late_replies.hpp"

#include <algorithm>

namespace kx::serial {

namespace {

using TimePoint = LateReplies::TimePoint;

std::optional<TimePoint> later(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

}  // namespace

void LateReplies::expect(ReplyAddress from, TimePoint at) {
    std::optional<TimePoint>& mark = from ? from_address_[*from] : from_anyone_;
    mark = later(mark, at);
}

std::optional<TimePoint> LateReplies::owed(ReplyAddress accepted) const {
    if (accepted) return later(from_anyone_, from_address_[*accepted]);
    std::optional<TimePoint> latest = from_anyone_;
    for (const auto& mark : from_address_) latest = later(latest, mark);
    return latest;
}

void LateReplies::settle(ReplyAddress accepted) {
    if (!accepted) {
        *this = LateReplies{};
        return;
    }
    from_anyone_.reset();
    from_address_[*accepted].reset();
}

}  // namespace kx::serial
