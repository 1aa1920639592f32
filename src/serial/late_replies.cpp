/*
 * Keeps, by question and address, the moment from which a late reply's quiet time counts and how
 * many replies are owed, and tells from these when a request may go out. expect and answered set
 * or move marks; arrived and found_empty take them away. latest_ and standing_ summarize each
 * question's marks to spare a scan, so every change to a mark must keep them in step.
 */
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

// No mark counts as quiet. The end itself is included: with 100 ms, a mark at 150 is quiet at 250,
// one at 160 is not.
bool quiet_by(std::optional<TimePoint> since, TimePoint now) {
    return !since || rt::saturating_add(*since, kLineQuietTime) <= now;
}

std::size_t index_of(Question question) {
    return static_cast<std::size_t>(question);
}

}  // namespace

void LateReplies::expect(LateReply reply, TimePoint at) {
    const std::size_t q = index_of(reply.question);
    Mark& mark = marks_[q][reply.from ? *reply.from : kAnyAddress];
    if (!mark.latest) ++standing_[q];
    mark.latest = later(mark.latest, at);
    // Stops at 65535 instead of wrapping to 0, which would read as nothing owed. Replies from any
    // address are not counted, so their mark goes only through found_empty.
    if (reply.from && mark.owed < UINT16_MAX) ++mark.owed;
    latest_[q] = later(latest_[q], at);
}

// Needs a mark whose latest is set. With two replies owed and latest at 200, the first call leaves
// 200 standing and the second clears it.
void LateReplies::settle(std::size_t question, Mark& mark) {
    if (mark.owed > 0) --mark.owed;
    // The replies still owed may be any of those marked: the latest moment stays theirs.
    if (mark.owed > 0) return;
    const TimePoint was = *mark.latest;
    mark.latest.reset();
    --standing_[question];
    // Only a mark that was the latest of its question moves that moment.
    if (standing_[question] == 0) {
        latest_[question].reset();
    } else if (was == latest_[question]) {
        recount(question);
    }
}

void LateReplies::recount(std::size_t question) {
    latest_[question].reset();
    standing_[question] = 0;
    for (const Mark& mark : marks_[question]) {
        if (!mark.latest) continue;
        ++standing_[question];
        latest_[question] = later(latest_[question], mark.latest);
    }
}

void LateReplies::answered(LateReply reply, TimePoint bound) {
    if (!reply.from) return expect(reply, bound);
    const std::size_t q = index_of(reply.question);
    Mark& mark = marks_[q][*reply.from];
    // Past this check the count stays as it is, one reply settled and one added, and only the
    // dates can move later.
    if (mark.owed == 0) return;
    // The answer settled the earliest reply owed; its own takes that one's place.
    mark.latest = later(mark.latest, bound);
    latest_[q] = later(latest_[q], bound);
}

bool LateReplies::arrived(std::uint8_t address, TimePoint at) {
    if (any_address_owed(at)) return false;
    // The earliest reply owed from the address: of the question whose mark is the older.
    Mark* earliest = nullptr;
    std::size_t question = 0;
    for (std::size_t q = 0; q < kQuestions; ++q) {
        Mark& mark = marks_[q][address];
        if (mark.owed == 0 || quiet_by(mark.latest, at)) continue;
        // The strict comparison leaves a tie with Question::Other, which is looked at first.
        if (earliest == nullptr || *mark.latest < *earliest->latest) {
            earliest = &mark;
            question = q;
        }
    }
    if (earliest == nullptr) return false;
    settle(question, *earliest);
    return true;
}

bool LateReplies::any_address_owed(TimePoint now) const {
    return std::any_of(marks_.begin(), marks_.end(), [now](const auto& by_address) {
        return !quiet_by(by_address[kAnyAddress].latest, now);
    });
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
        // Without an address, the question's cached latest covers all 257 marks at once.
        since = later(since, accepted ? later(marks[kAnyAddress].latest, marks[*accepted].latest)
                                      : latest_[index_of(of)]);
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
        for (Mark& mark : marks_[q]) {
            // The count goes with the date: one left behind would let answered revive a reply that
            // can no longer come.
            if (mark.latest && quiet_by(mark.latest, at)) mark = Mark{};
        }
        // A removed mark may have been the latest, so both summaries are rebuilt from what still
        // stands.
        recount(q);
    }
}

}  // namespace kx::serial
