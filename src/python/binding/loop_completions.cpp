#include "python/binding/loop_completions.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "python/binding/loop_registry.hpp"
#include "python/logging/python_bridge.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/spare_threads.hpp"

namespace kx::py {

namespace {

constexpr const char* kWakeCapsule = "kx.loop_completions_wake";

// What a wake-up through call_soon_threadsafe holds. A wake-up the loop drops without running it
// (the loop closed) closes the queue: nothing would wake the loop for it again.
struct WakeHolder {
    std::shared_ptr<LoopCompletions> completions;
    bool ran = false;
};

WakeHolder* waker_of(PyObject* capsule) {
    return static_cast<WakeHolder*>(PyCapsule_GetPointer(capsule, kWakeCapsule));
}

// The callback that a wake-up through call_soon_threadsafe schedules.
PyObject* on_wake(PyObject* capsule, PyObject*) {
    if (WakeHolder* holder = waker_of(capsule)) {
        holder->ran = true;
        holder->completions->complete_queued();
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef on_wake_def = {"_kx_completions_woken", on_wake, METH_NOARGS, nullptr};

void drop_waker(PyObject* capsule) {
    WakeHolder* holder = waker_of(capsule);
    if (!holder) return PyErr_Clear();
    if (!holder->ran) holder->completions->close();
    delete holder;
}

// How long a thread that hands a loop's worker records over may be in one call's hand-over before
// another one joins them: far above a record's hand-over, far below a handler that blocks.
constexpr auto kHandOverStall = std::chrono::milliseconds(2);

// How long the loop's body slots may stand still, all taken, before a kept body runs past them:
// far above a host callable's or handler's usual time, short enough that a body that waits for a
// call kept behind it is not mistaken for a hang.
constexpr auto kBodySlotStall = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<LoopCompletions> LoopCompletions::of_running_loop(PyObject* loop) {
    // Without a weak reference nothing could find the queue again: the loop goes without.
    LoopEntry* entry = loop_entry(loop);
    if (!entry) return nullptr;
    std::shared_ptr<LoopCompletions>& queue = entry->completions;
    // A closed queue is replaced.
    if (!queue || !queue->is_open()) {
        queue = std::make_shared<LoopCompletions>(entry->loop_weakref.get(), executor_bound(loop));
    }
    return queue;
}

LoopCompletions::LoopCompletions(PyObject* loop_weakref, std::size_t hand_over_bound)
    : handing_over_(hand_over_bound, kHandOverStall),
      body_slots_(
          std::make_shared<rt::StartSlots>(hand_over_bound, kBodySlotStall, rt::bridge_runtime())),
      loop_weakref_(loop_weakref) {}

LoopCompletions::~LoopCompletions() {
    // Only now: a worker that still holds the queue may write to the descriptor.
    if (fd_ >= 0) ::close(fd_);
}

void LoopCompletions::post(FinishedCall call, Gil gil) {
    bool refused = false;
    bool wake = false;
    Wake way = Wake::Fd;
    std::shared_ptr<FutureTarget> keeps_loop;  // for a wake-up through the loop's methods
    {
        std::lock_guard g(mu_);
        if (closed_) {
            refused = true;
        } else {
            wake = !std::exchange(wake_pending_, true);
            way = wake_;
            if (wake && way != Wake::Fd) keeps_loop = call.target;
            queued_.push_back(std::move(call));
        }
    }
    if (refused) {
        if (gil == Gil::MayTake) return schedule_completion_alone(std::move(call));
        auto alone = std::make_shared<FinishedCall>(std::move(call));
        return elsewhere([alone] { schedule_completion_alone(std::move(*alone)); });
    }
    if (!wake) return;
    if (way == Wake::Fd) {
        const std::uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno == EAGAIN) {
            return;
        }
        // The descriptor cannot wake the loop any more: the loop's methods do from now on.
        std::lock_guard g(mu_);
        wake_ = Wake::CallOnly;
        if (queued_.empty()) return;  // the loop took the calls meanwhile
        keeps_loop = queued_.back().target;
    }
    if (gil == Gil::MayTake) return wake_by_call(std::move(keeps_loop));
    elsewhere([self = shared_from_this(), keeps_loop = std::move(keeps_loop)]() mutable {
        self->wake_by_call(std::move(keeps_loop));
    });
}

void LoopCompletions::elsewhere(std::function<void()> work) {
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    if (rt::spare_threads().run([shared] { (*shared)(); })) return;
    // No thread could be made now: the runtime's pool does it in time.
    rt::TallyScope for_no_call;
    rt::bridge_runtime().spawn([shared](const rt::StopToken&) { (*shared)(); });
}

void LoopCompletions::post_after_records(rt::TallyRef records, FinishedCall call) {
    log::await_outcome(records);
    HandOverJob job{0, std::move(records), std::move(call)};
    // The next holder of the lock this call let go waits for this thread: the handlers, which
    // may take long, run on another.
    const bool watch =
        rt::Runtime::next_waits_here()
            ? handing_over_.queue_or_start(
                  std::move(job), [this](HandOverJob taken) { start_hand_overs(std::move(taken)); })
            : handing_over_.run_or_queue(std::move(job), [this](HandOverJob& first, auto next) {
                  hand_over_jobs(first, next);
              });
    if (watch) watch_hand_overs();
}

void LoopCompletions::order_ready(std::uint64_t key) {
    if (made_in_.inherited()) return;
    const bool watch =
        handing_over_.queue_or_start(HandOverJob{key, nullptr, std::nullopt},
                                     [this](HandOverJob job) { start_hand_overs(std::move(job)); });
    if (watch) watch_hand_overs();
}

// The hand-over threads and their watcher are spare threads, never a runtime's: calls that wait
// may hold every thread a pool would start, and records must reach their handlers meanwhile.
void LoopCompletions::watch_hand_overs() {
    elsewhere([self = shared_from_this()] {
        self->handing_over_.watch([&](HandOverJob job) { self->start_hand_overs(std::move(job)); });
    });
}

void LoopCompletions::start_hand_overs(HandOverJob job) {
    auto run = [self = shared_from_this(), job = std::move(job)]() mutable {
        self->handing_over_.run_taken(std::move(job), [&](HandOverJob& first, auto next) {
            self->hand_over_jobs(first, next);
        });
    };
    auto shared = std::make_shared<decltype(run)>(std::move(run));
    elsewhere([shared] { (*shared)(); });
}

namespace {

// A call's outcome once its records are done with: passed on to the loop, or the interrupt a
// handler of one of them raised in its place.
class OutcomeAfterRecords : public log::SettledAction {
public:
    OutcomeAfterRecords(std::shared_ptr<LoopCompletions> completions, rt::TallyRef records,
                        FinishedCall call)
        : completions_(std::move(completions)),
          records_(std::move(records)),
          call_(std::move(call)) {}

    // On any thread; one that does not hold the GIL already (the queue's timer, the exit's
    // end of delivery) never waits for it here.
    void fire() override {
        if (records_->interrupted.load(std::memory_order_acquire)) {
            call_.outcome = raising_kept(records_->interrupt);
        }
        completions_->post(std::move(call_), in_gil_scope() ? LoopCompletions::Gil::MayTake
                                                            : LoopCompletions::Gil::Elsewhere);
    }

private:
    std::shared_ptr<LoopCompletions> completions_;
    rt::TallyRef records_;
    FinishedCall call_;
};

}  // namespace

template <class Next>
void LoopCompletions::hand_over_jobs(HandOverJob& first, Next& next) {
    log::HandOverPoint outcome_here;
    rt::Runtime::Leave handlers_may_call_the_kit;
    GilAcquire gil;
    auto each = [&](auto run) {
        run(first);
        while (std::optional<HandOverJob> job = next()) run(*job);
    };
    // Without the interpreter (it is finalizing) the outcomes go as they are, and nowhere; the
    // records are counted at the exit.
    if (!gil) {
        return each([&](HandOverJob& job) {
            if (job.call) post(std::move(*job.call));
        });
    }
    // With the GIL held throughout: posting takes a leaf lock and writes to an eventfd that never
    // blocks.
    gil.run([&] { each([&](HandOverJob& job) { run_job(job); }); });
}

void LoopCompletions::run_job(HandOverJob& job) {
    if (!job.call) return log::hand_over_order(job.order);
    auto outcome = std::make_unique<OutcomeAfterRecords>(shared_from_this(), job.records,
                                                         std::move(*job.call));
    if (job.records->settled()) return outcome->fire();
    log::hand_over_then(job.records, std::move(outcome));
}

void LoopCompletions::wake_by_call(std::shared_ptr<FutureTarget> keeps_loop) {
    GilAcquire gil;
    if (!gil) return;
    gil.run([&] {
        if (!schedule_wake(keeps_loop->loop.get())) {
            // The loop is closed: each call goes the way of a refused one.
            PyErr_Clear();
            std::vector<FinishedCall> left = take_all(true);
            for (FinishedCall& call : left) schedule_completion(call);
        }
        keeps_loop.reset();
    });
}

bool LoopCompletions::schedule_wake(PyObject* loop) {
    const MethodNames* names = method_names();
    if (!names) return false;
    auto* holder = new WakeHolder{shared_from_this()};
    Ref capsule = Ref::steal(PyCapsule_New(holder, kWakeCapsule, drop_waker));
    if (!capsule) {
        delete holder;
        return false;
    }
    Ref callback = Ref::steal(PyCFunction_New(&on_wake_def, capsule.get()));
    Ref scheduled = callback ? Ref::steal(PyObject_CallMethodObjArgs(
                                   loop, names->call_soon_threadsafe, callback.get(), nullptr))
                             : Ref();
    // Not scheduled: dropping it closes nothing, the caller sees to the queue.
    if (!scheduled) holder->ran = true;
    return static_cast<bool>(scheduled);
}

void LoopCompletions::watch_descriptor(PyObject* loop) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const bool watching = fd >= 0 && add_loop_reader(loop, fd, shared_from_this());
    if (fd >= 0 && !watching) ::close(fd);
    std::lock_guard g(mu_);
    if (watching) fd_ = fd;
    wake_ = watching ? Wake::Fd : Wake::CallOnly;
}

std::vector<FinishedCall> LoopCompletions::take_all(bool closing) {
    std::lock_guard g(mu_);
    if (closing) closed_ = true;
    wake_pending_ = false;
    return std::exchange(queued_, {});
}

bool LoopCompletions::is_open() {
    std::lock_guard g(mu_);
    return !closed_;
}

void LoopCompletions::complete_queued() {
    Wake way;
    {
        std::lock_guard g(mu_);
        way = wake_;
    }
    if (way == Wake::Call) {
        // The first wake-up: from now on the loop watches a descriptor, if it can.
        Ref loop = target_of(loop_weakref_.get());
        if (loop && loop.get() != Py_None) watch_descriptor(loop.get());
    }
    // Read before the queue is taken: a call queued after the take wakes the loop again.
    bool gone = false;
    if (fd_ >= 0) {
        std::uint64_t wakes = 0;
        gone = ::read(fd_, &wakes, sizeof wakes) < 0 && errno == EBADF;
    }
    std::vector<FinishedCall> batch = take_all(gone);
    // Re-entrant on this thread, which holds the GIL: references die at once, and what workers
    // let go of meanwhile is dropped first.
    GilAcquire gil;
    if (!gil) return;
    gil.run([&] {
        for (FinishedCall& call : batch) complete_now(call, LoopState::Running);
        batch.clear();
        if (gone) remove_reader();
    });
}

void LoopCompletions::remove_reader() {
    Ref loop = target_of(loop_weakref_.get());
    if (!loop || loop.get() == Py_None) return;
    Ref removed = Ref::steal(PyObject_CallMethod(loop.get(), "remove_reader", "i", fd_));
    if (!removed) PyErr_Clear();
}

void LoopCompletions::close() {
    std::vector<FinishedCall> left = take_all(true);
    if (left.empty() || interpreter_exiting()) return;
    // The reader may be dropped while an exception is on its way.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    {
        GilAcquire gil;
        if (gil) {
            gil.run([&] {
                for (FinishedCall& call : left) complete_now(call, LoopState::Closing);
                left.clear();
            });
        }
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace kx::py
