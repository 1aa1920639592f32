#include "modbus/rtu_loop_call.hpp"

#include <utility>

#include "modbus/attempt_rules.hpp"
#include "modbus/rtu_link.hpp"

namespace kx::modbus {

using Step = RtuLoopCall::Step;
using rt::Clock;

bool RtuLoopCall::fits(const ModbusRtuClient& client) {
    return client.readable_fd() >= 0 && !client.line_dirty();
}

RtuLoopCall::RtuLoopCall(ModbusRtuClient& client, RegisterCall call)
    : client_(client), call_(std::move(call)) {}

Step RtuLoopCall::start() {
    return next_attempt();
}

Step RtuLoopCall::next_attempt() {
    // The drain before a retry waits: a thread does it, as the link would.
    if (client_.line_dirty()) return {Step::Kind::Handover};
    exchange_.emplace(client_.begin(call_.request, call_.rule.timeout));
    if (auto failed = client_.write_now(*exchange_)) return judged(std::move(*failed));
    if (!exchange_->unsent().empty()) return {Step::Kind::Handover};
    return awaiting();
}

Step RtuLoopCall::readable() {
    if (!exchange_) return awaiting();
    if (auto out = client_.read_now(*exchange_)) return judged(std::move(*out));
    return awaiting();
}

Step RtuLoopCall::deadline_passed() {
    if (!exchange_) return awaiting();
    // What has arrived by the bound still counts, as it does for a reader that polls.
    if (auto out = client_.read_now(*exchange_)) return judged(std::move(*out));
    // A timer may fire a hair before the bound it was set for.
    if (Clock::now() < exchange_->deadline()) return awaiting();
    return judged(RtuOutcome::timed_out());
}

void RtuLoopCall::abandon() {
    if (!exchange_) return;
    exchange_.reset();
    client_.ended(RtuOutcome::cancelled());
}

Step RtuLoopCall::judged(RtuOutcome outcome) {
    exchange_.reset();
    auto verdict =
        judge_attempt(call_.rule, call_.text, attempt_, client_.ended(std::move(outcome)));
    if (verdict) return {Step::Kind::Done, {}, std::move(verdict)};
    ++attempt_;
    return next_attempt();
}

Step RtuLoopCall::awaiting() const {
    return {Step::Kind::AwaitReply, exchange_ ? exchange_->deadline() : Clock::now()};
}

Result<RtuLoopCall::Words> RtuLoopCall::finish_waiting(const rt::StopToken& token) {
    if (exchange_) {
        RtuOutcome out = client_.finish(*exchange_, token);
        exchange_.reset();
        auto verdict = judge_attempt(call_.rule, call_.text, attempt_, std::move(out));
        if (verdict) return std::move(*verdict);
        ++attempt_;
    }
    return attempts_from(client_, call_, attempt_, token);
}

}  // namespace kx::modbus
