// A model of a CAN FD bus that drives the kit's own CAN FD framing over each kind of link: the
// host's CAN callables, whose receive takes the first frame under its request's slave and master
// bytes and gives up at its own bound (10 ms to 1 s), and which drops the other frames it read
// (emptying the bus on giving up or not), or keeps them for the later calls that expect them and
// hands those back in the order they came or the newest first; and an adapter with the receive
// loop of each kind as shipped (frames held back by identifier and taken by the request's own,
// with the exact or the loose master match, all forgotten when a receive gives up; none, one frame
// a read). One to three hands (at the default ids and another, answering the broadcast id or not,
// under their own slave byte or 0) answer each request they hear at a random moment within the
// premise (one attempt time past the request's bound), or not at all, now and then with an
// exception reply; under the loose match a reply may carry master 1 or the hand's id. Requests of
// every shape (reads and writes of one register and of many, presence probes), to the hands, the
// broadcast id and an id nobody answers, some stopped at a random moment, come from one to three
// contexts of one or two master ids, each on a thread of its own. Every reply words who sent it to
// which request, so each outcome tells what it took.
//
// The rule: every request gets its own answer or fails (a probe may take the reply of another
// probe from a hand it asked); where one context alone is on a link that loses no frame, a
// request whose own reply came well within its bound on a bus quiet around it does not fail (on the
// host's callables with their 100 ms bound, whose receive reads past any number of other frames);
// and no request waits to go out longer than the premise needs: past the end of every earlier
// exchange that could take its reply and a quiet time after that one's bound, by more than a look
// of the link (for the host's callables, one whole call of the receive). A wait longer than that
// by no more than the machine kept the threads that carried it from running (its context's, from
// its call to its send; the earlier exchange's in its transmit step, from which its bound counts;
// and, on an adapter, the other contexts' while they held the adapter's lock it waited for), or
// the fake's own waits on its thread woke late past that, or the host held a processor (the more
// of those two), misses the premise; only the rest is the kit's.
//
// A fixed set of seeds runs here; `scripts/line_model.sh` runs many more. The hands' moments
// count from the end of the transmit step as the fake saw it, no later than the kit's, so the
// premise holds as the kit counts it. A failure names its seed, the reply taken and the schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "can/canfd_adapter.hpp"
#include "can/frame_buffer.hpp"
#include "can/reply_matching.hpp"
#include "machine_wait.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/host_slots.hpp"
#include "modbus_fake_wire.hpp"
#include "model_hands.hpp"
#include "model_seeds.hpp"
#include "premise.hpp"
#include "rules.hpp"
#include "transport_slots.hpp"

namespace {

using kx::modbus::CanFrame;
using kx::rt::Clock;
using kx::rt::StopToken;
using kx::serial::Question;
using namespace kx::test;
using ms = std::chrono::milliseconds;

constexpr std::uint8_t kMaster = 2;
constexpr std::uint8_t kOtherMaster = 3;
// An adapter's receive: 8 attempts, each a read of at most 10 ms and a back-off of at most 3.
constexpr int kAttempts = 8;
constexpr ms kReadBound{10};
constexpr ms kAdapterLimit = kAttempts * (kReadBound + ms(3));

enum class Link {
    Host,            // drops the frames of other identifiers it reads
    HostEmptying,    // and empties the bus when it gives up
    HostKeeping,     // keeps them for later calls, in the order they came
    HostReordering,  // keeps them, and hands the newest back first
    Loose,           // an adapter holding frames back by identifier, loose master match (ZQWL)
    Exact,           // the same with the exact match (Veldlink)
    Unbuffered,      // an adapter without a buffer (SocketCAN)
};

const char* name_of(Link link) {
    switch (link) {
        case Link::Host:
            return "host callables dropping other identifiers' frames";
        case Link::HostEmptying:
            return "host callables dropping other identifiers' frames, emptying the bus on giving "
                   "up";
        case Link::HostKeeping:
            return "host callables keeping other identifiers' frames";
        case Link::HostReordering:
            return "host callables keeping other identifiers' frames, the newest handed back first";
        case Link::Loose:
            return "adapter holding frames back by identifier, loose master match";
        case Link::Exact:
            return "adapter holding frames back by identifier, exact master match";
        case Link::Unbuffered:
            return "adapter without a buffer";
    }
    return "?";
}

bool is_host(Link link) {
    return link == Link::Host || link == Link::HostEmptying || link == Link::HostKeeping ||
           link == Link::HostReordering;
}

bool keeps_frames(Link link) {
    return link != Link::Host && link != Link::HostEmptying && link != Link::Unbuffered;
}

ms limit_of(Link link) {
    return is_host(link) ? kx::serial::kLineQuietTime : kAdapterLimit;
}

using Hand = ModelHand;

// What one hand does with one request it hears.
struct HandPlan {
    std::optional<ms> reply;  // after the transmit step; none: silence
    bool exception = false;
    bool as_zero = false;           // answers the broadcast under slave byte 0
    std::uint8_t master = kMaster;  // the master byte of its reply
};

struct Asked {
    std::size_t seq;
    std::size_t client = 0;
    std::uint8_t master = kMaster;
    Kind kind;
    std::uint8_t slave;
    std::optional<ms> stop;  // after the call began
    std::vector<HandPlan> hands;
};

struct Frame {
    std::uint32_t id;
    Bytes data;
};

// The bus as the receiving side sees it: frames in flight reach it at their moments.
class FakeCanBus {
public:
    void put(Frame f, Clock::time_point at) {
        std::lock_guard lock(mu_);
        in_flight_.emplace(at, std::move(f));
        cv_.notify_all();
    }
    // At most `max` of the frames that have arrived, waiting until `until` for the first one.
    std::vector<Frame> take(std::size_t max, Clock::time_point until) {
        std::unique_lock lock(mu_);
        for (;;) {
            const Clock::time_point now = Clock::now();
            arrive(now);
            if (!arrived_.empty() || now >= until) {
                std::vector<Frame> out;
                while (!arrived_.empty() && out.size() < max) {
                    out.push_back(std::move(arrived_.front()));
                    arrived_.pop_front();
                }
                return out;
            }
            Clock::time_point wake = until;
            if (!in_flight_.empty()) wake = std::min(wake, in_flight_.begin()->first);
            wait_until(lock, wake);
        }
    }
    // A wait for a frame that woke well after its moment: the machine held the receiving side up.
    struct LateWake {
        std::thread::id thread;
        Clock::time_point due;
        Clock::time_point woke;
        // How much of the lateness the thread was not waiting for a processor: its wake itself
        // came late (a processor the host held, the bus's own lock), which no run-queue wait of
        // the kit's spans counts.
        Clock::duration unqueued;
    };
    std::vector<LateWake> late_wakes() {
        std::lock_guard lock(mu_);
        return late_wakes_;
    }
    // The first frame that has arrived under `key`'s slave and master bytes (the newest, where
    // `newest`), the others left where they are, waiting until `until` for one.
    std::optional<Frame> take_key(std::uint32_t key, bool newest, Clock::time_point until) {
        std::unique_lock lock(mu_);
        for (;;) {
            const Clock::time_point now = Clock::now();
            arrive(now);
            auto found = arrived_.end();
            for (auto it = arrived_.begin(); it != arrived_.end(); ++it) {
                if (kx::modbus::reply_key(it->id) != kx::modbus::reply_key(key)) continue;
                found = it;
                if (!newest) break;
            }
            if (found != arrived_.end()) {
                Frame f = std::move(*found);
                arrived_.erase(found);
                return f;
            }
            if (now >= until) return std::nullopt;
            Clock::time_point wake = until;
            if (!in_flight_.empty()) wake = std::min(wake, in_flight_.begin()->first);
            wait_until(lock, wake);
        }
    }
    // What has arrived is thrown away.
    void empty() { (void)take(SIZE_MAX, Clock::time_point::min()); }

private:
    void wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point wake) {
        const ThreadMark mark = ThreadMark::now();
        cv_.wait_until(lock, wake);
        const Clock::time_point woke = Clock::now();
        if (woke <= wake + kScheduleSlack) return;
        const Clock::duration late = woke - wake;
        const Clock::duration queued =
            std::min<Clock::duration>(late, run_queue_wait_since(mark).value_or(late));
        late_wakes_.push_back({mark.thread, wake, woke, late - queued});
    }

    // Frames whose moment has come join the arrived ones, in the order they arrived.
    void arrive(Clock::time_point now) {
        while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
            arrived_.push_back(std::move(in_flight_.begin()->second));
            in_flight_.erase(in_flight_.begin());
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, Frame> in_flight_;
    std::deque<Frame> arrived_;
    std::vector<LateWake> late_wakes_;
};

// An adapter kind whose device is the fake bus, with the buffering of `link`.
class FakeAdapter final : public kx::can::PollingCanFdAdapter {
public:
    using Heard = std::function<void(std::uint32_t id, const Bytes& data)>;
    // A stretch a thread held the adapter's lock for, and the run-queue wait of that thread in it.
    struct LockHeld {
        std::thread::id thread;
        Clock::time_point from;
        Clock::time_point to;
        Clock::duration machine;
    };

    FakeAdapter(Link link, FakeCanBus& bus, Heard heard)
        : PollingCanFdAdapter(kx::can::system_adapter_time(), rules(link)),
          link_(link),
          bus_(bus),
          heard_(std::move(heard)) {}

    kx::Result<std::vector<kx::can::CanFdChannel>> list(
        const std::optional<std::string>&) override {
        return std::vector<kx::can::CanFdChannel>{};
    }
    std::optional<kx::can::CanFdChannel> channel_named(std::string_view) override {
        return std::nullopt;
    }
    // Once the contexts' threads ended.
    const std::vector<LockHeld>& lock_held() const { return lock_held_; }
    void close() override {}
    bool is_open() override { return true; }
    std::string opening_text(const kx::can::CanFdChannel&, std::uint32_t) const override {
        return {};
    }

protected:
    kx::Status open_device(const kx::can::CanFdChannel&, std::uint32_t, std::uint32_t) override {
        return {};
    }
    kx::Result<std::optional<kx::can::RxFrame>> fetch_frame(std::uint8_t, std::uint32_t expected,
                                                            int) override {
        using Out = std::optional<kx::can::RxFrame>;
        const Holding holding(*this);
        if (link_ == Link::Unbuffered) {
            auto got = bus_.take(1, Clock::now() + kReadBound);
            if (got.empty()) return Out{};
            return Out(kx::can::RxFrame{got[0].id, std::move(got[0].data)});
        }
        // As the Veldlink and ZQWL receive loops do: a held frame the request takes first, else
        // one read whose other frames are held back for the calls that expect them.
        const auto ours = [&](std::uint32_t id) { return is_reply(expected, id); };
        if (auto f = held_.take_first(ours)) return Out(kx::can::RxFrame{f->first, f->second});
        for (Frame& f : bus_.take(64, Clock::now() + kReadBound))
            held_.push(f.id, std::move(f.data));
        if (auto f = held_.take_first(ours)) return Out(kx::can::RxFrame{f->first, f->second});
        return Out{};
    }
    kx::Status transmit(std::uint8_t, std::uint32_t can_id,
                        std::vector<std::uint8_t> data) override {
        const Holding holding(*this);
        heard_(can_id, data);
        return {};
    }
    void forget_held_frames() override {
        std::lock_guard lock(mutex_);
        held_.clear();
    }
    kx::Result<std::vector<CanFrame>> drop_reply_frames(std::uint8_t, std::uint32_t expected,
                                                        Clock::time_point until) override {
        std::vector<CanFrame> dropped;
        std::lock_guard lock(mutex_);
        const Holding holding(*this);
        held_.drop_if([&](std::uint32_t id) { return is_reply(expected, id); },
                      [&](std::uint32_t id, Bytes&& data) {
                          dropped.push_back({id, std::move(data)});
                      });
        Clock::time_point wait_until = std::min(until, Clock::now() + kReadBound);
        for (int reads = 0; reads < 16; ++reads) {
            auto got = bus_.take(64, wait_until);
            if (got.empty()) break;
            for (Frame& f : got) {
                if (is_reply(expected, f.id)) {
                    dropped.push_back({f.id, std::move(f.data)});
                } else if (link_ != Link::Unbuffered) {
                    held_.push(f.id, std::move(f.data));
                }
            }
            wait_until = Clock::time_point::min();
        }
        return dropped;
    }

private:
    // A stretch of the fake's own steps under the adapter's lock, noted as it ends.
    class Holding {
    public:
        explicit Holding(FakeAdapter& adapter) : adapter_(adapter) {}
        ~Holding() {
            adapter_.lock_held_.push_back(
                {mark_.thread, from_, Clock::now(),
                 run_queue_wait_since(mark_).value_or(Clock::duration{0})});
        }

    private:
        FakeAdapter& adapter_;
        const ThreadMark mark_ = ThreadMark::now();
        const Clock::time_point from_ = Clock::now();
    };

    static kx::can::CanFdKindRules rules(Link link) {
        const bool loose = link == Link::Loose;
        return {
            .kind_name = "Model",
            .log_target = "kx_tavi3_sdk::can::model",
            .is_reply = loose ? kx::can::zqwl_reply_match : kx::can::exact_reply_match,
            .masters = loose ? kx::modbus::MasterBytes::Any : kx::modbus::MasterBytes::Exact,
            .rx_attempts = kAttempts,
            .read_bound = kReadBound,
            .warns_on_read_error = false,
            .waiting_text = "",
            .received_text = "",
            .matched_text = "",
            .timeout_text = "",
        };
    }

    const Link link_;
    FakeCanBus& bus_;
    const Heard heard_;
    kx::can::FrameBuffer<std::uint32_t, Bytes> held_;  // guarded by the adapter lock
    std::vector<LockHeld> lock_held_;                  // guarded by the adapter lock
};

// The request each client's thread is making, and the thread as the call began: the fake's
// transmit step learns them there.
thread_local const Asked* current = nullptr;
thread_local ThreadMark current_call;
thread_local StealMark current_steal;

class CanModel {
public:
    explicit CanModel(std::uint32_t seed) : seed_(seed), rng_(seed) {}

    std::vector<std::string> run() {
        draw();
        clear_transport_slots();
        FakeCanBus bus;
        const auto heard = [&](std::uint32_t id, const Bytes& data) { hear(bus, id, data); };
        std::unique_ptr<FakeAdapter> adapter;
        if (is_host(link_)) {
            install_host(bus, heard);
        } else {
            adapter = std::make_unique<FakeAdapter>(link_, bus, heard);
            EXPECT_TRUE(adapter->open({"model", 0}, 1'000'000, 5'000'000).ok());
        }
        outcomes_.assign(asked_.size(), kx::Error::runtime("not run"));
        std::vector<std::thread> clients;
        for (std::size_t c = 0; c < clients_; ++c) {
            clients.emplace_back([this, c] {
                for (const Asked& a : asked_) {
                    if (a.client == c) outcomes_[a.seq] = ask(a);
                }
            });
        }
        for (std::thread& t : clients) t.join();
        clear_transport_slots();
        late_wakes_ = bus.late_wakes();
        if (adapter) lock_held_ = adapter->lock_held();
        return judge();
    }

    std::string schedule() const {
        std::ostringstream out;
        out << name_of(link_);
        if (is_host(link_)) out << ", receive bound " << host_bound_.count() << " ms";
        out << "; contexts of masters";
        for (std::uint8_t m : masters_) out << " " << int(m);
        out << "; hands:";
        for (const Hand& h : hands_) {
            out << " 0x" << std::hex << int(h.id) << std::dec
                << (h.answers_broadcast ? " (broadcast too)" : "");
        }
        for (const Asked& a : asked_) {
            out << "\n  #" << a.seq << " context " << a.client << ": " << name_of(a.kind) << " of "
                << int(a.slave);
            if (a.stop) out << ", stopped at " << a.stop->count() << " ms";
            if (const auto span = spans_.find(a.seq); span != spans_.end()) {
                const auto at = [&](Clock::time_point t) {
                    return std::chrono::duration_cast<ms>(t - spans_.begin()->second.first).count();
                };
                out << " [called at " << at(span->second.first);
                if (const auto sent = sent_.find(a.seq); sent != sent_.end()) {
                    out << ", sent at " << at(sent->second.at);
                }
                out << ", returned at " << at(span->second.second) << " ms]";
            }
            for (std::size_t h = 0; h < hands_.size(); ++h) {
                const HandPlan& p = a.hands[h];
                if (!hears(hands_[h], a.slave)) continue;
                out << "; hand " << h << ": ";
                if (!p.reply) {
                    out << "silent";
                    continue;
                }
                out << (p.exception ? "exception" : "reply") << " at " << p.reply->count()
                    << " ms under slave 0x" << std::hex
                    << int(a.slave == 0 && p.as_zero ? 0 : hands_[h].id) << ", master 0x"
                    << int(p.master) << std::dec;
            }
        }
        return out.str();
    }

private:
    struct Sent {
        Clock::time_point at;  // the transmit step's end, as the fake saw it
        std::vector<Clock::time_point> pieces;
        // The run-queue wait of its context's thread from its call to `at`; none where the
        // kernel does not count it.
        std::optional<Clock::duration> machine;
        // The run-queue wait of that thread in the fake's transmit step after `at`: how much
        // later than `at` the machine may have made the moment the kit counts its bound from.
        Clock::duration machine_in_transmit{0};
        std::thread::id thread;  // its context's
        // The most the host took of one processor from its call to `at`.
        Clock::duration stolen{0};
    };

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    void draw() {
        const Link links[] = {Link::Host,           Link::HostEmptying, Link::HostKeeping,
                              Link::HostReordering, Link::Loose,        Link::Exact,
                              Link::Unbuffered};
        link_ = links[pick(0, 6)];
        // The host's receive bound: from 10 ms to 1 s, mostly short.
        const int bounds[] = {10, 10, 30, 100, 100, 100, 300, 1000};
        host_bound_ = ms(bounds[pick(0, 7)]);
        clients_ = static_cast<std::size_t>(pick(1, 3));
        for (std::size_t c = 0; c < clients_; ++c) {
            masters_.push_back(c > 0 && chance(0.5) ? kOtherMaster : kMaster);
        }
        const std::uint8_t ids[] = {0x7E, 0x7F, 5};
        const int n = pick(1, 3);
        for (int i = 0; i < n; ++i) hands_.push_back({ids[i], chance(0.7)});
        const int limit = static_cast<int>(limit_of(link_).count());
        for (int i = 0; i < 12; ++i) {
            Asked a;
            a.seq = static_cast<std::size_t>(i);
            a.client = static_cast<std::size_t>(pick(0, static_cast<int>(clients_) - 1));
            a.master = masters_[a.client];
            const Kind kinds[] = {Kind::Read,      Kind::Read,  Kind::Probe,     Kind::ReadInput,
                                  Kind::BlockRead, Kind::Write, Kind::BlockWrite};
            a.kind = kinds[pick(0, 6)];
            const int target = pick(0, static_cast<int>(hands_.size()) + 1);
            a.slave = target < static_cast<int>(hands_.size())    ? hands_[target].id
                      : target == static_cast<int>(hands_.size()) ? std::uint8_t{0}
                                                                  : kNobody;
            if (chance(0.25)) a.stop = ms(pick(0, 150));
            for (std::size_t h = 0; h < hands_.size(); ++h) {
                HandPlan p;
                p.master = a.master;
                if (chance(0.8)) {
                    // Early, or late within the premise, with room for the moments the kit's
                    // clock and the fake's differ by.
                    p.reply = ms(chance(0.5) ? pick(0, 30) : pick(0, limit + 90));
                    p.exception = a.kind != Kind::Probe && chance(0.1);
                    p.as_zero = chance(0.5);
                    if (link_ == Link::Loose) {
                        const std::uint8_t masters[] = {a.master, 1, hands_[h].id};
                        p.master = masters[pick(0, 2)];
                    }
                }
                a.hands.push_back(p);
            }
            asked_.push_back(a);
        }
    }

    void install_host(FakeCanBus& bus, const FakeAdapter::Heard& heard) {
        kx::host::can_send_slot().set(
            [heard](std::uint8_t, std::uint32_t id, std::span<const std::uint8_t> frame) {
                heard(id, Bytes(frame.begin(), frame.end()));
                return kx::Status{};
            });
        const ms bound = host_bound_;
        const Link link = link_;
        kx::host::can_receive_slot().set(
            [&bus, bound, link](std::uint8_t, std::uint32_t expected,
                                std::uint32_t) -> kx::Result<CanFrame> {
                const Clock::time_point until = Clock::now() + bound;
                if (keeps_frames(link)) {
                    auto got = bus.take_key(expected, link == Link::HostReordering, until);
                    if (!got) return CanFrame{};
                    return CanFrame{got->id, std::move(got->data)};
                }
                for (;;) {
                    auto got = bus.take(1, until);
                    if (got.empty()) {
                        if (link == Link::HostEmptying) bus.empty();
                        return CanFrame{};
                    }
                    if (kx::modbus::reply_key(got[0].id) == kx::modbus::reply_key(expected)) {
                        return CanFrame{got[0].id, std::move(got[0].data)};
                    }
                }
            });
    }

    // A request reached the bus: the hands that hear it answer as planned.
    void hear(FakeCanBus& bus, std::uint32_t id, const Bytes& data) {
        const Asked* a = current;
        const auto machine = run_queue_wait_since(current_call);
        const Clock::duration stolen = most_stolen_since(current_steal);
        const ThreadMark heard = ThreadMark::now();
        const Clock::time_point at = Clock::now();
        std::lock_guard lock(mu_);
        if (a == nullptr || sent_.count(a->seq) != 0) return;
        Sent& sent = sent_[a->seq];
        sent.at = at;
        sent.machine = machine;
        sent.stolen = stolen;
        sent.thread = std::this_thread::get_id();
        const Bytes request(data.begin(), data.begin() + (id & 0xFF));
        for (std::size_t h = 0; h < hands_.size(); ++h) {
            const HandPlan& plan = a->hands[h];
            if (!hears(hands_[h], a->slave) || !plan.reply) continue;
            const std::uint8_t function = request[1];
            Bytes reply;
            if (plan.exception) {
                reply = exception_reply(hands_[h].id, function, 4);
            } else if (function == 6 || function == 16) {
                reply = write_echo(
                    Bytes{hands_[h].id, function, request[2], request[3], request[4], request[5]});
            } else {
                const std::size_t count = (std::size_t{request[4]} << 8) | request[5];
                reply = read_reply(hands_[h].id, function,
                                   std::vector<std::uint16_t>(count, word_of(a->seq, h)));
            }
            const std::uint8_t slave_byte = a->slave == 0 && plan.as_zero ? 0 : hands_[h].id;
            const std::uint32_t reply_id = (std::uint32_t{slave_byte} << 16) |
                                           (std::uint32_t{plan.master} << 8) | reply.size();
            reply.resize(kx::modbus::canfd_padded_length(reply.size()), 0);
            sent.pieces.push_back(at + *plan.reply);
            bus.put({reply_id, std::move(reply)}, at + *plan.reply);
        }
        sent.machine_in_transmit = run_queue_wait_since(heard).value_or(Clock::duration{0});
    }

    kx::Result<std::vector<std::uint16_t>> ask(const Asked& a) {
        current = &a;
        current_call = ThreadMark::now();
        current_steal = StealMark::now();
        const Clock::time_point called = Clock::now();
        const StopToken token = a.stop
                                    ? StopToken::root().child_with_deadline(Clock::now() + *a.stop)
                                    : StopToken::root();
        auto out = kx::modbus::canfd_transfer(
            a.master, a.slave, request_of(a.kind, a.seq), token,
            a.kind == Kind::Probe ? Question::Presence : Question::Other);
        current = nullptr;
        const Clock::time_point returned = Clock::now();
        std::lock_guard lock(mu_);
        spans_[a.seq] = {called, returned};
        return out;
    }

    bool own(const Asked& a, const std::vector<std::uint16_t>& words) const {
        // The echo a write takes carries its own value: the framing refuses any other.
        if (a.kind == Kind::Write || a.kind == Kind::BlockWrite) return words.empty();
        std::vector<Asking> asked;
        for (const Asked& each : asked_) asked.push_back({each.kind, each.slave});
        return own_words(hands_, asked, a.seq, words);
    }

    // Whether request i's own reply came early, alone on a quiet bus, to one context on a link
    // that loses no frame: it must have been taken.
    bool surely_taken(std::size_t i) const {
        const Asked& a = asked_[i];
        if (clients_ != 1 || a.stop || a.slave == 0 || a.slave == kNobody) return false;
        if (!is_host(link_) || host_bound_ != ms(100)) return false;
        const auto it = sent_.find(i);
        if (it == sent_.end() || it->second.pieces.size() != 1) return false;
        for (std::size_t h = 0; h < hands_.size(); ++h) {
            const HandPlan& p = a.hands[h];
            if (hears(hands_[h], a.slave) && (p.exception || *p.reply > ms(30))) return false;
        }
        const Clock::time_point at = it->second.at;
        for (const auto& [seq, sent] : sent_) {
            if (seq == i) continue;
            for (Clock::time_point piece : sent.pieces) {
                if (piece > at - ms(150) && piece < at + ms(150)) return false;
            }
        }
        return true;
    }

    // Whether requests i and j could take each other's replies on this link.
    bool could_take_each_others(std::size_t i, std::size_t j) const {
        const Asked& a = asked_[i];
        const Asked& b = asked_[j];
        if (link_ != Link::Loose && a.master != b.master) return false;
        return a.slave == b.slave || a.slave == 0 || b.slave == 0;
    }

    // The moment request i may go out by, as far as the premise goes: once every exchange before
    // it that could take its reply has ended, and a quiet time after that one's bound; nothing
    // before it was called. With `machine_in_transmit`, each bound counts from as late as the
    // machine may have put the kit's moment of that exchange's send.
    Clock::time_point needed_by(std::size_t i, bool machine_in_transmit = false) const {
        const auto& [called, returned] = spans_.at(i);
        const Clock::time_point sent = sent_.at(i).at;
        Clock::time_point by = called;
        for (const auto& [j, span] : spans_) {
            if (j == i || !could_take_each_others(i, j)) continue;
            const auto was_sent = sent_.find(j);
            if (was_sent == sent_.end()) {
                // Its turn, while it waited to go out.
                if (span.first < sent) by = std::max(by, std::min(span.second, sent));
                continue;
            }
            if (was_sent->second.at >= sent) continue;
            const Clock::time_point its_send =
                was_sent->second.at +
                (machine_in_transmit ? was_sent->second.machine_in_transmit : Clock::duration{0});
            const Clock::time_point bound = std::max(span.second, its_send + limit_of(link_));
            by = std::max(by, bound + kx::serial::kLineQuietTime);
        }
        return by;
    }

    // How much longer than the premise needs a wait may last: a look of the link, for the
    // host's callables one whole call of the receive, and room for the machine.
    ms look_allowance() const { return (is_host(link_) ? host_bound_ : kReadBound) + ms(30); }

    std::vector<std::string> judge() const {
        std::vector<std::string> wrong;
        for (const auto& [i, sent] : sent_) {
            if (spans_.count(i) == 0) continue;
            const Clock::time_point by = needed_by(i);
            const Clock::time_point due = by + look_allowance();
            if (sent.at <= due) continue;
            const auto& span = spans_.at(i);
            std::ostringstream what;
            what << "request #" << i << " went out at " << since_start(sent.at)
                 << ", though the premise needed it to wait only until " << since_start(by)
                 << " and a look then takes at most " << look_allowance().count() << " ms";
            if (!sent.machine) {
                // The kernel does not count the machine's part: only the fake bus's own waits
                // tell it.
                if (machine_late(span.first, sent.at)) {
                    premise_missed("seed " + std::to_string(seed_) + ": " + what.str() +
                                   ", while the fake bus woke late");
                    continue;
                }
                wrong.push_back(what.str());
                continue;
            }
            const Clock::duration earlier = needed_by(i, true) - by;
            const Clock::duration locked = machine_holding_lock(sent.thread, by, sent.at);
            const Clock::duration woke_late = fake_woke_late(sent.thread, span.first, sent.at);
            // A wake the host held up shows in both: counted once.
            const Clock::duration machine =
                *sent.machine + earlier + locked + std::max(woke_late, sent.stolen);
            what << ": " << milliseconds_text(sent.at - due)
                 << " past that, while the machine kept the threads that carried it from running "
                 << "for " << milliseconds_text(machine) << " (its context's, from its call at "
                 << since_start(span.first) << " to its send, " << milliseconds_text(*sent.machine)
                 << "; the earlier exchange's in its transmit step, " << milliseconds_text(earlier)
                 << "; the other contexts' holding the adapter's lock past " << since_start(by)
                 << ", " << milliseconds_text(locked)
                 << "; the more of the fake bus's own waits on its thread waking late past their "
                 << "run-queue wait, " << milliseconds_text(woke_late)
                 << ", and the host holding one of the machine's processors, "
                 << milliseconds_text(sent.stolen) << ")";
            if (late_by_the_kit(sent.at - due, machine, kScheduleSlack)) {
                wrong.push_back(what.str() + ": the rest is the kit's");
                continue;
            }
            premise_missed("seed " + std::to_string(seed_) + ": " + what.str());
        }
        for (std::size_t i = 0; i < asked_.size(); ++i) {
            const Asked& a = asked_[i];
            const auto& out = outcomes_[i];
            std::ostringstream what;
            what << "request #" << i << " (context " << a.client << ", " << name_of(a.kind)
                 << " of " << int(a.slave) << ")";
            if (out.ok()) {
                if (sent_.count(i) == 0) {
                    wrong.push_back(what.str() + " was answered without going out");
                } else if (!own(a, *out)) {
                    wrong.push_back(std::string(kOwnAnswer) + ": " + what.str() + " took " +
                                    taken_words(*out));
                }
            } else if (surely_taken(i)) {
                wrong.push_back(what.str() + " failed (" + out.error().message +
                                ") though its own reply came early on a quiet bus");
                held_up_while_asked(i);
            }
        }
        return wrong;
    }

    // How long the machine kept the other contexts' threads from running while they held the
    // adapter's lock between `from` and `to`: a thread waiting for the lock then waited so much
    // longer. The stretches never overlap, the lock being one.
    Clock::duration machine_holding_lock(std::thread::id waiting, Clock::time_point from,
                                         Clock::time_point to) const {
        Clock::duration machine{0};
        for (const auto& held : lock_held_) {
            if (held.thread != waiting && held.to > from && held.from < to) machine += held.machine;
        }
        return machine;
    }

    // How late the fake bus's waits on `thread` between `from` and `to` woke, past the run-queue
    // wait in them: the fake's lateness, which no span of the kit's counts.
    Clock::duration fake_woke_late(std::thread::id thread, Clock::time_point from,
                                   Clock::time_point to) const {
        Clock::duration late{0};
        for (const auto& wake : late_wakes_) {
            if (wake.thread == thread && wake.due >= from && wake.woke <= to) late += wake.unqueued;
        }
        return late;
    }

    bool machine_late(Clock::time_point from, Clock::time_point to) const {
        for (const auto& wake : late_wakes_) {
            if (wake.woke >= from && wake.due <= to) return true;
        }
        return false;
    }

    // A request that had to take its early reply holds that rule only where the receiving side
    // ran when the reply came: a wait for a frame that woke well after its moment while the
    // request was under way misses the premise.
    void held_up_while_asked(std::size_t i) const {
        const auto span = spans_.find(i);
        if (span == spans_.end()) return;
        for (const auto& [thread, due, woke, unqueued] : late_wakes_) {
            if (woke < span->second.first || due > span->second.second) continue;
            premise_missed("seed " + std::to_string(seed_) + ": the fake bus's wait for request #" +
                           std::to_string(i) + "'s reply, due at " + since_start(due) +
                           ", ran at " + since_start(woke) + " (the call ran from " +
                           since_start(span->second.first) + " to " +
                           since_start(span->second.second) + ")");
            return;
        }
    }

    const std::uint32_t seed_;
    std::mt19937 rng_;
    Link link_ = Link::Host;
    ms host_bound_{100};
    std::size_t clients_ = 1;
    std::vector<std::uint8_t> masters_;
    std::vector<Hand> hands_;
    std::vector<Asked> asked_;
    std::vector<kx::Result<std::vector<std::uint16_t>>> outcomes_;
    std::mutex mu_;
    std::map<std::size_t, Sent> sent_;
    // When each call began and returned, as its context saw it: for the schedule's timeline.
    std::map<std::size_t, std::pair<Clock::time_point, Clock::time_point>> spans_;
    std::vector<FakeCanBus::LateWake> late_wakes_;
    std::vector<FakeAdapter::LockHeld> lock_held_;
};

// The fixed seeds (on 100 and 129, where a host's receive keeps other identifiers' frames, a look
// that let go the marks of identifiers it could not see, or a frame that settled the oldest mark
// of its address, took foreign replies), or those `KX_LINE_MODEL_SEEDS` names.
std::vector<std::uint32_t> seeds() {
    return kx::test::model_seeds({1, 2, 3, 5, 100, 129, 1060, 1080, 1084, 1104, 1107, 1111});
}

class CanLinkModelTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CanLinkModelTest, EveryRequestGetsItsOwnAnswerOrFails) {
    CanModel model(GetParam());
    const std::vector<std::string> wrong = model.run();
    std::string all;
    for (const std::string& w : wrong) all += "\n" + w;
    EXPECT_TRUE(wrong.empty()) << "seed " << GetParam() << ":" << all << "\nschedule "
                               << model.schedule();
}

INSTANTIATE_TEST_SUITE_P(Seeds, CanLinkModelTest, ::testing::ValuesIn(seeds()));

}  // namespace
