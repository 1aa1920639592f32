#include "serial/late_replies.hpp"

#include <algorithm>

namespace kx::serial {

namespace {

using TimePoint = LateReplies::TimePoint;

constexpr Question kEveryQuestion[] = {Question::Other, Question::Presence};

std::optional<TimePoint> later(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

bool quiet_by(std::optional<TimePoint> since, TimePoint now) {
    return !since || rt::saturating_add(*since, kLineQuietTime) <= now;
}

// A mark whose quiet time had ended by `at`, and so goes when a look that began then found the
// line empty.
void forget_if_quiet(std::optional<TimePoint>& mark, TimePoint at) {
    if (mark && quiet_by(mark, at)) mark.reset();
}

std::size_t index_of(Question question) {
    return static_cast<std::size_t>(question);
}

}  // namespace

void LateReplies::expect(LateReply reply, TimePoint at) {
    const std::size_t q = index_of(reply.question);
    std::optional<TimePoint>& mark = marks_[q][reply.from ? *reply.from : kAnyAddress];
    mark = later(mark, at);
    latest_[q] = later(latest_[q], at);
}

bool LateReplies::any() const {
    return std::any_of(latest_.begin(), latest_.end(),
                       [](const auto& at) { return at.has_value(); });
}

std::optional<TimePoint> LateReplies::owed(ReplyAddress accepted, Question asked) const {
    std::optional<TimePoint> since;
    for (Question of : kEveryQuestion) {
        if (!waits_for(asked, of)) continue;
        const auto& marks = marks_[index_of(of)];
        since = later(
            since, accepted ? later(marks[kAnyAddress], marks[*accepted]) : latest_[index_of(of)]);
    }
    return since;
}

bool LateReplies::quiet_for(ReplyAddress accepted, Question asked, TimePoint now) const {
    return quiet_by(owed(accepted, asked), now);
}

bool LateReplies::all_quiet(TimePoint now) const {
    return std::all_of(latest_.begin(), latest_.end(),
                       [now](const auto& at) { return quiet_by(at, now); });
}

void LateReplies::found_empty(TimePoint at) {
    for (std::size_t q = 0; q < kQuestions; ++q) {
        if (!latest_[q]) continue;
        latest_[q].reset();
        for (auto& mark : marks_[q]) {
            forget_if_quiet(mark, at);
            latest_[q] = later(latest_[q], mark);
        }
    }
}

}  // namespace kx::serial
