#include "modbus/reply_marks.hpp"

#include <algorithm>
#include <utility>

#include "modbus/reply_frame.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/wait.hpp"

namespace kx::modbus {

namespace {

// The waits for a quiet link happen on the way into a CAN FD exchange.
constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::canfd_ctx";

constexpr std::uint8_t slave_byte(std::uint32_t can_id) {
    return static_cast<std::uint8_t>((can_id >> 16) & 0xFF);
}

constexpr std::uint8_t master_byte(std::uint32_t can_id) {
    return static_cast<std::uint8_t>((can_id >> 8) & 0xFF);
}

constexpr std::uint16_t key_of(std::uint8_t slave, std::uint8_t master) {
    return static_cast<std::uint16_t>((slave << 8) | master);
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

std::vector<ReplyMarks::Key> ReplyMarks::seen_by(std::uint32_t expected_can_id) const {
    const std::uint8_t slave = slave_byte(expected_can_id);
    std::vector<Key> keys{key_of(slave, master_byte(expected_can_id))};
    if (masters_ == MasterBytes::Any) {
        for (std::uint8_t master : {std::uint8_t{1}, slave}) {
            const Key key = key_of(slave, master);
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
    }
    return keys;
}

bool ReplyMarks::held_under(const Mark& mark, Key key) const {
    if (std::find(mark.looked.begin(), mark.looked.end(), key) != mark.looked.end()) return false;
    const auto slave = static_cast<std::uint8_t>(key >> 8);
    const auto master = static_cast<std::uint8_t>(key & 0xFF);
    if (mark.stray) return slave == mark.slave && master == mark.master;
    // A broadcast's replies come under any slave byte: the hands' own ids, or 0.
    if (mark.slave != 0 && slave != mark.slave) return false;
    if (master == mark.master) return true;
    return masters_ == MasterBytes::Any && (master == 1 || master == slave);
}

bool ReplyMarks::held_under_any(const Mark& mark, std::span<const Key> keys) const {
    return std::any_of(keys.begin(), keys.end(), [&](Key key) { return held_under(mark, key); });
}

std::optional<rt::Clock::time_point> ReplyMarks::owed_locked(std::span<const Key> keys,
                                                             serial::Question asked) const {
    std::optional<rt::Clock::time_point> since;
    for (const Mark& mark : marks_) {
        if (!serial::waits_for(asked, mark.question) || !held_under_any(mark, keys)) continue;
        since = since ? std::max(*since, mark.latest) : mark.latest;
    }
    return since;
}

bool ReplyMarks::nothing_owed_under(std::span<const Key> keys) const {
    return std::none_of(marks_.begin(), marks_.end(),
                        [&](const Mark& mark) { return held_under_any(mark, keys); });
}

void ReplyMarks::expect(Mark mark) {
    const bool broadcast = mark.slave == 0 && !mark.stray;
    if (broadcast) mark.request.clear();  // its replies are known by no shape of theirs
    for (Mark& same : marks_) {
        if (same.slave != mark.slave || same.master != mark.master ||
            same.question != mark.question || same.stray != mark.stray ||
            same.request != mark.request) {
            continue;
        }
        // The replies now owed may be any of those marked: the latest moment is theirs, and
        // every identifier may hold one again.
        if (!broadcast && !same.stray && same.owed < UINT16_MAX) ++same.owed;
        same.latest = std::max(same.latest, mark.latest);
        same.looked.clear();
        return;
    }
    marks_.push_back(std::move(mark));
}

void ReplyMarks::arrived(const CanFrame& frame, rt::Clock::time_point at) {
    const std::uint8_t slave = slave_byte(frame.can_id);
    const std::uint8_t master = master_byte(frame.can_id);
    const Key key = key_of(slave, master);
    const auto answers = [&](const Mark& mark) {
        if (mark.request.empty()) return true;
        const ModbusReply reply(mark.request, frame.data);
        return !reply.shorter_than_any_reply() && !reply.other_request();
    };
    auto fit = marks_.end();
    std::size_t fits = 0;
    bool broadcast = false;
    for (auto it = marks_.begin(); it != marks_.end(); ++it) {
        if (!held_under(*it, key) || !answers(*it)) continue;
        ++fits;
        fit = it;
        broadcast = broadcast || (it->slave == 0 && !it->stray);
    }
    if (fits == 0) {
        // It answered no request owed: more may follow it, from when it came.
        Mark stray;
        stray.slave = slave;
        stray.master = master;
        stray.stray = true;
        stray.latest = at;
        expect(std::move(stray));
        return;
    }
    // The reply of one of several requests, or of a broadcast that every hand may answer:
    // nobody knows whose, and the marks wait out their time.
    if (fits > 1 || broadcast) return;
    if (fit->stray) {
        fit->latest = std::max(fit->latest, at);
        fit->looked.clear();
        return;
    }
    if (--fit->owed == 0) marks_.erase(fit);
}

void ReplyMarks::found_empty(std::span<const Key> keys, rt::Clock::time_point at) {
    for (auto it = marks_.begin(); it != marks_.end();) {
        Mark& mark = *it;
        if (rt::saturating_add(mark.latest, serial::kLineQuietTime) > at) {
            ++it;
            continue;
        }
        for (Key key : keys) {
            if (held_under(mark, key)) mark.looked.push_back(key);
        }
        // A broadcast's replies may be held under slave bytes nobody has looked at yet.
        const bool broadcast = mark.slave == 0 && !mark.stray;
        const std::uint32_t own_id =
            (std::uint32_t{mark.slave} << 16) | (std::uint32_t{mark.master} << 8);
        if (!broadcast && !held_under_any(mark, seen_by(own_id))) {
            it = marks_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<rt::Clock::time_point> ReplyMarks::owed(std::uint8_t /*slave_id*/,
                                                      std::uint32_t expected_can_id,
                                                      serial::Question question) const {
    std::lock_guard lock(mutex_);
    return owed_locked(seen_by(expected_can_id), question);
}

void ReplyMarks::clear_all() {
    std::lock_guard lock(mutex_);
    marks_.clear();
}

ReplyMarks::Turn::Turn(Turn&& other) noexcept
    : marks_(std::exchange(other.marks_, nullptr)),
      me_(other.me_),
      expected_can_id_(other.expected_can_id_),
      request_(std::move(other.request_)),
      question_(other.question_),
      handed_(std::exchange(other.handed_, false)),
      answer_is_own_(other.answer_is_own_) {}

ReplyMarks::Turn::~Turn() {
    if (marks_ == nullptr) return;
    // Ended without a word of how: its replies may come until a quiet time after now.
    if (handed_) ended(false, rt::Clock::now());
    marks_->release(me_);
}

Status ReplyMarks::Turn::make_ready(std::span<const std::uint8_t> request,
                                    serial::Question question, const DropReplyFrames& drop,
                                    const rt::StopToken& token) {
    question_ = question;
    request_.assign(request.begin(), request.end());
    // A request takes only replies under the identifiers it expects; a look sees only those.
    const std::vector<Key> keys = marks_->seen_by(expected_can_id_);
    const auto owed = [&] {
        std::lock_guard lock(marks_->mutex_);
        return marks_->owed_locked(keys, question);
    };
    if (!owed()) return {};
    const auto poll = [&](rt::Clock::time_point until) -> Result<std::size_t> {
        auto dropped = drop(expected_can_id_, until);
        if (!dropped.ok()) return std::move(dropped).error();
        const rt::Clock::time_point at = rt::Clock::now();
        std::lock_guard lock(marks_->mutex_);
        for (const CanFrame& frame : *dropped) marks_->arrived(frame, at);
        return dropped->size();
    };
    auto quiet = wait_until_quiet(owed, poll, token, LookSees::UntilItReturns);
    if (!quiet.ok()) return std::move(quiet).error();
    {
        std::lock_guard lock(marks_->mutex_);
        marks_->found_empty(keys, quiet->looked_at);
    }
    if (quiet->dropped > 0) {
        KX_DEBUG(kLogTarget, "dropped {} stale frame(s) for can_id 0x{:08X} before the request",
                 quiet->dropped, expected_can_id_);
    }
    return {};
}

void ReplyMarks::Turn::handed() {
    std::lock_guard lock(marks_->mutex_);
    handed_ = true;
    // Its answer is surely its own where it takes one address and no reply of another request
    // may be held under an identifier it takes (a presence probe waits for no other probe's).
    answer_is_own_ =
        me_->slave != 0 && marks_->nothing_owed_under(marks_->seen_by(expected_can_id_));
}

void ReplyMarks::Turn::ended(bool own_answer, rt::Clock::time_point bound) {
    if (!handed_) return;
    handed_ = false;
    if (own_answer && answer_is_own_) return;
    std::lock_guard lock(marks_->mutex_);
    Mark mark;
    mark.slave = me_->slave;
    mark.master = master_byte(expected_can_id_);
    mark.question = question_;
    mark.request = request_;
    mark.latest = bound;
    marks_->expect(std::move(mark));
}

}  // namespace kx::modbus
