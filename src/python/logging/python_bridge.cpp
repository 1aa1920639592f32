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
// GIL while it holds one. Records go to one process-wide queue (record_queue.hpp). The thread
// that hands a call's outcome to Python, holding the GIL and no kit lock, first takes the call's
// own records out of it and hands them over, in order: the calling thread for a synchronous
// call, the loop's thread (or the thread that completes the future) for an awaitable. Python's
// logging runs a record's handlers on the thread that logs it; the kit's calls are Python calls,
// and a slow handler slows the call whose record it handles, and nothing else. The delivery
// thread hands over the rest with the GIL, taken through the finalisation gate: records of
// background work, of work that outlived its call, and of a call's work while it still runs.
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
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "utils/logging/log.hpp"
#include "utils/logging/record_queue.hpp"
#include "utils/logging/target_levels.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::log {

namespace {

// The levels a record can reach Python with.
constexpr Level kBridgedLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug};

// The records that wait for the delivery thread, at most: past it they are dropped and counted.
// Some 25,000 records of the firmware update's size.
constexpr std::size_t kQueueCapBytes = std::size_t{4} << 20;
// How long a call's outcome waits for its own record in a handler's hands on the delivery thread.
// That handler may wait for the very call (it then goes on once the bound passes).
constexpr auto kCallBound = std::chrono::seconds(1);
// How long the exit hook gives the handlers to take what waits.
constexpr auto kExitBound = std::chrono::seconds(2);

PyObject* get_logger_fn = nullptr;  // kept for the process

// Leaked: read during exit. Per process: a forked child does not wait for the levels' lock that a
// thread of its parent held; it learns the loggers and their levels again.
struct LoggerCache {
    std::unordered_map<std::string, PyObject*> loggers;  // under the GIL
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
PyObject* logger_for(std::string_view target) {
    auto& [loggers, target_levels] = cache();
    std::string key(target);
    if (auto it = loggers.find(key); it != loggers.end()) return it->second;
    const std::string name = logger_name(target);
    PyObject* logger =
        py::calling_python([&] { return PyObject_CallFunction(get_logger_fn, "s", name.c_str()); });
    if (!logger) return nullptr;
    LevelSet levels;
    for (const Level level : kBridgedLevels) {
        if (ask_enabled(logger, python_level(level))) levels = levels.with(level);
    }
    loggers.emplace(std::move(key), logger);  // its reference is kept for the process
    target_levels.learn(target, levels);
    return logger;
}

// Hands one record to its logger. GIL held, no kit lock.
void hand_to_logger(const QueuedRecord& record) {
    const Level level = record.level();
    const std::string_view target = record.target();
    const std::string_view message = record.message();
    PyObject* logger = logger_for(target);
    if (logger && cache().levels.enabled(target, level).value_or(false)) {
        const int py_level = python_level(level);
        py::Ref name = py::Ref::steal(
            py::calling_python([&] { return PyObject_GetAttrString(logger, "name"); }));
        py::Ref msg = py::Ref::steal(PyUnicode_DecodeUTF8(
            message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
        py::Ref args = py::Ref::steal(PyTuple_New(0));
        py::Ref made;
        if (name && msg && args) {
            made = py::Ref::steal(py::calling_python([&] {
                return PyObject_CallMethod(logger, "makeRecord", "OisiOOO", name.get(), py_level,
                                           record.file(), record.line(), msg.get(), args.get(),
                                           Py_None);
            }));
        }
        if (made) {
            py::Ref r = py::Ref::steal(py::calling_python(
                [&] { return PyObject_CallMethod(logger, "handle", "O", made.get()); }));
        }
    }
    PyErr_Clear();  // a failing handler must not reach the next record
}

// The delivery thread's hand-over: every record queued, under one acquisition of the GIL.
bool hand_over(RecordQueue& queue) {
    py::GilAcquire gil;
    if (!gil) return false;
    gil.run([&] {
        try {
            while (std::optional<QueuedRecord> record = queue.next()) hand_to_logger(*record);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Out of memory: what is left waits for the next hand-over.
            PyErr_Clear();
        }
    });
    return true;
}

// Leaked: records are made until the process ends. Per process: a forked child does not wait for
// the queue's lock that a thread of its parent held, and has a delivery thread of its own.
constinit rt::PerProcess<RecordQueue> queues;

RecordQueue& queue() {
    return *queues.get([](RecordQueue*) { return new RecordQueue(kQueueCapBytes, &hand_over); });
}

RecordQueue* queue_if_made() {
    return queues.get([](RecordQueue*) -> RecordQueue* { return nullptr; });
}

// The slot of the call this thread holds the GIL for (CallRecords): its records wait for the
// call's end without waking the delivery thread. Null while the thread has given the GIL up.
thread_local const rt::TallyRef* held_for_call = nullptr;
// This thread queued records without waking the delivery thread since it last woke it.
thread_local bool held_some = false;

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
    if (queue().push(level, target, message, file, line, rt::current_tally(), !held) && held) {
        held_some = true;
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

// Waits until the call's record in a handler's hands, which precedes the rest, is handed over,
// or the call bound passes. Without the GIL.
void wait_out_handler(RecordQueue& records, const rt::CallTally& tally) {
    records.wait_out_handler(tally, rt::Clock::now() + kCallBound);
}

}  // namespace

Status install_python_bridge() {
    py::Ref logging = py::Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        return Error::panic("Failed to initialize python logging: " + py::take_error_text());
    }
    if (!get_logger_fn) {
        get_logger_fn = PyObject_GetAttrString(logging.get(), "getLogger");
        if (!get_logger_fn) {
            return Error::panic("Failed to initialize python logging: " + py::take_error_text());
        }
    }
    if (Status hooked = register_exit_hook(); !hooked.ok()) return hooked;
    if (!install_sink(&bridge_sink, &bridge_filter)) {
        return Error::panic(
            "Failed to initialize python logging: attempted to set a logger after the logging "
            "system was already initialized");
    }
    set_max_level(Level::Debug);
    return {};
}

CallRecordsTaken::CallRecordsTaken(CallRecordsTaken&& other) noexcept
    : records_(std::exchange(other.records_, {})), taken_in_(other.taken_in_) {}

CallRecordsTaken& CallRecordsTaken::operator=(CallRecordsTaken&& other) noexcept {
    if (this != &other) {
        give_back();
        records_ = std::exchange(other.records_, {});
        taken_in_ = other.taken_in_;
    }
    return *this;
}

void CallRecordsTaken::give_back() noexcept {
    std::vector<QueuedRecord> left = std::exchange(records_, {});
    if (left.empty() || rt::fork_generation() != taken_in_) return;
    try {
        if (RecordQueue* records = queue_if_made()) records->give_back(std::move(left));
    } catch (...) {  // no memory to move them: they go, as a record the cap drops
    }
}

CallRecordsTaken CallRecordsTaken::take(const rt::TallyRef& tally) {
    if (!tally) return {};  // the call made no record and started no task
    CallRecordsTaken taken;
    RecordQueue* records = queue_if_made();
    if (records == nullptr) return taken;
    OwnRecords own = records->take_own(*tally);
    if (own.one_in_hand) wait_out_handler(*records, *tally);
    taken.records_ = std::move(own.records);
    return taken;
}

void CallRecordsTaken::append(CallRecordsTaken&& later) {
    records_.insert(records_.end(), std::make_move_iterator(later.records_.begin()),
                    std::make_move_iterator(later.records_.end()));
    later.records_.clear();
}

void CallRecordsTaken::hand_over() {
    if (records_.empty() || py::interpreter_exiting()) return;
    std::vector<QueuedRecord> records = std::move(records_);
    const std::uint64_t generation = rt::fork_generation();
    // The call's own exception, if it failed, is kept for its caller.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    for (const QueuedRecord& record : records) {
        hand_to_logger(record);
        if (rt::fork_generation() != generation) break;
    }
    PyErr_Restore(type, value, traceback);
}

void hand_over_call_records(const rt::TallyRef& tally) {
    if (!tally) return;  // the call made no record and started no task
    RecordQueue* records = queue_if_made();
    if (records == nullptr) return;
    // A leaf lock's moment, with the GIL held: its holder only moves records.
    OwnRecords own = records->take_own(*tally);
    if (own.one_in_hand) {
        py::GilRelease released;
        wait_out_handler(*records, *tally);
    }
    CallRecordsTaken taken;
    taken.records_ = std::move(own.records);
    taken.hand_over();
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

void CallRecords::end() {
    held_for_call = outer_held_;
    if (tally_) {
        HandOverPoint call_end;  // the frame's end, or the loop callback's: no kit lock held
        hand_over_call_records(tally_);
    }
    // What this call held is handed over: only what an outer call holds still waits.
    held_some = outer_held_some_;
    ended_ = true;
}

HeldRecordsLetGo::HeldRecordsLetGo() : held_(std::exchange(held_for_call, nullptr)) {
    let_held_go();
}

HeldRecordsLetGo::~HeldRecordsLetGo() {
    held_for_call = held_;
}

}  // namespace kx::log
