#include "modbus/rtu_loop_call.hpp"

#include <utility>

#include "modbus/attempt_rules.hpp"
#include "modbus/rtu_link.hpp"

namespace kx::modbus {

using Step = RtuLoopCall::Step;
using rt::Clock;

bool RtuLoopCall::fits(const ModbusRtuClient& client) {
    return client.readable_fd() >= 0;
}

RtuLoopCall::RtuLoopCall(ModbusRtuClient& client) : client_(client) {}

bool RtuLoopCall::take_line() {
    if (!turn_) turn_ = client_.try_turn();
    return turn_.has_value();
}

Step RtuLoopCall::start(RegisterCall call, std::weak_ptr<rt::ContentionHook> hook) {
    call_ = std::move(call);
    hook_ = std::move(hook);
    return next_attempt();
}

Step RtuLoopCall::next_attempt() {
    // Waiting for the line, and for a quiet one, are a thread's work, as the link does them.
    if (!take_line()) return {Step::Kind::MoveToWorker};
    auto ready = client_.ready_now(*turn_, call_.question);
    if (!ready.ok() || !*ready) turn_.reset();
    if (!ready.ok()) {
        // Nothing went out.
        return verdict(RtuOutcome::transport(TransportError::Kind::Io, ready.error().message));
    }
    if (!*ready) return {Step::Kind::MoveToWorker};
    turn_->notify_contention(hook_);
    exchange_.emplace(client_.begin(*turn_, call_.request, call_.rule.timeout, call_.question));
    if (auto failed = client_.write_now(*exchange_)) return judged(std::move(*failed));
    if (!exchange_->unsent().empty()) return {Step::Kind::MoveToWorker};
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
    if (auto out = client_.read_at_bound(*exchange_)) return judged(std::move(*out));
    // A timer may fire a hair before the bound it was set for.
    if (Clock::now() < exchange_->deadline()) return awaiting();
    return judged(RtuOutcome::timed_out());
}

void RtuLoopCall::abandon() {
    if (exchange_) {
        client_.ended(*turn_, *exchange_, RtuOutcome::cancelled());
        exchange_.reset();
    }
    turn_.reset();
}

Step RtuLoopCall::judged(RtuOutcome outcome) {
    RtuOutcome out = client_.ended(*turn_, *exchange_, std::move(outcome));
    exchange_.reset();
    turn_.reset();  // the next client of the line may go on while this one is judged
    return verdict(std::move(out));
}

Step RtuLoopCall::verdict(RtuOutcome outcome) {
    auto result = judge_attempt(call_, attempt_, std::move(outcome));
    if (result) return {Step::Kind::Done, {}, std::move(result)};
    ++attempt_;
    return next_attempt();
}

Step RtuLoopCall::awaiting() const {
    return {Step::Kind::AwaitReply, exchange_ ? exchange_->deadline() : Clock::now()};
}

Result<RtuLoopCall::Words> RtuLoopCall::finish_waiting(const rt::StopToken& token) {
    if (exchange_) {
        RtuOutcome out = client_.finish(*turn_, *exchange_, token);
        exchange_.reset();
        turn_.reset();
        auto verdict = judge_attempt(call_, attempt_, std::move(out));
        if (verdict) return std::move(*verdict);
        ++attempt_;
    }
    turn_.reset();  // a turn taken for an attempt that never began
    return attempts_from(client_, call_, attempt_, token);
}

}  // namespace kx::modbus
