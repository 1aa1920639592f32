// The bridge from the kit's log records to Python's `logging`: one Python logger per target
// ("::" becomes "."), levels Error 40, Warn 30, Info 20, Debug 10; Trace never passes.
//
// The logger and the levels it is enabled for are learnt per target on the target's first
// record, whatever that record's level, and never refreshed: a Python level set afterwards is
// not seen for that target (a forked child learns them once more, on its own first records). The
// levels are kept where any thread can read them without the GIL, so a record that Python would
// discard is dropped before its message is made; the loggers themselves are guarded by the GIL.
//
// The thread that makes a record never hands it over there: it may hold a kit lock or an
// adapter's mutex, which a handler that calls the kit would wait for, and it must not wait for the
// GIL while it holds one. Records go to one process-wide queue (record_queue.hpp), and reach
// their handlers as the work goes on, as Python's logging runs a record's handlers on the thread
// that logs it, holding the GIL and no kit lock: a kit worker's records for an awaitable go to the
// threads that hand over its loop's worker records (a short while after they are made, unless
// the call ends or the worker waits first), and the rest to the delivery thread. What is left of
// a call's own records when its outcome comes is handed over by the thread that delivers the
// outcome, before it, in order (the calling thread, at the frame's end; the loop's thread, at
// the end of its callback or of the exchange step that ends a call; a thread that hands the
// loop's worker records over, before it passes the outcome on). A slow handler holds that thread
// meanwhile, as in Python. A handler's exception that is no Exception reaches the caller whose
// call made the record: the call raises it once its work is done, or its outcome becomes it. The
// delivery thread takes the GIL through the finalisation gate.
// The kit's exit hook gives them a last bound and counts what is left on standard error.
//
// Past that bound a handler may still run Python code on the delivery thread. The interpreter
// ends the thread when it asks for the GIL back during finalization (CPython 3.11 to 3.13 end it
// by unwinding its stack): every Python call of the hand-over notes that end at once, so that
// nothing above it touches the interpreter on the way out (no reference dropped, no thread state
// given back), as with a pure-Python daemon thread.
#include "python/logging/python_bridge.hpp"

#include <cxxabi.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "python/logging/interpreter_wait.hpp"
#include "utils/logging/log.hpp"
#include "utils/logging/record_queue.hpp"
#include "utils/logging/target_levels.hpp"
#include "utils/runtime/blocking_region.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::log {

namespace {

// The levels a record can reach Python with.
constexpr Level kBridgedLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug};

// The records that wait to be handed over, at most: past it they are dropped and counted. Some
// 25,000 records of the firmware update's size.
constexpr std::size_t kQueueCapBytes = std::size_t{4} << 20;
// Past it, an awaitable's body that would start waits for room, without a thread, as Python's own
// threads wait for their handlers: a burst of calls drops nothing. Below the cap by far more than
// the records of the calls that run meanwhile.
constexpr std::size_t kQueueBoundBytes = std::size_t{3} << 20;
// How long a call's records wait for what they follow (a record of the call, or an earlier one of
// its threads, in a handler's hands on the delivery thread) before they follow it there instead.
// That handler may wait for the very call (it then goes on once the bound passes). So long without
// a record handed over, work that waits for room starts too.
constexpr auto kCallBound = std::chrono::seconds(1);
// How long a kit worker about to take the GIL waits for the hand-over of its call's records that
// holds it (RecordQueue::give_way_to_hand_over): some milliseconds of records.
constexpr auto kGiveWayBound = std::chrono::milliseconds(5);
// How long the exit hook gives the handlers to take what waits.
constexpr auto kExitBound = std::chrono::seconds(2);

PyObject* get_logger_fn = nullptr;  // kept for the process
// The logger's methods a record goes through, interned once.
PyObject* make_record_name = nullptr;
PyObject* handle_name = nullptr;

// A target's logger as learnt on its first record; its references are kept for the process.
struct TargetLogger {
    PyObject* logger;
    PyObject* name;  // the logger's name, as each of its records carries it
    LevelSet levels;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// Leaked: read during exit. Per process: a forked child does not wait for the levels' lock that a
// thread of its parent held; it learns the loggers and their levels again.
struct LoggerCache {
    // Under the GIL.
    std::unordered_map<std::string, TargetLogger, TextHash, std::equal_to<>> loggers;
    // The source files of records (the kit's own, each one text for the process) as Python
    // strings, under the GIL.
    std::unordered_map<const char*, PyObject*> files;
    TargetLevels levels;
};
LoggerCache& cache() {
    static constinit rt::PerProcess<LoggerCache> made;
    return *made.get([](LoggerCache*) { return new LoggerCache; });
}

int python_level(Level level) {
    switch (level) {
        case Level::Error:
            return 40;
        case Level::Warn:
            return 30;
        case Level::Info:
            return 20;
        default:
            return 10;
    }
}

std::string logger_name(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            name.push_back('.');
            ++i;
        } else {
            name.push_back(target[i]);
        }
    }
    return name;
}

// A logger that isEnabledFor cannot answer for (it raised) counts as not enabled.
bool ask_enabled(PyObject* logger, int level) {
    py::Ref r = py::Ref::steal(py::calling_python(
        [&] { return PyObject_CallMethod(logger, "isEnabledFor", "i", level); }));
    if (!r) {
        PyErr_Clear();
        return false;
    }
    const int on = PyObject_IsTrue(r.get());
    if (on < 0) PyErr_Clear();
    return on == 1;
}

// The target's logger, looked up and its levels learnt on the target's first record. GIL held.
const TargetLogger* logger_for(std::string_view target) {
    auto& [loggers, files, target_levels] = cache();
    if (auto it = loggers.find(target); it != loggers.end()) return &it->second;
    const std::string name = logger_name(target);
    py::Ref logger = py::Ref::steal(py::calling_python(
        [&] { return PyObject_CallFunction(get_logger_fn, "s", name.c_str()); }));
    if (!logger) return nullptr;
    py::Ref logger_name_text = py::Ref::steal(
        py::calling_python([&] { return PyObject_GetAttrString(logger.get(), "name"); }));
    if (!logger_name_text) return nullptr;
    LevelSet levels;
    for (const Level level : kBridgedLevels) {
        if (ask_enabled(logger.get(), python_level(level))) levels = levels.with(level);
    }
    target_levels.learn(target, levels);
    const auto [it, made] = loggers.emplace(
        std::string(target), TargetLogger{logger.release(), logger_name_text.release(), levels});
    return &it->second;
}

// The record's source file as a Python string, made once per file. GIL held.
PyObject* file_text(const char* file) {
    PyObject*& text = cache().files[file];
    if (text == nullptr) text = PyUnicode_FromString(file);
    return text;
}

// Hands one record to its logger. GIL held, no kit lock. True when a handler raised an interrupt
// (an exception that is no Exception) and `interrupts` lets it out: it is left set. Any other
// exception is cleared (a failing handler must not reach the next record; logging's own handlers
// print theirs).
enum class Interrupts { LetOut, Clear };
bool hand_to_logger(const QueuedRecord& record, Interrupts interrupts) {
    const Level level = record.level();
    const std::string_view message = record.message();
    const TargetLogger* to = logger_for(record.target());
    if (to && to->levels.contains(level)) {
        py::Ref py_level = py::Ref::steal(PyLong_FromLong(python_level(level)));
        PyObject* file = file_text(record.file());
        py::Ref line = py::Ref::steal(PyLong_FromLong(record.line()));
        py::Ref msg = py::Ref::steal(PyUnicode_DecodeUTF8(
            message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
        py::Ref args = py::Ref::steal(PyTuple_New(0));
        py::Ref made;
        if (py_level && file && line && msg && args) {
            made = py::Ref::steal(py::calling_python([&] {
                return PyObject_CallMethodObjArgs(to->logger, make_record_name, to->name,
                                                  py_level.get(), file, line.get(), msg.get(),
                                                  args.get(), Py_None, nullptr);
            }));
        }
        if (made) {
            py::Ref r = py::Ref::steal(py::calling_python([&] {
                return PyObject_CallMethodObjArgs(to->logger, handle_name, made.get(), nullptr);
            }));
        }
    }
    if (PyErr_Occurred() == nullptr) return false;
    if (interrupts == Interrupts::LetOut && !PyErr_ExceptionMatches(PyExc_Exception)) return true;
    PyErr_Clear();
    return false;
}

// Keeps the interrupt set now for the call whose record's handler raised it, unless the call
// has one kept already. GIL held.
void keep_interrupt(rt::CallTally& call) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    if (value != nullptr && !call.interrupt) {
        call.interrupt = std::shared_ptr<void>(
            Py_NewRef(value), [](void* kept) { py::release_later(static_cast<PyObject*>(kept)); });
        call.interrupted.store(true, std::memory_order_release);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

// Hands one record over where no caller takes a handler's interrupt on the spot: it goes to the
// call the record was made for, whose outcome becomes it; one of a record made for no call is
// cleared, as nobody could take it. GIL held.
void hand_to_its_call(const QueuedRecord& record) {
    const rt::TallyRef& owner = record.owner();
    if (hand_to_logger(record, owner ? Interrupts::LetOut : Interrupts::Clear)) {
        keep_interrupt(*owner);
    }
}

// The delivery thread's hand-over: every record queued, under one acquisition of the GIL.
bool hand_over(RecordQueue& queue) {
    py::GilAcquire gil;
    if (!gil) return false;
    gil.run([&] {
        try {
            while (RecordPtr record = queue.next()) hand_to_its_call(*record);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Out of memory: what is left waits for the next hand-over.
            PyErr_Clear();
        }
    });
    return true;
}

bool holds_the_interpreter();

// Leaked: records are made until the process ends. Per process: a forked child does not wait for
// the queue's lock that a thread of its parent held, and has a delivery thread of its own.
constinit rt::PerProcess<RecordQueue> queues;

RecordQueue& queue() {
    return *queues.get([](RecordQueue*) {
        return new RecordQueue({.cap_bytes = kQueueCapBytes,
                                .bound_bytes = kQueueBoundBytes,
                                .holds_interpreter = &holds_the_interpreter},
                               &hand_over);
    });
}

RecordQueue* queue_if_made() {
    return queues.get([](RecordQueue*) -> RecordQueue* { return nullptr; });
}

// The slot of the call this thread holds the GIL for (CallRecords): its records wait for the
// call's end without waking the delivery thread. Null while the thread has given the GIL up.
thread_local const rt::TallyRef* held_for_call = nullptr;
// This thread queued records without waking the delivery thread since it last woke it.
thread_local bool held_some = false;

// Whether this thread holds the GIL as the kit knows it: inside an acquisition of its own, or
// for a call's frame or a loop callback's step (a wait there gives it up first).
bool holds_the_interpreter() {
    return held_for_call != nullptr || py::in_gil_scope();
}

// The call whose records this pool thread keeps for the call's outcome (RecordQueue::Ready::Kept).
thread_local const rt::CallTally* kept_by_worker = nullptr;

// This thread's wait that begins is one for the interpreter lock (InterpreterWait).
thread_local bool waiting_for_interpreter = false;

// Whether this thread works for `call` now (null: no call).
bool working_for(const rt::CallTally* call) {
    const rt::TallyRef* slot = rt::current_slot();
    return call != nullptr && slot != nullptr && slot->get() == call;
}

// A pool thread that begins to wait lets the records it keeps for the call it works for go to
// their lane, unless it waits for the interpreter lock; those of a call it no longer works for
// are that call's outcome's, or go when their while is over.
void let_worker_records_go() {
    if (waiting_for_interpreter) return;
    const rt::CallTally* call = std::exchange(kept_by_worker, nullptr);
    if (!working_for(call)) return;
    if (RecordQueue* records = queue_if_made()) records->release(*call);
}

// The delivery thread goes on with what this thread held back for its call.
void let_held_go() {
    if (!std::exchange(held_some, false)) return;
    if (RecordQueue* records = queue_if_made()) records->wake();
}

// A target whose levels are known and exclude this one is dropped before its message is made.
bool bridge_filter(std::string_view target, Level level) {
    if (level == Level::Trace || level == Level::Off) return false;
    return cache().levels.enabled(target, level).value_or(true);
}

void bridge_sink(Level level, std::string_view target, std::string_view message, const char* file,
                 int line) {
    if (!bridge_filter(target, level)) return;
    const rt::TallyRef* slot = rt::current_slot();
    const bool held = slot != nullptr && slot == held_for_call;
    // A kit worker runs one call's work after another: its records for a call keep their place
    // among the call's, not among the worker's.
    const bool for_a_call_on_a_worker = rt::Runtime::current() != nullptr;
    const auto order =
        for_a_call_on_a_worker ? QueuedRecord::Order::Call : QueuedRecord::Order::Thread;
    rt::TallyRef tally = rt::current_tally();
    // A pool's thread keeps them for the call's outcome for a short while, as the executor thread
    // of Python's own call would hand them over, unless it waits first.
    auto ready = RecordQueue::Ready::Now;
    if (held) {
        ready = RecordQueue::Ready::Unwoken;
    } else if (for_a_call_on_a_worker && tally && rt::on_pool_thread()) {
        ready = RecordQueue::Ready::Kept;
    }
    const rt::CallTally* call = tally.get();
    if (queue().push(level, target, message, file, line, std::move(tally), order, ready)) {
        if (held) held_some = true;
        if (ready == RecordQueue::Ready::Kept) kept_by_worker = call;
    }
}

// Among the interpreter's exit handlers, after `logging`'s own set-up and before its shutdown:
// what waits is handed over for a bounded while, with the GIL given up meanwhile; then delivery
// ends, and what is left is counted.
PyObject* end_delivery(PyObject*, PyObject*) {
    RecordQueue* records = queue_if_made();
    if (records == nullptr) Py_RETURN_NONE;
    std::uint64_t left = 0;
    {
        HandOverPoint exit_hook;
        py::GilRelease released;
        left = records->end_delivery(rt::Clock::now() + kExitBound);
    }
    if (left > 0) {
        PySys_WriteStderr(
            "kx-tavi3-sdk: %llu log records were not handed to Python logging before exit\n",
            static_cast<unsigned long long>(left));
    }
    Py_RETURN_NONE;
}

PyMethodDef end_delivery_def = {"_kx_end_log_delivery", &end_delivery, METH_NOARGS, nullptr};

Status register_exit_hook() {
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    py::Ref hook;
    if (atexit) hook = py::Ref::steal(PyCFunction_NewEx(&end_delivery_def, nullptr, nullptr));
    py::Ref registered;
    if (hook) {
        registered = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    }
    if (!registered) {
        return Error::panic("Failed to initialize python logging: " + py::take_error_text());
    }
    return {};
}

// The interrupt set now, with the call's own exception (fetched before) as its context.
void interrupt_after(PyObject* type, PyObject* value, PyObject* traceback) {
    if (type == nullptr) return;
    PyObject *raised_type = nullptr, *raised = nullptr, *raised_traceback = nullptr;
    PyErr_Fetch(&raised_type, &raised, &raised_traceback);
    PyErr_NormalizeException(&raised_type, &raised, &raised_traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (raised != nullptr && value != nullptr) {
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        PyException_SetContext(raised, Py_NewRef(value));
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Restore(raised_type, raised, raised_traceback);
}

// GIL held, no kit lock: hands the call's records over on this thread, in order, keeping the
// call's exception. What another thread hands over now is waited for within the call's bound
// (`may_wait`), the GIL given up meanwhile; past it, or without waiting, those records and the
// ones after them follow where they are. A child forked in a handler hands over none of the
// rest: they were made in the parent, which hands them over. Once delivery has ended (the exit)
// none goes on: the rest are counted there. False when a handler let an interrupt out: it is
// set, with the call's exception as its context.
bool hand_taken(RecordQueue& records, RecordQueue::Take& take, bool may_wait) {
    if (py::interpreter_exiting()) return true;
    const std::uint64_t generation = rt::fork_generation();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    bool interrupted = false;
    std::optional<rt::Clock::time_point> deadline;
    for (;;) {
        RecordPtr record;
        const RecordQueue::TakeStep step = records.take_next(take, record, may_wait);
        if (step == RecordQueue::TakeStep::Done) break;
        if (step == RecordQueue::TakeStep::Wait) {
            if (!deadline) deadline = rt::Clock::now() + kCallBound;
            bool in_turn = false;
            {
                py::GilRelease released;
                in_turn = records.wait_take(take, *deadline);
            }
            // Handed over here, they would wait for that handler's lock: past the bound they
            // follow it instead.
            if (!in_turn) break;
            continue;
        }
        interrupted = hand_to_logger(*record, Interrupts::LetOut);
        if (interrupted || rt::fork_generation() != generation) break;
    }
    records.end_take(take);
    if (!interrupted) {
        PyErr_Restore(type, value, traceback);
        return true;
    }
    interrupt_after(type, value, traceback);
    return false;
}

}  // namespace

Status install_python_bridge() {
    py::Ref logging = py::Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        return Error::panic("Failed to initialize python logging: " + py::take_error_text());
    }
    if (!py::fill_once(get_logger_fn,
                       [&] { return PyObject_GetAttrString(logging.get(), "getLogger"); }) ||
        !py::fill_once(make_record_name, [] { return PyUnicode_InternFromString("makeRecord"); }) ||
        !py::fill_once(handle_name, [] { return PyUnicode_InternFromString("handle"); })) {
        return Error::panic("Failed to initialize python logging: " + py::take_error_text());
    }
    if (Status hooked = register_exit_hook(); !hooked.ok()) return hooked;
    rt::set_before_blocking(&let_worker_records_go);
    if (!install_sink(&bridge_sink, &bridge_filter)) {
        return Error::panic(
            "Failed to initialize python logging: attempted to set a logger after the logging "
            "system was already initialized");
    }
    set_max_level(Level::Debug);
    return {};
}

bool hand_over_call_records(const rt::TallyRef& tally) {
    if (!tally) return true;  // the call made no record and started no task
    RecordQueue* records = queue_if_made();
    if (records == nullptr) return true;
    {
        RecordQueue::Take take = records->begin_take(tally);
        if (!hand_taken(*records, take, true)) return false;
    }
    // A handler on another thread raised it for one of the call's records meanwhile.
    if (!tally->interrupted.load(std::memory_order_acquire)) return true;
    std::shared_ptr<void> kept = std::exchange(tally->interrupt, nullptr);
    tally->interrupted.store(false, std::memory_order_relaxed);
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    auto* interrupt = static_cast<PyObject*>(kept.get());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt)), interrupt);
    interrupt_after(type, value, traceback);
    return false;
}

void hand_over_then(const rt::TallyRef& tally, std::unique_ptr<SettledAction> outcome) {
    RecordQueue* records = queue_if_made();
    if (records != nullptr && tally) {
        RecordQueue::Take take = records->begin_take(tally);
        if (!hand_taken(*records, take, false)) {
            keep_interrupt(*tally);
        } else if (!tally->interrupted.load(std::memory_order_acquire)) {
            outcome = records->settle(take, std::move(outcome), kCallBound);
        }
    }
    if (outcome) outcome->fire();
}

void await_outcome(const rt::TallyRef& tally) {
    RecordQueue* records = queue_if_made();
    if (records != nullptr && tally) records->await_outcome(*tally);
}

void hand_over_order(std::uint64_t order) {
    RecordQueue* records = queue_if_made();
    if (records == nullptr) return;
    RecordQueue::OrderHold hold{order};
    while (RecordPtr record = records->next_in_order(hold)) hand_to_its_call(*record);
}

RecordQueue::Mark records_made_here() {
    RecordQueue* records = queue_if_made();
    return records == nullptr ? RecordQueue::Mark{} : records->last_made_here();
}

void follow_records(RecordQueue::Mark mark) {
    RecordQueue* records = queue_if_made();
    if (records != nullptr && mark.order != 0) records->follow(rt::current_tally(), mark);
}

bool park_until_room(std::function<void()> start) {
    RecordQueue* records = queue_if_made();
    return records != nullptr && records->park_until_room(std::move(start), kCallBound);
}

py::SharedObject take_interrupt() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    py::SharedObject interrupt(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return interrupt;
}

py::SharedObject hand_over_worker_records(const rt::TallyRef& tally) {
    if (!tally || tally->settled()) return {};
    py::GilAcquire gil;
    if (!gil) return {};
    return gil.run(
        [&] { return hand_over_call_records(tally) ? py::SharedObject() : take_interrupt(); });
}

CallRecords::CallRecords()
    : counted_(tally_),
      outer_held_(std::exchange(held_for_call, &tally_)),
      outer_held_some_(std::exchange(held_some, false)) {}

CallRecords::~CallRecords() {
    if (ended_) return;
    held_for_call = outer_held_;
    // Ended early (an exception on its way): what it held goes on without it.
    let_held_go();
    held_some = outer_held_some_;
}

bool CallRecords::end() {
    held_for_call = outer_held_;
    bool handed = true;
    if (tally_) {
        HandOverPoint call_end;  // the frame's end, or the loop callback's: no kit lock held
        handed = hand_over_call_records(tally_);
    }
    // What this call held is handed over: only what an outer call holds still waits.
    held_some = outer_held_some_;
    ended_ = true;
    return handed;
}

PyObject* CallRecords::end_with(PyObject* result) {
    if (end()) return result;
    Py_XDECREF(result);
    return nullptr;
}

CallStep::CallStep(rt::TallyRef& call, const std::shared_ptr<RecordLane>& lane)
    : counted_(call, lane),
      outer_held_(std::exchange(held_for_call, &call)),
      outer_held_some_(std::exchange(held_some, false)) {}

CallStep::~CallStep() {
    held_for_call = outer_held_;
    let_held_go();
    held_some = outer_held_some_;
}

InterpreterWait::InterpreterWait(bool held_already)
    : outer_(std::exchange(waiting_for_interpreter, true)) {
    // A thread that holds the lock already waits for nobody: the hand-over would need it.
    if (held_already || outer_ || !working_for(kept_by_worker)) return;
    if (RecordQueue* records = queue_if_made()) {
        records->give_way_to_hand_over(*kept_by_worker, rt::Clock::now() + kGiveWayBound);
    }
}

InterpreterWait::~InterpreterWait() {
    waiting_for_interpreter = outer_;
}

HeldRecordsLetGo::HeldRecordsLetGo() : held_(std::exchange(held_for_call, nullptr)) {
    let_held_go();
}

HeldRecordsLetGo::~HeldRecordsLetGo() {
    held_for_call = held_;
}

}  // namespace kx::log
