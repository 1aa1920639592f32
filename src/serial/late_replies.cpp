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

// A mark whose quiet time had ended by `at`, and so goes when a look that began then found the
// line empty.
void forget_if_quiet(std::optional<TimePoint>& mark, TimePoint at) {
    if (mark && rt::saturating_add(*mark, kLineQuietTime) <= at) mark.reset();
}

}  // namespace

void LateReplies::expect(ReplyAddress from, TimePoint at) {
    std::optional<TimePoint>& mark = from ? from_address_[*from] : from_anyone_;
    mark = later(mark, at);
    latest_ = later(latest_, at);
}

std::optional<TimePoint> LateReplies::owed(ReplyAddress accepted) const {
    if (!accepted) return latest_;
    return later(from_anyone_, from_address_[*accepted]);
}

bool LateReplies::quiet_for(ReplyAddress accepted, TimePoint now) const {
    const std::optional<TimePoint> since = owed(accepted);
    return !since || rt::saturating_add(*since, kLineQuietTime) <= now;
}

void LateReplies::found_empty(TimePoint at) {
    if (!latest_) return;
    forget_if_quiet(from_anyone_, at);
    latest_ = from_anyone_;
    for (auto& mark : from_address_) {
        forget_if_quiet(mark, at);
        latest_ = later(latest_, mark);
    }
}

}  // namespace kx::serial
