/*
 * Decides after each attempt of a register call whether the call is over and with what result.
 * judge_attempt settles replies and cancellations itself and passes exceptions, transport failures
 * and time-outs to once, retried or single_write, as the call's delivery rule says. An empty
 * Verdict asks for another attempt, and only retried gives one. No state is kept between attempts,
 * so the caller must count them and pass n.
 */
#include "modbus/attempt_rules.hpp"

#include <fmt/format.h>

#include <utility>

#include "modbus/register_link.hpp"
#include "modbus/rtu_frame.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::device_ctx";

using Kind = RtuOutcome::Kind;
using Words = std::vector<std::uint16_t>;
using Verdict = std::optional<Result<Words>>;

Error exception_error(const RtuOutcome& out) {
    return Error::runtime(exception_message(out.exception_code));
}

// The Warn record of a single attempt that ended in an exception reply or a transport failure.
void log_failure(TextOf text, const RtuOutcome& out) {
    if (out.kind == Kind::Exception) {
        KX_WARN(kLogTarget, "{} failed with exception: {}", text,
                exception_log_name(out.exception_code));
    } else if (out.kind == Kind::Transport) {
        KX_WARN(kLogTarget, "{} failed: {}", text, out.error.debug());
    }
}

// The number is printed as it is counted, from 0, so two failed attempts leave "retry 0/2" and
// "retry 1/2".
void log_retry(TextOf text, const RtuOutcome& out, int n) {
    switch (out.kind) {
        case Kind::Exception:
            KX_WARN(kLogTarget, "{} failed with exception: {}, retry {}/{}", text,
                    exception_log_name(out.exception_code), n, kRetryAttempts);
            break;
        case Kind::Transport:
            KX_WARN(kLogTarget, "{} failed: {}, retry {}/{}", text, out.error.debug(), n,
                    kRetryAttempts);
            break;
        case Kind::TimedOut:
            KX_WARN(kLogTarget, "{} timeout, retry {}/{}", text, n, kRetryAttempts);
            break;
        case Kind::Reply:
        case Kind::Cancelled:
            break;
    }
}

Verdict once(const AttemptRule& rule, TextOf text, const RtuOutcome& out) {
    if (out.kind == Kind::TimedOut) {
        KX_DEBUG(kLogTarget, "{} timeout", text);
        // Under Once a time-out falls through to the general failure text below; only Within keeps
        // it apart as its own error kind.
        if (rule.delivery == Delivery::Within) {
            return Error::timed_out(fmt::format("{} timeout", text));
        }
    } else {
        log_failure(text, out);
    }
    return Error::runtime(fmt::format("{} failed", text));
}

Verdict retried(const AttemptRule& rule, TextOf text, int n, const RtuOutcome& out) {
    log_retry(text, out, n);
    // Tested before the attempt count, so an exception ends the call even on the first attempt.
    if (rule.delivery == Delivery::RetriedUntilException && out.kind == Kind::Exception) {
        return exception_error(out);
    }
    // With kRetryAttempts at 2, attempt 0 gives 1 < 2 and asks for another, while attempt 1 gives
    // 2 < 2 and ends in the error.
    if (n + 1 < kRetryAttempts) return std::nullopt;
    return Error::runtime(fmt::format("{} failed after {} attempts", text, kRetryAttempts));
}

// The one attempt of a write that an exception reply fails with the exception's message; the
// rule says whether a lost answer counts as done.
Verdict single_write(const AttemptRule& rule, TextOf text, const RtuOutcome& out) {
    const bool lost_is_done = rule.delivery == Delivery::LostIsDone;
    switch (out.kind) {
        case Kind::Exception:
            log_failure(text, out);
            return exception_error(out);
        case Kind::Transport:
            log_failure(text, out);
            // The same empty list that a confirmed write gives, so only the Warn record tells that
            // the answer was lost.
            if (lost_is_done) return Words{};
            return Error::runtime(out.error.message());
        case Kind::TimedOut:
            if (lost_is_done) {
                KX_WARN(kLogTarget, "{} timeout", text);
                return Words{};
            }
            KX_WARN(kLogTarget, "{} timeout ({})", text, text::duration_text(rule.timeout));
            return Error::runtime(fmt::format("{} timeout", text));
        // judge_attempt has settled both kinds before this is called; they are listed to complete
        // the switch.
        case Kind::Reply:
        case Kind::Cancelled:
            break;
    }
    return Words{};
}

}  // namespace

Verdict judge_attempt(const RegisterCall& call, int n, RtuOutcome outcome) {
    if (outcome.kind == Kind::Reply) return std::move(outcome.words);
    if (outcome.kind == Kind::Cancelled) return Error::cancelled();
    const AttemptRule& rule = call.rule;
    const TextOf text{call};
    switch (rule.delivery) {
        case Delivery::Once:
        case Delivery::Within:
            return once(rule, text, outcome);
        case Delivery::Retried:
        case Delivery::RetriedUntilException:
            return retried(rule, text, n, outcome);
        case Delivery::LostIsDone:
        case Delivery::Bounded:
            return single_write(rule, text, outcome);
    }
    // Reached only if delivery holds none of the listed values, which is then treated as a single
    // attempt.
    return once(rule, text, outcome);
}

}  // namespace kx::modbus
