// The record queue against a model, on seeded random schedules: makers on two threads push
// records for a few calls or for none, in their thread's order or their call's, ready at once,
// without waking the delivery thread, or kept for their call; the delivery thread's part, a lane's
// two threads and the calls' takes (on three threads, some nested in a handler of a record their
// thread hands over, some that never wait, whose outcome the queue then keeps) hand records over
// one step at a time, all played by the schedule's own thread under the threads' keys, so that
// every run of a seed goes the same way; the clock moves and the timers run; workers begin to wait,
// or give way to the hand-over of their call's records; delivery may end, as at the exit. A third
// of the schedules lean to takes nested on two threads that cross, each waiting for what the other
// holds. At every step the model says what the queue must do:
// - no record is handed over before every earlier record of its order is done with, each is
//   handed over once, dropped and counted, or counted at the end; a record is dropped exactly
//   when it would pass the cap, and the count of dropped ones comes once nothing is queued, with
//   the delivery thread woken for it however the queue emptied;
// - a take waits only for an order another thread holds, and never where that thread waits,
//   through others, for its own; a take that went to its end left none of its call's records
//   undone but those its own thread holds or that wait for it; an outcome the queue keeps goes
//   once, after every record of its call, unless its bound passed or delivery ended;
// - a worker that gives way, which may hold a kit lock a handler waits for, waits for a handler
//   only briefly: past its deadline it gives up on a hand-over that a thread holds, and waits for
//   none that nobody hands over, nor, until it hands another record over, for one it gave up on;
// - time: once every thread has done what it could (no handler blocks), no record is left
//   queued that was made a keeping's while ago or more;
// - work: a step of a maker, a take, a lane's thread or a worker that gives way costs the queue a
//   few steps of its own, however many records wait, and all steps together a few per record and
//   step.
// A failure prints its seed and the steps that led there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "record_queue_actors.hpp"
#include "utils/logging/record_queue.hpp"

namespace kx::log {
namespace {

using namespace std::chrono_literals;
using rt::Clock;
using test::Actor;
using test::kTarget;
using test::ManualClock;

constexpr auto kKeepFor = std::chrono::milliseconds(2);
constexpr auto kOutcomeBound = std::chrono::milliseconds(6);
// The queue's own steps a maker's, a take's, a lane thread's or a give-way's step may cost, however
// many records wait; and all of them together, per record and step.
constexpr std::uint64_t kWorkPerStep = 12;
constexpr std::uint64_t kWorkPerRecordAndStep = 6;

constexpr const char* kOneOrder = "each thread's and each call's records are handed over in order";
constexpr const char* kBriefly =
    "a worker that may hold a kit lock waits for a handler only briefly";

// The lane of half the calls: what it was told of, for its threads to take.
struct ModelLane : RecordLane {
    void order_ready(std::uint64_t key) override {
        std::lock_guard g(mu);
        ready.push_back(key);
    }
    std::optional<std::uint64_t> take() {
        std::lock_guard g(mu);
        if (ready.empty()) return std::nullopt;
        const std::uint64_t key = ready.front();
        ready.pop_front();
        return key;
    }
    std::mutex mu;
    std::deque<std::uint64_t> ready;
};

class ModelRun {
public:
    static constexpr int kCalls = 4;  // running at once
    static constexpr int kTakeThreads = 3;
    static constexpr int kLaneThreads = 2;

    ModelRun(std::uint32_t seed, Actor& other_maker)
        : rng_(seed), lane_(std::make_shared<ModelLane>()), lane_ref_(lane_), maker_(other_maker) {
        cap_ = pick(3) == 0 ? sized("r00") * (4 + pick(12)) : std::size_t{1} << 20;
        // A third of the schedules lean to takes that nest and cross: calls' records mostly in
        // the makers' orders, both makers as busy, takes nested wherever they may be and waiting
        // long, and the delivery thread mostly idle.
        crossed_ = pick(3) == 0;
        queue_.emplace(RecordQueue::Options{.cap_bytes = cap_,
                                            .keep_for = kKeepFor,
                                            .now = &ManualClock::now,
                                            .delivery_thread = false,
                                            .timer_thread = false},
                       [](RecordQueue&) { return true; });
        thread_key_[0] = RecordQueue::this_thread_key();
        maker_.run([&] { thread_key_[1] = RecordQueue::this_thread_key(); });
        for (std::uint64_t& key : taker_key_) key = rt::new_order_key();
        for (LaneThread& lt : lane_threads_) lt.key = rt::new_order_key();
        for (int c = 0; c < kCalls; ++c) live_.push_back(new_call());
    }

    ~ModelRun() {
        // Takes end, inner ones first.
        for (int t = 0; t < kTakeThreads; ++t) {
            while (!stacks_[t].empty()) {
                takes_[stacks_[t].back()]->take.reset();
                stacks_[t].pop_back();
            }
        }
        for (auto& lt : lane_threads_) lt.hold.reset();
        HandOverPoint ending;
        queue_.reset();
    }

    // The schedule's steps, then the drain: every thread does what it can, and the delivery
    // thread's part until nothing is left. Returns what broke (empty: nothing), with the steps
    // that led there.
    std::string run(int steps) {
        for (int i = 0; i < steps && fault_.empty(); ++i) step();
        if (fault_.empty()) quiesce();
        finish();
        if (fault_.empty()) return {};
        std::string out = "cap " + std::to_string(cap_) + " bytes; steps:\n";
        for (const std::string& line : trace_) out += "  " + line + "\n";
        return out + fault_;
    }

private:
    enum class At { Queued, InHand, Done, Dropped, Counted, Late };
    struct Record {
        std::uint64_t order;  // the key of the order it keeps its place in
        int owner;            // the call whose tally counts it (-1: none)
        std::size_t bytes;
        At at;
        Clock::time_point made;
    };
    struct Call {
        rt::TallyRef tally = std::make_shared<rt::CallTally>();
        bool taken = false;
        std::vector<int> records;  // those its tally counted when it was taken
        int fired = 0;             // times its kept outcome went
        std::optional<Clock::time_point> settled_at;
        bool bounded = false;       // its kept outcome may go without its records past its bound
        std::vector<int> followed;  // records of another thread it follows
    };
    struct ModelTake {
        int call;
        int thread;
        bool waits;  // may wait for what another thread hands over (else its outcome is kept)
        std::optional<RecordQueue::Take> take;
        int in_hand = -1;
        bool waiting = false;
        // Records of its call it may leave to their holders: when it stepped past their order, its
        // own thread held it, or a take that waits for its thread did (that take may give up
        // later).
        std::set<int> left = {};
    };
    struct LaneThread {
        std::uint64_t key = 0;
        std::optional<RecordQueue::OrderHold> hold;
        int in_hand = -1;
    };
    struct Fired : SettledAction {
        Fired(ModelRun& r, int c) : run(r), call(c) {}
        void fire() override { run.fired(call); }
        ModelRun& run;
        int call;
    };

    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    static std::size_t sized(const std::string& message) {
        return QueuedRecord(Level::Info, kTarget, message, __FILE__, __LINE__).bytes();
    }
    int new_call() {
        calls_.emplace_back();
        // Every other call has its loop's lane; the rest go to the delivery thread.
        if (calls_.size() % 2 == 0) calls_.back().tally->lane = lane_ref_;
        return static_cast<int>(calls_.size()) - 1;
    }
    void fail(const std::string& what) {
        if (fault_.empty()) fault_ = what;
    }
    static std::string name(int id) { return "r" + std::to_string(id); }
    static int id_of(const QueuedRecord& record) {
        return std::stoi(std::string(record.message().substr(1)));
    }
    static bool undone(const Record& r) { return r.at == At::Queued || r.at == At::InHand; }
    std::size_t queued_bytes() const {
        std::size_t bytes = 0;
        for (const Record& r : records_) bytes += r.at == At::Queued ? r.bytes : 0;
        return bytes;
    }
    bool any_undone(std::uint64_t order) const {
        return std::any_of(records_.begin(), records_.end(),
                           [&](const Record& r) { return r.order == order && undone(r); });
    }
    bool any_queued() const {
        return std::any_of(records_.begin(), records_.end(),
                           [](const Record& r) { return r.at == At::Queued; });
    }

    // A step of a maker, a take or a lane's thread: a few steps of the queue's own.
    template <class Step>
    void bounded(const char* what, Step&& step) {
        const std::uint64_t before = queue_->work();
        step();
        const std::uint64_t spent = queue_->work() - before;
        if (spent > kWorkPerStep) {
            fail(std::string(what) + " cost the queue " + std::to_string(spent) +
                 " steps of its own, with " + std::to_string(queued_count()) +
                 " records queued: a step's work grows with what waits");
        }
    }
    std::size_t queued_count() const {
        return static_cast<std::size_t>(std::count_if(
            records_.begin(), records_.end(), [](const Record& r) { return r.at == At::Queued; }));
    }

    void step() {
        ++steps_;
        const std::size_t roll = pick(110);
        // Where takes cross, the delivery thread and the drains mostly leave records to them.
        const bool to_takes = crossed_ && pick(4) != 0;
        if (roll < 2 && !ended_) {
            end();
        } else if (roll < 22) {
            push();
        } else if (roll < 26) {
            advance();
        } else if (roll < 29) {
            release();
        } else if (roll < 30) {
            queue_->wake();
            trace_.push_back("wake");
        } else if (roll < 31) {
            follow();
        } else if (roll < 39) {
            if (to_takes) {
                take_step();
            } else {
                next();
            }
        } else if (roll < 47) {
            lane_step(static_cast<int>(pick(kLaneThreads)));
        } else if (roll < 61) {
            begin_take();
        } else if (roll < 86) {
            take_step();
        } else if (roll < 96) {
            poll_or_give_up();
        } else if (roll < 100) {
            if (to_takes) {
                take_step();
            } else {
                quiesce();
            }
        } else {
            give_way();
        }
        check_drops_wake();
        // An order none of whose records is undone has no hand-over left to stand still.
        std::erase_if(stalled_, [&](std::uint64_t order) { return !any_undone(order); });
    }

    // --- makers -------------------------------------------------------------------------------

    void push() {
        const int maker = pick(crossed_ ? 2 : 3) == 0 ? 1 : 0;
        // Now and then a burst on one thread, for long queues.
        const bool burst = pick(12) == 0;
        const int count = burst ? 20 + static_cast<int>(pick(40)) : 1 + static_cast<int>(pick(3));
        const auto push_them = [&] {
            for (int i = 0; i < count; ++i) push_one(maker, burst);
        };
        if (maker == 0) {
            push_them();
        } else {
            maker_.run(push_them);
        }
    }

    void push_one(int maker, bool burst) {
        const int slot = burst ? -1 : static_cast<int>(pick(kCalls + 1)) - 1;
        const int call = slot >= 0 ? live_[slot] : -1;
        const bool call_order = call >= 0 && pick(crossed_ ? 6 : 3) == 0;
        auto ready = RecordQueue::Ready::Now;
        if (call_order && pick(3) != 0) ready = RecordQueue::Ready::Kept;
        if (!call_order && call >= 0 && pick(3) == 0) ready = RecordQueue::Ready::Unwoken;
        const std::uint64_t order =
            call_order ? calls_[call].tally->order_key() : thread_key_[maker];
        const int id = static_cast<int>(records_.size());
        const std::size_t bytes = sized(name(id));
        const bool fits = !ended_ && queued_bytes() + bytes <= cap_;
        bool queued = false;
        bounded("a push", [&] {
            queued = queue_->push(
                Level::Info, kTarget, name(id), __FILE__, __LINE__,
                call >= 0 ? calls_[call].tally : nullptr,
                call_order ? QueuedRecord::Order::Call : QueuedRecord::Order::Thread, ready);
        });
        const int owner = call >= 0 && !calls_[call].taken ? call : -1;
        const At at = queued ? At::Queued : ended_ ? At::Late : At::Dropped;
        records_.push_back({order, owner, bytes, at, ManualClock::now()});
        if (queued) last_made_[maker] = id;
        if (!burst || id % 10 == 0) {
            trace_.push_back("maker " + std::to_string(maker) + " pushes " + name(id) +
                             " for call " + std::to_string(call) +
                             (call_order ? " in its order" : "") +
                             (ready == RecordQueue::Ready::Kept      ? ", kept"
                              : ready == RecordQueue::Ready::Unwoken ? ", unwoken"
                                                                     : "") +
                             (queued ? "" : " (dropped)") + (burst ? " (a burst)" : ""));
        }
        if (queued != fits) {
            fail(name(id) +
                 (queued ? " queued past the cap or the end" : " dropped below the cap"));
        }
        if (!queued && !ended_) ++dropped_;
    }

    // A running call receives what maker 1's work made: it follows that thread's records made
    // before it.
    void follow() {
        const int last = last_made_[1];
        if (last < 0) return;
        std::vector<int> running;
        for (const int c : live_) {
            if (!calls_[c].taken) running.push_back(c);
        }
        if (running.empty()) return;
        const int call = running[pick(running.size())];
        RecordQueue::Mark mark;
        maker_.run([&] { mark = queue_->last_made_here(); });
        queue_->follow(calls_[call].tally, mark);
        trace_.push_back("call " + std::to_string(call) + " follows maker 1's records up to " +
                         name(last));
        for (int x = 0; x <= last; ++x) {
            if (records_[x].order == records_[last].order && undone(records_[x])) {
                calls_[call].followed.push_back(x);
            }
        }
    }

    void advance() {
        ManualClock::advance(std::chrono::microseconds(250 * pick(13)));
        queue_->run_timers();
        trace_.push_back("the clock moves, the timers run");
    }

    void release() {
        const int call = live_[pick(live_.size())];
        queue_->release(*calls_[call].tally);
        trace_.push_back("call " + std::to_string(call) + "'s worker begins to wait");
    }

    // A worker of a running call, about to take the interpreter lock, gives way to the hand-over
    // of its call's records; played on this thread, its deadline has passed already. It may hold a
    // kit lock that a handler waits for: it waits only for a hand-over that moves on, and never
    // again for one it gave up on until that one hands another record over.
    void give_way() {
        // Mostly a call whose records are on their way: the others have nothing to wait for.
        std::vector<int> making;
        for (const int c : live_) {
            if (any_undone(calls_[c].tally->order_key())) making.push_back(c);
        }
        const int call = making.empty() || pick(4) == 0 ? live_[pick(live_.size())]
                                                        : making[pick(making.size())];
        const std::uint64_t order = calls_[call].tally->order_key();
        // What the model knows: a thread holds the order while one of its records is in a
        // handler's hands; with none undone nobody hands it over; with records only queued, they
        // may be listed for a hand-over or kept for the call.
        const bool held = std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
            return r.order == order && r.at == At::InHand;
        });
        const bool stalled = stalled_.contains(order);
        RecordQueue::GiveWay outcome = RecordQueue::GiveWay::Handed;
        bounded("a worker's give-way", [&] {
            outcome = queue_->give_way_to_hand_over(*calls_[call].tally, Clock::now());
        });
        const char* said = outcome == RecordQueue::GiveWay::Handed   ? "handed"
                           : outcome == RecordQueue::GiveWay::GaveUp ? "gave up"
                                                                     : "skipped";
        trace_.push_back("call " + std::to_string(call) + "'s worker gives way: " + said);
        const std::string who = "call " + std::to_string(call) + "'s worker ";
        if (outcome == RecordQueue::GiveWay::Handed) {
            fail(std::string(kBriefly) + ": " + who +
                 "waited for the hand-over to the end, past its deadline");
        } else if (outcome == RecordQueue::GiveWay::GaveUp) {
            if (ended_ || stalled || !any_undone(order)) {
                fail(std::string(kBriefly) + ": " + who + "waited for " +
                     (ended_    ? "a hand-over after the end of delivery"
                      : stalled ? "a hand-over that stood still since a worker gave up on it"
                                : "records nobody hands over"));
            }
            stalled_.insert(order);
        } else if (held && !stalled && !ended_) {
            fail(std::string(kBriefly) + ": " + who +
                 "did not wait for the hand-over of its records, which a thread holds, though "
                 "none gave up on it since it last moved on");
        }
    }

    // --- hand-overs ---------------------------------------------------------------------------

    // A holder gets the record: every earlier record of its order must be done with.
    void handing(int id, const std::string& who) {
        const Record& r = records_[id];
        if (r.at != At::Queued) {
            fail(who + " got " + name(id) + ", which was not waiting in the queue");
            return;
        }
        for (int x = 0; x < id; ++x) {
            if (records_[x].order == r.order && undone(records_[x])) {
                fail(std::string(kOneOrder) + ": " + who + " got " + name(id) + " before " +
                     name(x) + " was done with");
            }
        }
        records_[id].at = At::InHand;
        stalled_.erase(r.order);
    }
    void done(int& in_hand) {
        if (in_hand >= 0) records_[in_hand].at = At::Done;
        in_hand = -1;
    }

    // The delivery thread's part; false when it got nothing.
    bool next() {
        done(delivery_in_hand_);
        if (counting_) counting_ = false;
        RecordPtr got = queue_->next();
        if (got && got->target() == RecordQueue::kDropTarget) {
            trace_.push_back("next: the count of dropped records");
            const std::string counted = std::to_string(dropped_) + " log records were dropped";
            if (any_queued() || dropped_ == 0 || !got->message().starts_with(counted)) {
                fail("next gave \"" + std::string(got->message()) + "\" with " +
                     std::to_string(dropped_) + " dropped and uncounted" +
                     (any_queued() ? ", records still queued" : ""));
            }
            dropped_ = 0;
            counting_ = true;
            return true;
        }
        trace_.push_back("next: " + (got ? name(id_of(*got)) : std::string("nothing")));
        if (!got) {
            if (!ended_ && !any_queued() && dropped_ > 0) {
                fail("next gave no count of the dropped records");
            }
            return false;
        }
        handing(id_of(*got), "the delivery thread");
        delivery_in_hand_ = id_of(*got);
        return true;
    }

    // A lane's thread: the next record of the order it holds, or of the next order it was told of.
    bool lane_step(int t) {
        LaneThread& lt = lane_threads_[t];
        if (!lt.hold) {
            const std::optional<std::uint64_t> key = lane_->take();
            if (!key) return false;
            lt.hold.emplace(RecordQueue::OrderHold{*key, false, lt.key});
        }
        done(lt.in_hand);
        RecordPtr got;
        bounded("a lane's step", [&] { got = queue_->next_in_order(*lt.hold); });
        trace_.push_back("lane thread " + std::to_string(t) + ": " +
                         (got ? name(id_of(*got)) : std::string("nothing more")));
        if (!got) {
            lt.hold.reset();
            return true;
        }
        handing(id_of(*got), "lane thread " + std::to_string(t));
        lt.in_hand = id_of(*got);
        return true;
    }

    // --- takes --------------------------------------------------------------------------------

    // A call's outcome comes: on a free thread, or on one whose take has a record in a handler's
    // hands (that handler made the call).
    void begin_take() {
        std::vector<int> running;
        for (const int c : live_) {
            if (!calls_[c].taken) running.push_back(c);
        }
        if (running.empty()) return;
        std::vector<int> threads;
        for (int t = 0; t < kTakeThreads; ++t) {
            if (stacks_[t].empty() ||
                ((crossed_ || pick(2) == 0) && takes_[stacks_[t].back()]->in_hand >= 0)) {
                threads.push_back(t);
            }
        }
        if (threads.empty()) return;
        const int call = running[pick(running.size())];
        const int thread = threads[pick(threads.size())];
        Call& c = calls_[call];
        c.taken = true;
        for (std::size_t x = 0; x < records_.size(); ++x) {
            if (records_[x].owner == call) c.records.push_back(static_cast<int>(x));
        }
        c.records.insert(c.records.end(), c.followed.begin(), c.followed.end());
        const int index = static_cast<int>(takes_.size());
        auto& t = takes_.emplace_back(
            std::make_unique<ModelTake>(ModelTake{call, thread, crossed_ || pick(3) != 0, {}}));
        t->take.emplace(queue_->begin_take(c.tally, taker_key_[thread]));
        stacks_[thread].push_back(index);
        trace_.push_back("take " + std::to_string(index) + " of call " + std::to_string(call) +
                         " on thread " + std::to_string(thread) +
                         (stacks_[thread].size() > 1 ? ", in a handler of its take there" : "") +
                         (t->waits ? "" : ", without waiting"));
        // The call has ended: another takes its place.
        std::replace(live_.begin(), live_.end(), call, new_call());
    }

    // The innermost takes, one per thread, that may take a step.
    std::vector<int> steppable(bool waiting) const {
        std::vector<int> found;
        for (int t = 0; t < kTakeThreads; ++t) {
            if (!stacks_[t].empty() && takes_[stacks_[t].back()]->waiting == waiting) {
                found.push_back(stacks_[t].back());
            }
        }
        return found;
    }

    void take_step() {
        const std::vector<int> found = steppable(false);
        if (!found.empty()) take_step(found[pick(found.size())]);
    }

    // Whether the thread that holds `order` waits, through the takes that wait, for `self`.
    bool waits_for(std::uint64_t order, std::uint64_t self) const {
        std::uint64_t holder = queue_->holder_of(order);
        for (int hops = 0; holder != 0 && hops < 16; ++hops) {
            if (holder == self) return true;
            std::uint64_t next = 0;
            for (const auto& t : takes_) {
                if (t && t->waiting && taker_key_[t->thread] == holder) {
                    next = queue_->waited_for(*t->take);
                }
            }
            holder = next == 0 ? 0 : queue_->holder_of(next);
        }
        return false;
    }

    bool take_step(int index) {
        ModelTake& t = *takes_[index];
        done(t.in_hand);
        const std::uint64_t self = taker_key_[t.thread];
        std::map<std::uint64_t, bool> may_leave;  // by order: a few
        for (const int x : calls_[t.call].records) {
            const Record& r = records_[x];
            if (!undone(r) || t.left.contains(x)) continue;
            const auto [at, made] = may_leave.try_emplace(r.order);
            if (made) at->second = queue_->holder_of(r.order) == self || waits_for(r.order, self);
            if (at->second) t.left.insert(x);
        }
        RecordPtr got;
        RecordQueue::TakeStep step = RecordQueue::TakeStep::Done;
        bounded("a take's step", [&] { step = queue_->take_next(*t.take, got, t.waits); });
        const std::string who = "take " + std::to_string(index);
        if (step == RecordQueue::TakeStep::Record) {
            trace_.push_back(who + " hands " + name(id_of(*got)) + " over");
            handing(id_of(*got), who);
            t.in_hand = id_of(*got);
            return true;
        }
        if (step == RecordQueue::TakeStep::Wait) {
            const std::uint64_t order = queue_->waited_for(*t.take);
            const std::uint64_t holder = queue_->holder_of(order);
            trace_.push_back(who + " waits");
            if (!t.waits) fail(who + " waits, though it may not");
            if (holder == 0 || holder == self) {
                fail(who + " waits for an order " +
                     (holder == 0 ? "nobody holds" : "its own thread holds"));
            }
            if (holder == queue_->delivery_key() || waits_for(order, self)) {
                // The delivery thread: not in the model's hands; others: a circle.
                if (holder != queue_->delivery_key()) {
                    fail("no take waits for a take that waits for its own thread: " + who);
                }
            }
            t.waiting = true;
            return true;
        }
        trace_.push_back(who + " is over");
        finish_take(index);
        return true;
    }

    void poll_or_give_up() {
        const std::vector<int> found = steppable(true);
        if (found.empty()) return;
        const int index = found[pick(found.size())];
        ModelTake& t = *takes_[index];
        if (pick(crossed_ ? 16 : 4) == 0) {
            // Its bound has passed: the take is over, its records follow where they are.
            queue_->end_take(*t.take);
            trace_.push_back("take " + std::to_string(index) + " gives up");
            close_take(index);
            return;
        }
        const bool go_on = queue_->wait_take(*t.take, Clock::now());
        trace_.push_back("take " + std::to_string(index) + (go_on ? " may go on" : " still waits"));
        if (go_on) t.waiting = false;
    }

    // The take went to its end: its call's outcome goes now, or, for one that never waits, once
    // the queue says so.
    void finish_take(int index) {
        ModelTake& t = *takes_[index];
        Call& c = calls_[t.call];
        const std::uint64_t self = taker_key_[t.thread];
        if (!ended_ && t.waits) {
            for (const int x : c.records) {
                const Record& r = records_[x];
                if (!undone(r)) continue;
                // Left where its own thread holds it, or behind a take that waits for this one.
                if (t.left.contains(x) || queue_->holder_of(r.order) == self ||
                    waits_for(r.order, self)) {
                    continue;
                }
                fail("call " + std::to_string(t.call) + "'s outcome came before its record " +
                     name(x) + " was done with: its take gave its turn up");
            }
        }
        if (!t.waits) {
            std::unique_ptr<SettledAction> now =
                queue_->settle(*t.take, std::make_unique<Fired>(*this, t.call), kOutcomeBound);
            c.settled_at = ManualClock::now();
            // Bounded only where a record it waits for lies outside its own order.
            c.bounded = std::any_of(c.records.begin(), c.records.end(), [&](int x) {
                return undone(records_[x]) && records_[x].order != c.tally->order_key();
            });
            if (now) now->fire();
        }
        close_take(index);
    }

    void close_take(int index) {
        ModelTake& t = *takes_[index];
        t.take.reset();
        t.waiting = false;
        done(t.in_hand);
        stacks_[t.thread].pop_back();
    }

    // A kept outcome goes.
    void fired(int call) {
        Call& c = calls_[call];
        ++c.fired;
        trace_.push_back("call " + std::to_string(call) + "'s kept outcome goes");
        if (c.fired > 1) fail("call " + std::to_string(call) + "'s outcome went twice");
        const bool past_bound = c.settled_at && ManualClock::now() - *c.settled_at >= kOutcomeBound;
        if (ended_ || past_bound) return;
        for (const int x : c.records) {
            if (undone(records_[x])) {
                fail("call " + std::to_string(call) + "'s kept outcome went before its record " +
                     name(x) + " was done with, within its bound");
            }
        }
    }

    // --- the end ------------------------------------------------------------------------------

    void end() {
        std::uint64_t expected = dropped_;
        for (const Record& r : records_) expected += r.at == At::Queued;
        std::uint64_t counted = 0;
        ended_ = true;  // outcomes the queue kept go at once
        {
            HandOverPoint at_exit;
            counted = queue_->end_delivery(Clock::now());
        }
        trace_.push_back("end of delivery, " + std::to_string(counted) + " counted");
        if (counted != expected) {
            fail("the end counted " + std::to_string(counted) + " records never handed over, not " +
                 std::to_string(expected));
        }
        for (Record& r : records_) {
            if (r.at == At::Queued) r.at = At::Counted;
        }
        dropped_ = 0;
    }

    // However the queue emptied, with dropped records uncounted the delivery thread is woken for
    // their count, unless it is handing one over (it asks again after it).
    void check_drops_wake() {
        if (ended_ || dropped_ == 0 || any_queued() || delivery_in_hand_ >= 0 || counting_) {
            return;
        }
        if (!queue_->delivery_woken()) {
            fail("the queue emptied with " + std::to_string(dropped_) +
                 " dropped records uncounted, and nobody woke the delivery thread for their count");
        }
    }

    // Every thread does what it can, as while no handler blocks: the takes go on, or wait; the
    // lane's threads and the delivery thread hand over what they get. Then no take may still wait
    // (it would wait for one that waits for it), and nothing may be left queued that was made a
    // keeping's while ago or more.
    void quiesce() {
        trace_.push_back("every thread does what it can");
        queue_->run_timers();
        for (bool moved = true; moved && fault_.empty();) {
            moved = false;
            while (next()) moved = true;
            for (int t = 0; t < kLaneThreads; ++t) {
                while (lane_step(t)) moved = true;
            }
            for (int t = 0; t < kTakeThreads; ++t) {
                while (!stacks_[t].empty() && fault_.empty()) {
                    const int index = stacks_[t].back();
                    ModelTake& take = *takes_[index];
                    if (take.waiting) {
                        if (!queue_->wait_take(*take.take, Clock::now())) break;
                        take.waiting = false;
                    }
                    take_step(index);
                    moved = true;
                }
            }
        }
        for (int t = 0; t < kTakeThreads && fault_.empty(); ++t) {
            if (!stacks_[t].empty()) {
                fail("take " + std::to_string(stacks_[t].back()) +
                     " still waits when every other thread is done: takes wait for each other");
            }
        }
        const Clock::time_point now = ManualClock::now();
        for (std::size_t x = 0; x < records_.size() && fault_.empty(); ++x) {
            if (records_[x].at == At::Queued && now - records_[x].made >= kKeepFor) {
                fail(name(static_cast<int>(x)) + " is still queued a keeping's while after it " +
                     "was made, though no handler blocks");
            }
        }
    }

    void finish() {
        if (!fault_.empty()) return;
        // The clock moves past every keeping and bound; the threads do what they can.
        ManualClock::advance(kOutcomeBound + kKeepFor);
        quiesce();
        for (std::size_t x = 0; x < records_.size() && fault_.empty(); ++x) {
            if (undone(records_[x])) fail(name(static_cast<int>(x)) + " was never handed over");
        }
        for (std::size_t c = 0; c < calls_.size() && fault_.empty(); ++c) {
            if (!calls_[c].tally->settled()) {
                fail("call " + std::to_string(c) + " still counts a record");
            }
            if (calls_[c].settled_at && calls_[c].fired != 1) {
                fail("call " + std::to_string(c) + "'s kept outcome went " +
                     std::to_string(calls_[c].fired) + " times");
            }
        }
        const std::uint64_t work = queue_->work();
        const std::uint64_t allowed = kWorkPerRecordAndStep * (records_.size() + steps_);
        if (fault_.empty() && work > allowed) {
            fail("the queue took " + std::to_string(work) + " steps of its own for " +
                 std::to_string(records_.size()) + " records and " + std::to_string(steps_) +
                 " steps of the schedule");
        }
    }

    std::mt19937 rng_;
    std::shared_ptr<ModelLane> lane_;
    std::shared_ptr<RecordLane> lane_ref_;
    std::size_t cap_ = 0;
    ManualClock::Scope clock_;
    Actor& maker_;
    LaneThread lane_threads_[kLaneThreads];
    std::optional<RecordQueue> queue_;
    std::uint64_t thread_key_[2] = {};
    int last_made_[2] = {-1, -1};  // the last record each maker queued
    std::uint64_t taker_key_[kTakeThreads] = {};
    std::vector<Call> calls_;
    std::vector<int> live_;  // the calls running, whose work makes records
    std::vector<Record> records_;
    std::vector<std::unique_ptr<ModelTake>> takes_;
    std::vector<int> stacks_[kTakeThreads];  // each thread's takes, the innermost last
    int delivery_in_hand_ = -1;
    bool counting_ = false;  // the delivery thread hands the count of dropped records over
    bool ended_ = false;
    bool crossed_ = false;             // the schedule leans to takes that nest and cross
    std::uint64_t dropped_ = 0;        // dropped and not yet counted
    std::set<std::uint64_t> stalled_;  // orders a worker gave up on, no record handed over since
    std::uint64_t steps_ = 0;
    std::vector<std::string> trace_;
    std::string fault_;
};

TEST(RecordQueueModelTest, RandomSchedulesKeepEachOrderHandEveryRecordOverInTimeAtAFixedCost) {
    HandOverPoint schedule_thread;
    Actor other_maker;
    // A fixed set here; `KX_RECORD_QUEUE_SEEDS=FIRST-LAST` runs others instead
    // (scripts/record_queue_schedules.sh runs many more).
    std::uint32_t first = 1;
    std::uint32_t last = 200;
    const char* asked = std::getenv("KX_RECORD_QUEUE_SEEDS");
    if (asked != nullptr && std::sscanf(asked, "%u-%u", &first, &last) != 2) {
        FAIL() << "seeds: " << asked;
    }
    std::vector<std::uint32_t> seeds;
    for (std::uint32_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
    if (asked == nullptr) {
        // Besides the range: schedules where takes nested on two threads cross, each one's call
        // having records in the order the other thread holds, so that a take could wait for a
        // take that waits for its own thread. Few schedules lay that down.
        seeds.insert(seeds.end(), {205, 222, 376});
    }
    for (const std::uint32_t seed : seeds) {
        std::string fault;
        {
            ModelRun run(seed, other_maker);
            fault = run.run(150);
        }
        if (!fault.empty()) {
            ADD_FAILURE() << "seed " << seed << ", " << fault;
            break;
        }
    }
}

}  // namespace
}  // namespace kx::log
