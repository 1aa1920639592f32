// The bridge from the kit's log records to Python's `logging`: one Python logger per target
// ("::" becomes "."), levels Error 40, Warn 30, Info 20, Debug 10; Trace never passes.
//
// The logger and the levels it is enabled for are learnt per target on the target's first
// record, whatever that record's level, and never refreshed: a Python level set afterwards is
// not seen for that target (a forked child learns them once more, on its own first records). The
// levels are kept where any thread can read them without the GIL, so a record that Python would
// discard costs no GIL acquisition; the loggers themselves are guarded by the GIL.
#include "python/binding/py.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "utils/logging/log.hpp"
#include "utils/logging/python_bridge.hpp"
#include "utils/logging/target_levels.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::log {

namespace {

// The levels a record can reach Python with.
constexpr Level kBridgedLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug};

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
    py::Ref r = py::Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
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
    PyObject* logger = PyObject_CallFunction(get_logger_fn, "s", logger_name(target).c_str());
    if (!logger) return nullptr;
    LevelSet levels;
    for (const Level level : kBridgedLevels) {
        if (ask_enabled(logger, python_level(level))) levels = levels.with(level);
    }
    // The Python calls above may have let another thread learn this target first: keep the
    // first entry (this logger is the same object; its reference is leaked like the other).
    auto [it, inserted] = loggers.try_emplace(std::move(key), logger);
    if (inserted) target_levels.learn(target, levels);
    return it->second;
}

// Hands one record to Python. GIL held.
void deliver(Level level, std::string_view target, std::string_view message, const char* file,
             int line) {
    // A record may be made while the thread has a Python exception pending: keep it intact.
    PyObject *etype = nullptr, *evalue = nullptr, *etb = nullptr;
    PyErr_Fetch(&etype, &evalue, &etb);
    PyObject* logger = logger_for(target);
    if (logger && cache().levels.enabled(target, level).value_or(false)) {
        const int py_level = python_level(level);
        py::Ref name = py::Ref::steal(PyObject_GetAttrString(logger, "name"));
        py::Ref msg = py::Ref::steal(PyUnicode_DecodeUTF8(
            message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
        py::Ref args = py::Ref::steal(PyTuple_New(0));
        py::Ref record;
        if (name && msg && args) {
            record = py::Ref::steal(PyObject_CallMethod(logger, "makeRecord", "OisiOOO", name.get(),
                                                        py_level, file, line, msg.get(), args.get(),
                                                        Py_None));
        }
        if (record)
            py::Ref r = py::Ref::steal(PyObject_CallMethod(logger, "handle", "O", record.get()));
    }
    PyErr_Clear();  // a failing handler must not leak into the caller
    PyErr_Restore(etype, evalue, etb);
}

// A target whose levels are known and exclude this one is dropped without the GIL, and before
// its message is made.
bool bridge_filter(std::string_view target, Level level) {
    if (level == Level::Trace || level == Level::Off) return false;
    return cache().levels.enabled(target, level).value_or(true);
}

void bridge_sink(Level level, std::string_view target, std::string_view message, const char* file,
                 int line) {
    if (!bridge_filter(target, level)) return;
    py::GilAcquire gil;
    if (!gil) return;
    gil.run([&] { deliver(level, target, message, file, line); });
}

// Among the interpreter's exit handlers, before it ends the threads that ask for its lock: a
// release of a kit lock stops handing records over itself, and the hand-overs under way end
// first, with the GIL given up meanwhile.
PyObject* end_hand_over(PyObject*, PyObject*) {
    {
        py::GilRelease released;
        end_hand_over_at_release();
    }
    Py_RETURN_NONE;
}

PyMethodDef end_hand_over_def = {"_kx_end_log_hand_over_at_release", &end_hand_over, METH_NOARGS,
                                 nullptr};

Status register_exit_hook() {
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    py::Ref hook;
    if (atexit) hook = py::Ref::steal(PyCFunction_NewEx(&end_hand_over_def, nullptr, nullptr));
    py::Ref registered;
    if (hook) {
        registered = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    }
    if (!registered) {
        return Error::panic("Failed to initialize python logging: " + py::take_error_text());
    }
    return {};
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

}  // namespace kx::log
