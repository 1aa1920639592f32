#include "modbus/reply_marks.hpp"

#include <utility>

#include "utils/logging/log.hpp"
#include "utils/runtime/wait.hpp"

namespace kx::modbus {

namespace {

// The waits for a quiet link happen on the way into a CAN FD exchange.
constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::canfd_ctx";

constexpr std::uint8_t slave_byte(std::uint32_t can_id) {
    return static_cast<std::uint8_t>((can_id >> 16) & 0xFF);
}

}  // namespace

std::uint8_t ReplyMarks::group_of(std::uint32_t can_id) const {
    if (masters_ == MasterBytes::Any) return 0;
    return static_cast<std::uint8_t>((can_id >> 8) & 0xFF);
}

bool ReplyMarks::conflicts(const Holder& a, const Holder& b) const {
    return a.group == b.group && (a.slave == b.slave || a.slave == 0 || b.slave == 0);
}

bool ReplyMarks::may_hold(std::list<Holder>::const_iterator me) const {
    for (auto it = holders_.begin(); it != me; ++it) {
        if (conflicts(*it, *me)) return false;
    }
    return true;
}

void ReplyMarks::release(std::list<Holder>::iterator me) {
    {
        std::lock_guard lock(mutex_);
        holders_.erase(me);
    }
    turns_changed_.notify_all();
}

Result<ReplyMarks::Turn> ReplyMarks::take(std::uint8_t /*slave_id*/, std::uint32_t expected_can_id,
                                          const rt::StopToken& token) {
    std::unique_lock lock(mutex_);
    const auto me = holders_.insert(holders_.end(),
                                    Holder{group_of(expected_can_id), slave_byte(expected_can_id)});
    if (!may_hold(me)) {
        // Registered without the lock: a token stopped already runs the callback at once.
        lock.unlock();
        rt::StopCallback wake(token, [this] {
            std::lock_guard g(mutex_);
            turns_changed_.notify_all();
        });
        lock.lock();
        const rt::WaitOutcome got = rt::detail::wait_loop(turns_changed_, lock, std::nullopt, token,
                                                          [&] { return may_hold(me); });
        if (got != rt::WaitOutcome::Ready) {
            holders_.erase(me);
            lock.unlock();
            turns_changed_.notify_all();
            return Error::cancelled();
        }
    }
    me->holding = true;
    return Turn(*this, me, expected_can_id);
}

std::optional<rt::Clock::time_point> ReplyMarks::owed(std::uint8_t /*slave_id*/,
                                                      std::uint32_t expected_can_id,
                                                      serial::Question question) const {
    std::lock_guard lock(mutex_);
    const auto it = marks_.find(group_of(expected_can_id));
    if (it == marks_.end()) return std::nullopt;
    return it->second.owed(slave_byte(expected_can_id), question);
}

void ReplyMarks::clear_all() {
    std::lock_guard lock(mutex_);
    marks_.clear();
}

ReplyMarks::Turn::Turn(Turn&& other) noexcept
    : marks_(std::exchange(other.marks_, nullptr)),
      me_(other.me_),
      expected_can_id_(other.expected_can_id_),
      question_(other.question_),
      handed_(std::exchange(other.handed_, false)),
      answer_is_own_(other.answer_is_own_) {}

ReplyMarks::Turn::~Turn() {
    if (marks_ == nullptr) return;
    // Ended without a word of how: its replies may come until a quiet time after now.
    if (handed_) ended(false, rt::Clock::now());
    marks_->release(me_);
}

serial::LateReplies& ReplyMarks::Turn::table() const {
    return marks_->marks_[me_->group];
}

serial::ReplyAddress ReplyMarks::Turn::owed_address() const {
    return serial::replies_from(me_->slave);
}

Status ReplyMarks::Turn::make_ready(serial::Question question, const DropReplyFrames& drop,
                                    const rt::StopToken& token) {
    question_ = question;
    // A request takes only replies under its own slave byte: the broadcast's are 0's.
    const serial::ReplyAddress accepted{me_->slave};
    const auto owed = [&] {
        std::lock_guard lock(marks_->mutex_);
        return table().owed(accepted, question);
    };
    if (!owed()) return {};
    const auto poll = [&](rt::Clock::time_point until) -> Result<std::size_t> {
        auto dropped = drop(expected_can_id_, until);
        if (!dropped.ok()) return std::move(dropped).error();
        const rt::Clock::time_point at = rt::Clock::now();
        std::lock_guard lock(marks_->mutex_);
        for (std::uint32_t id : *dropped) {
            // A reply the link owed settles its mark; any other frame that would have answered
            // may be followed by more, and counts as one that came now.
            if (!table().arrived(slave_byte(id), at))
                table().expect(serial::LateReply{serial::ReplyAddress{slave_byte(id)}}, at);
        }
        return dropped->size();
    };
    auto quiet = wait_until_quiet(owed, poll, token);
    if (!quiet.ok()) return std::move(quiet).error();
    {
        std::lock_guard lock(marks_->mutex_);
        table().found_empty(quiet->looked_at);
    }
    if (quiet->dropped > 0) {
        KX_DEBUG(kLogTarget, "dropped {} stale frame(s) for can_id 0x{:08X} before the request",
                 quiet->dropped, expected_can_id_);
    }
    return {};
}

void ReplyMarks::Turn::handed() {
    const rt::Clock::time_point now = rt::Clock::now();
    std::lock_guard lock(marks_->mutex_);
    handed_ = true;
    // Its answer is surely its own where it takes one address and no reply of any address may
    // still come (a presence probe waits for no other probe's mark: see LateReplies::answered).
    answer_is_own_ = me_->slave != 0 && !table().any_address_owed(now);
}

void ReplyMarks::Turn::ended(bool own_answer, rt::Clock::time_point bound) {
    if (!handed_) return;
    handed_ = false;
    const serial::LateReply reply{owed_address(), question_};
    std::lock_guard lock(marks_->mutex_);
    if (own_answer && answer_is_own_) {
        table().answered(reply, bound);
    } else {
        table().expect(reply, bound);
    }
}

}  // namespace kx::modbus
