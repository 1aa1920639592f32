#include "python/binding/loop_completions.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace kx::py {

namespace {

constexpr const char* kReaderCapsule = "kx.loop_completions";

// The loops this thread ran awaitables on. A loop starts watching its queue when the first of its
// futures is done: add_reader runs Python code, which may hand the GIL to another thread, and
// must not run inside the call that makes a future.
struct WatchedLoop {
    enum class State { Pending, Watched, Refused };
    SharedObject loop_weakref;
    std::weak_ptr<LoopCompletions> completions;
    State state = State::Pending;
};
thread_local std::vector<WatchedLoop> watched_loops;

// The loop a weak reference points to (a new reference; None once it is gone).
Ref target_of(PyObject* weakref) {
    Ref target = Ref::steal(PyObject_CallNoArgs(weakref));
    if (!target) PyErr_Clear();
    return target;
}

// This thread's entry for `loop`; null when there is none.
WatchedLoop* entry_of(PyObject* loop) {
    for (WatchedLoop& entry : watched_loops) {
        if (target_of(entry.loop_weakref.get()).get() == loop) return &entry;
    }
    return nullptr;
}

std::shared_ptr<LoopCompletions>* holder_of(PyObject* capsule) {
    return static_cast<std::shared_ptr<LoopCompletions>*>(
        PyCapsule_GetPointer(capsule, kReaderCapsule));
}

// The loop's reader callback.
PyObject* on_readable(PyObject* capsule, PyObject*) {
    if (auto* holder = holder_of(capsule)) {
        std::shared_ptr<LoopCompletions> completions = *holder;  // the callback may drop the reader
        completions->complete_queued();
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef on_readable_def = {"_kx_completions_ready", on_readable, METH_NOARGS, nullptr};

// The loop let go of the reader: it closed, or the reader was removed. A forked child leaves its
// parent's queue alone (its lock and what it holds are the parent's threads').
void drop_reader(PyObject* capsule) {
    auto* holder = holder_of(capsule);
    if (!holder) return PyErr_Clear();
    if ((*holder)->inherited()) return;
    (*holder)->close();
    delete holder;
}

// A new queue that `loop` watches; null when the loop cannot watch it.
std::shared_ptr<LoopCompletions> watched_queue(PyObject* loop, PyObject* loop_weakref) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto completions = std::make_shared<LoopCompletions>(fd, loop_weakref);
    auto* holder = new std::shared_ptr<LoopCompletions>(completions);
    Ref capsule = Ref::steal(PyCapsule_New(holder, kReaderCapsule, drop_reader));
    if (!capsule) {
        delete holder;
        return nullptr;
    }
    Ref reader = Ref::steal(PyCFunction_New(&on_readable_def, capsule.get()));
    if (!reader) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", fd, reader.get()));
    if (!added) return nullptr;
    return completions;
}

// Done callback of the futures made before the loop watches a queue: the first one to run makes
// the queue and has the loop watch it.
PyObject* watch_loop_of(PyObject*, PyObject* future) {
    Ref loop = Ref::steal(PyObject_CallMethod(future, "get_loop", nullptr));
    WatchedLoop* entry = loop ? entry_of(loop.get()) : nullptr;
    if (entry && entry->state == WatchedLoop::State::Pending) {
        SharedObject weakref(entry->loop_weakref.get());
        std::shared_ptr<LoopCompletions> completions = watched_queue(loop.get(), weakref.get());
        // Looked up again: the Python code above may have changed this thread's entries.
        if ((entry = entry_of(loop.get())) != nullptr) {
            entry->completions = completions;
            entry->state = completions ? WatchedLoop::State::Watched : WatchedLoop::State::Refused;
        }
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef watch_loop_def = {"_kx_watch_loop", watch_loop_of, METH_O, nullptr};

// Has the loop watch its queue once `future` is done, unless an earlier future saw to it.
bool watch_when_done(PyObject* future) {
    Ref callback = Ref::steal(PyCFunction_New(&watch_loop_def, nullptr));
    Ref added =
        callback ? Ref::steal(PyObject_CallMethod(future, "add_done_callback", "O", callback.get()))
                 : Ref();
    if (!added) PyErr_Clear();
    return static_cast<bool>(added);
}

}  // namespace

std::shared_ptr<LoopCompletions> LoopCompletions::of_running_loop(PyObject* loop,
                                                                  PyObject* future) {
    for (auto it = watched_loops.begin(); it != watched_loops.end();) {
        Ref target = target_of(it->loop_weakref.get());
        if (target && target.get() == loop) {
            switch (it->state) {
                case WatchedLoop::State::Pending:
                    // Whichever of the loop's futures is done first starts the watch.
                    watch_when_done(future);
                    return nullptr;
                case WatchedLoop::State::Refused:
                    return nullptr;
                case WatchedLoop::State::Watched:
                    break;
            }
            if (auto completions = it->completions.lock(); completions && completions->is_open()) {
                return completions;
            }
            watched_loops.erase(it);  // its reader is gone: a new queue takes its place
            break;
        }
        const bool gone = !target || target.get() == Py_None ||
                          (it->state == WatchedLoop::State::Watched && it->completions.expired());
        it = gone ? watched_loops.erase(it) : it + 1;
    }
    // Without a weak reference nothing could find the queue again: the loop goes without.
    Ref weakref = Ref::steal(PyWeakref_NewRef(loop, nullptr));
    if (!weakref) {
        PyErr_Clear();
        return nullptr;
    }
    if (watch_when_done(future)) {
        watched_loops.push_back({SharedObject(weakref.get()), {}, WatchedLoop::State::Pending});
    }
    return nullptr;
}

LoopCompletions::LoopCompletions(int fd, PyObject* loop_weakref)
    : fd_(fd), loop_weakref_(loop_weakref) {}

LoopCompletions::~LoopCompletions() {
    // Only now: a worker that still holds the queue may write to the descriptor.
    ::close(fd_);
}

std::vector<FinishedCall> LoopCompletions::post(FinishedCall call) {
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard g(mu_);
        if (!closed_) {
            queued_.push_back(std::move(call));
            queued = true;
            wake = !std::exchange(wake_pending_, true);
        }
    }
    std::vector<FinishedCall> refused;
    if (!queued) {
        refused.push_back(std::move(call));
        return refused;
    }
    if (!wake) return refused;
    const std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno == EAGAIN) {
        return refused;
    }
    // Nothing can wake the loop through the descriptor any more: what is queued goes the other
    // way, and so does everything after it.
    return take_all(true);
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
    // Read before the queue is taken: a call queued after the take wakes the loop again.
    std::uint64_t wakes = 0;
    const bool gone = ::read(fd_, &wakes, sizeof wakes) < 0 && errno == EBADF;
    std::vector<FinishedCall> batch = take_all(gone);
    // Re-entrant on this thread, which holds the GIL: references die at once, and what workers
    // let go of meanwhile is dropped first.
    GilAcquire gil;
    if (!gil) return;
    gil.run([&] {
        for (FinishedCall& call : batch) complete_now(call);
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
                for (FinishedCall& call : left) complete_now(call);
                left.clear();
            });
        }
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace kx::py
