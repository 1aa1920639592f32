// A model of a multi-drop serial line that drives the kit's own Modbus RTU client: one to three
// hands on one wire (at the default ids and another, answering the broadcast id or not), each
// answering each request it hears at a random moment within the line's premise (one attempt time
// past the request's bound) or not at all, now and then with an exception reply, or with a frame
// of the reply's shape broken on the line first; requests of every kind (reads of the probe's
// shape and of another, writes, presence probes, the scan's identity read with its wait for a
// quiet line), to the hands, the broadcast id and an id nobody answers, some stopped at a random
// moment. One client sends them all, or two clients of the line share them, each opening the
// device at its own speed (now and then the same one): the hands hear every request and answer
// at the speed it went out at. On a line whose speed is physical bytes that arrive while it stands
// at another speed are noise; on one whose speed is not (a pseudo-terminal) they come whole. Every
// reply words who sent it to which request, so each outcome tells what it took.
//
// The rule: every request gets its own answer or fails (a probe may take the reply of another
// probe from the hand it asked, or from any hand when it asked the broadcast id: a true answer
// to it); and a request whose own reply came whole (neither broken nor noise) within its bound,
// with no earlier reply still owed on the line when it went out, does not fail.
//
// A fixed set of seeds runs here; `scripts/line_model.sh` runs many more. A case is judged only
// where the fake kept the premise as the kit counts it (the kit's bound counts from before the
// request reaches the wire); a case it did not keep is made again. A failure names its seed and
// the reply that was taken; its schedule says which client sent each request, the speeds, and
// whether the line is physical.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "made_again.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus_fake_wire.hpp"
#include "model_hands.hpp"
#include "model_seeds.hpp"
#include "serial/late_replies.hpp"
#include "serial/line_lock.hpp"

namespace {

using kx::modbus::ModbusRtuClient;
using kx::modbus::RtuOutcome;
using kx::rt::Clock;
using kx::rt::StopToken;
using kx::serial::Question;
using namespace kx::test;
using ms = std::chrono::milliseconds;

constexpr char kOwnAnswer[] = "a request takes only the answer to itself";

using Hand = ModelHand;

// What one hand does with one request it hears.
struct HandPlan {
    std::optional<ms> reply;   // when its reply arrives after the request; none: silence
    bool exception = false;    // the reply is an exception reply
    std::optional<ms> broken;  // a frame of the reply's shape, broken on the line, comes first
};

struct Asked {
    std::size_t seq;
    std::size_t client = 0;  // which of the line's clients sends it
    Kind kind;
    std::uint8_t slave;
    ms timeout;
    std::optional<ms> stop;       // after the call began
    std::vector<HandPlan> hands;  // by hand
};

std::uint8_t exception_of(std::size_t seq) {
    return static_cast<std::uint8_t>(1 + seq % 250);
}

kx::modbus::Request request_of(const Asked& a) {
    return kx::test::request_of(a.kind, a.seq);
}

// The reply of `hand` (the index `h`) to `request` as `plan` says.
Bytes reply_of(const Asked& a, const Hand& hand, std::size_t h, const HandPlan& plan,
               const Bytes& request) {
    const std::uint8_t function = request[1];
    if (plan.exception) return exception_reply(hand.id, function, exception_of(a.seq));
    if (function == 6)
        return with_crc({hand.id, 6, request[2], request[3], request[4], request[5]});
    const std::size_t count = function == 4 ? 2 : 1;
    return read_reply(hand.id, function, std::vector<std::uint16_t>(count, word_of(a.seq, h)));
}

class LineModel {
public:
    // The line's layout draws from a generator of its own: a seed's hands and requests are
    // those it drew before the line had clients and speeds.
    LineModel(std::uint32_t seed) : seed_(seed), rng_(seed), layout_rng_(seed ^ 0x5EED11E5u) {}

    // Draws a schedule and runs it; the failures it found, empty when the rule held. False in
    // `kept` when the fake missed the premise as the kit counts it.
    std::vector<std::string> run(bool& kept) {
        draw();
        // One device opened by each client, each port at its own speed, on one line.
        auto medium = std::make_shared<FakeMedium>(physical_, seed_);
        const kx::serial::SharedLine line = kx::serial::SharedLine::unshared();
        std::vector<FakeWire*> wires;
        std::vector<std::unique_ptr<ModbusRtuClient>> clients;
        for (std::uint32_t speed : speeds_) {
            auto w = std::make_unique<FakeWire>(medium, speed);
            wires.push_back(w.get());
            clients.push_back(std::make_unique<ModbusRtuClient>(std::move(w), 1, line));
        }
        auto current = std::make_shared<const Asked*>(nullptr);
        const std::vector<Hand> hands = hands_;
        // The hands hear every request on the line, whichever port wrote it, and answer at the
        // speed it went out at.
        const auto answers = [current, hands](const Bytes& request) {
            std::vector<Answer> pieces;
            const Asked* a = *current;
            if (a == nullptr) return pieces;
            for (std::size_t h = 0; h < hands.size(); ++h) {
                const HandPlan& plan = a->hands[h];
                if (!hears(hands[h], request[0]) || !plan.reply) continue;
                Bytes reply = reply_of(*a, hands[h], h, plan, request);
                if (plan.broken) {
                    Bytes broken = reply;
                    broken.back() ^= 0xFF;
                    pieces.push_back({broken, *plan.broken});
                }
                pieces.push_back({reply, *plan.reply});
            }
            *current = nullptr;  // one request each
            return pieces;
        };
        for (FakeWire* wire : wires) wire->set_pieces_responder(answers);

        std::vector<RtuOutcome> outcomes;
        std::vector<std::optional<std::size_t>> sent_as;  // its wire's index of each request
        for (const Asked& a : asked_) {
            FakeWire& wire = *wires[a.client];
            ModbusRtuClient& client = *clients[a.client];
            const std::size_t before = wire.requests().size();
            *current = &a;
            const StopToken token =
                a.stop ? StopToken::root().child_with_deadline(Clock::now() + *a.stop)
                       : StopToken::root();
            client.set_slave(a.slave);
            std::optional<RtuOutcome> out;
            if (a.kind == Kind::Identity) {
                const kx::Status quiet = client.wait_quiet(a.slave, Question::Other, token);
                if (!quiet.ok()) out = RtuOutcome::cancelled();
            }
            if (!out) {
                out = client.call(request_of(a), a.timeout, token,
                                  a.kind == Kind::Probe ? Question::Presence : Question::Other);
            }
            *current = nullptr;
            outcomes.push_back(std::move(*out));
            sent_as.push_back(wire.requests().size() > before ? std::optional(before)
                                                              : std::nullopt);
        }
        return judge(wires, outcomes, sent_as, kept);
    }

    std::string schedule() const {
        std::ostringstream out;
        out << (physical_ ? "a physical line" : "a line whose speed is not physical")
            << "; clients at";
        for (std::uint32_t speed : speeds_) out << " " << speed;
        out << " bit/s; hands:";
        for (const Hand& h : hands_) {
            out << " 0x" << std::hex << int(h.id) << std::dec
                << (h.answers_broadcast ? " (broadcast too)" : "");
        }
        for (const Asked& a : asked_) {
            out << "\n  #" << a.seq << " client " << a.client << ": " << name_of(a.kind) << " of "
                << int(a.slave) << ", bound " << a.timeout.count() << " ms";
            if (a.stop) out << ", stopped at " << a.stop->count() << " ms";
            for (std::size_t h = 0; h < hands_.size(); ++h) {
                const HandPlan& p = a.hands[h];
                if (!hears(hands_[h], a.slave)) continue;
                out << "; hand " << h << ": ";
                if (!p.reply) {
                    out << "silent";
                    continue;
                }
                if (p.broken) out << "broken frame at " << p.broken->count() << " ms, ";
                out << (p.exception ? "exception" : "reply") << " at " << p.reply->count() << " ms";
            }
        }
        return out.str();
    }

private:
    int pick(int low, int high) { return pick(low, high, rng_); }
    bool chance(double p) { return chance(p, rng_); }
    static int pick(int low, int high, std::mt19937& rng) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    }
    static bool chance(double p, std::mt19937& rng) { return std::bernoulli_distribution(p)(rng); }

    void draw() {
        hands_.clear();
        asked_.clear();
        speeds_.clear();
        // One client, or two at their own speeds (now and then the same one).
        const std::uint32_t speeds[] = {115'200, 1'000'000, 2'000'000};
        physical_ = chance(0.5, layout_rng_);
        speeds_.push_back(speeds[pick(0, 2, layout_rng_)]);
        if (chance(0.5, layout_rng_)) speeds_.push_back(speeds[pick(0, 2, layout_rng_)]);
        const std::uint8_t ids[] = {0x7E, 0x7F, 5};
        const int n = pick(1, 3);
        for (int i = 0; i < n; ++i) hands_.push_back({ids[i], chance(0.7)});
        const int requests = 12;
        for (int i = 0; i < requests; ++i) {
            Asked a;
            a.seq = static_cast<std::size_t>(i);
            a.client = static_cast<std::size_t>(
                pick(0, static_cast<int>(speeds_.size()) - 1, layout_rng_));
            // Reads of the probe's shape, probes and identity reads ask alike: the most of them.
            const Kind kinds[] = {Kind::Read,     Kind::Read,      Kind::Probe, Kind::Probe,
                                  Kind::Identity, Kind::ReadInput, Kind::Write};
            a.kind = kinds[pick(0, 6)];
            const int target = pick(0, static_cast<int>(hands_.size()) + 1);
            a.slave = target < static_cast<int>(hands_.size())    ? hands_[target].id
                      : target == static_cast<int>(hands_.size()) ? std::uint8_t{0}
                                                                  : kNobody;
            a.timeout = ms(chance(0.5) ? 40 : 100);
            const int bound = static_cast<int>(a.timeout.count());
            if (chance(0.3)) a.stop = ms(pick(0, bound + 40));
            for (std::size_t h = 0; h < hands_.size(); ++h) {
                HandPlan p;
                if (chance(0.8)) {
                    // Within its bound, or late, within the premise, with room for the moments
                    // the kit's clock and the fake's differ by.
                    p.reply = ms(chance(0.5) ? pick(0, bound) : pick(bound, bound + 80));
                    p.exception = a.kind != Kind::Probe && chance(0.1);
                    if (chance(0.15)) p.broken = ms(pick(0, static_cast<int>(p.reply->count())));
                }
                a.hands.push_back(p);
            }
            asked_.push_back(a);
        }
    }

    // Who sent the reply that `out` took for request `a`, and to which request: the words tell.
    std::string taken(const RtuOutcome& out) const {
        if (out.kind == RtuOutcome::Kind::Exception) {
            return "an exception reply with code " + std::to_string(int(out.exception_code));
        }
        return taken_words(out.words);
    }

    // Whether `out` answers `a`: its own reply, or for a probe another probe's from a hand it
    // asked.
    bool own(const Asked& a, const RtuOutcome& out) const {
        if (out.kind == RtuOutcome::Kind::Exception) {
            return a.kind != Kind::Probe && out.exception_code == exception_of(a.seq);
        }
        if (a.kind == Kind::Write) return out.words.empty();
        std::vector<Asking> asked;
        for (const Asked& each : asked_) asked.push_back({each.kind, each.slave});
        return own_words(hands_, asked, a.seq, out.words);
    }

    // What the wires recorded of one request: when its client last looked at the line before
    // it, and each piece put on the line for it.
    struct Sent {
        Clock::time_point looked;
        struct Piece {
            Clock::time_point at;
            bool whole;   // not noise
            bool broken;  // a frame broken on the line
        };
        std::vector<Piece> pieces;
    };

    std::vector<std::optional<Sent>> recorded(
        const std::vector<FakeWire*>& wires,
        const std::vector<std::optional<std::size_t>>& sent_as) const {
        std::vector<std::optional<Sent>> all;
        for (std::size_t i = 0; i < asked_.size(); ++i) {
            if (!sent_as[i]) {
                all.emplace_back();
                continue;
            }
            const Asked& a = asked_[i];
            const FakeWire& wire = *wires[a.client];
            const auto arrivals = wire.arrivals();
            const auto whole = wire.arrivals_whole();
            Sent sent{wire.looked_before_requests()[*sent_as[i]], {}};
            // The pieces in the order the hands put them: each hand's broken frame, its reply.
            std::vector<bool> broken;
            for (std::size_t h = 0; h < hands_.size(); ++h) {
                const HandPlan& p = a.hands[h];
                if (!hears(hands_[h], a.slave) || !p.reply) continue;
                if (p.broken) broken.push_back(true);
                broken.push_back(false);
            }
            for (std::size_t k = 0; k < arrivals.size(); ++k) {
                if (arrivals[k].first != *sent_as[i]) continue;
                const std::size_t n = sent.pieces.size();
                sent.pieces.push_back(
                    {arrivals[k].second, whole[k], n < broken.size() && broken[n]});
            }
            all.push_back(std::move(sent));
        }
        return all;
    }

    std::vector<std::string> judge(const std::vector<FakeWire*>& wires,
                                   const std::vector<RtuOutcome>& outcomes,
                                   const std::vector<std::optional<std::size_t>>& sent_as,
                                   bool& kept) const {
        const std::vector<std::optional<Sent>> sent = recorded(wires, sent_as);
        kept = true;
        // The premise as the kit counts it: a reply arrives within an attempt time past the bound
        // the kit counts from its client's last look before the request, at the latest.
        for (std::size_t i = 0; i < asked_.size(); ++i) {
            if (!sent[i]) continue;
            for (const Sent::Piece& piece : sent[i]->pieces) {
                if (piece.at > sent[i]->looked + asked_[i].timeout + kx::serial::kLineQuietTime) {
                    kept = false;
                }
            }
        }
        std::vector<std::string> wrong;
        if (!kept) return wrong;
        for (std::size_t i = 0; i < asked_.size(); ++i) {
            const Asked& a = asked_[i];
            const RtuOutcome& out = outcomes[i];
            std::ostringstream what;
            what << "request #" << i << " (client " << a.client << ", " << name_of(a.kind) << " of "
                 << int(a.slave) << ")";
            if (out.answered()) {
                if (!sent[i]) {
                    wrong.push_back(what.str() + " was answered without going out");
                } else if (!own(a, out)) {
                    wrong.push_back(std::string(kOwnAnswer) + ": " + what.str() + " took " +
                                    taken(out));
                }
                continue;
            }
            if (!sent[i] || a.stop) continue;
            // Its own reply came whole within its bound (the first piece on the line for it
            // neither a broken frame nor noise), with no earlier reply still owed.
            const Clock::time_point bound = sent[i]->looked + a.timeout;
            const Sent::Piece* first = nullptr;
            for (const Sent::Piece& piece : sent[i]->pieces) {
                if (first == nullptr || piece.at < first->at) first = &piece;
            }
            if (first == nullptr || first->broken || !first->whole || first->at + ms(2) > bound) {
                continue;
            }
            bool earlier_owed = false;
            for (std::size_t j = 0; j < i; ++j) {
                if (!sent[j]) continue;
                for (const Sent::Piece& piece : sent[j]->pieces) {
                    if (piece.at > sent[i]->looked) earlier_owed = true;
                }
            }
            if (earlier_owed) continue;
            wrong.push_back(what.str() + " failed (" + out.error.detail + ", kind " +
                            std::to_string(int(out.kind)) +
                            ") though its own reply came whole within its bound on a line that "
                            "owed nothing else");
        }
        return wrong;
    }

    const std::uint32_t seed_;
    std::mt19937 rng_;
    std::mt19937 layout_rng_;
    bool physical_ = false;
    std::vector<std::uint32_t> speeds_;  // by client
    std::vector<Hand> hands_;
    std::vector<Asked> asked_;
};

// Runs the schedule of `seed` until the fake keeps its premise, a few times at most.
void check_seed(std::uint32_t seed) {
    const bool kept = kx::test::made_again_until_premise_held([seed] {
        LineModel model(seed);
        bool kept = false;
        const std::vector<std::string> wrong = model.run(kept);
        if (!kept) return false;
        std::string all;
        for (const std::string& w : wrong) all += "\n" + w;
        EXPECT_TRUE(wrong.empty())
            << "seed " << seed << ":" << all << "\nschedule " << model.schedule();
        return true;
    });
    EXPECT_TRUE(kept) << "seed " << seed << ": the fake missed its premise in every run";
}

// The fixed seeds (a few of them schedules on which a line that let a broadcast's other replies,
// a stopped request's reply or a probe's own reply through took a foreign reply; 3, 10, 105 and
// 123 two clients at two speeds on a physical line, 1031 on one that is not: a line that let a
// change of speed drop its marks took foreign replies on 10 and 1031), or those
// `KX_LINE_MODEL_SEEDS` names ("first:count"): how the script that runs many more picks them.
std::vector<std::uint32_t> seeds() {
    return kx::test::model_seeds({1, 2, 3, 10, 50, 52, 53, 80, 105, 123, 134, 1031});
}

class LineModelTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LineModelTest, EveryRequestGetsItsOwnAnswerOrFails) {
    check_seed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, LineModelTest, ::testing::ValuesIn(seeds()));

}  // namespace
