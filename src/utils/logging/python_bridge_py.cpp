// The bridge from the kit's log records to Python's `logging`: one Python logger per target
// ("::" becomes "."), levels Error 40, Warn 30, Info 20, Debug 10; Trace never passes.
//
// The logger and the levels it is enabled for are cached per target on the target's first
// record, whatever that record's level, and never refreshed: a Python level set afterwards is
// not seen for that target. This spares two Python lookups per record. The cache is guarded by
// the GIL.
#include "python/binding/py.hpp"

#include <string>
#include <unordered_map>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "utils/logging/log.hpp"
#include "utils/logging/python_bridge.hpp"

namespace kx::log {

namespace {

// The Python levels a record can reach Python with: Error, Warn, Info, Debug.
constexpr int kBridgedLevels[] = {40, 30, 20, 10};

struct CachedLogger {
    PyObject* logger = nullptr;             // leaked on purpose: lives for the process
    std::unordered_map<int, bool> enabled;  // one entry per bridged level
};

PyObject* get_logger_fn = nullptr;  // logging.getLogger, kept for the process
auto* logger_cache = new std::unordered_map<std::string, CachedLogger>();  // under the GIL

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

CachedLogger* logger_for(std::string_view target) {
    std::string key(target);
    auto it = logger_cache->find(key);
    if (it != logger_cache->end()) return &it->second;
    PyObject* logger = PyObject_CallFunction(get_logger_fn, "s", logger_name(target).c_str());
    if (!logger) return nullptr;
    CachedLogger entry{logger, {}};
    for (const int level : kBridgedLevels) entry.enabled.emplace(level, ask_enabled(logger, level));
    // The Python calls above may have let another thread cache this target first: keep the
    // first entry (this logger is the same object, its reference is leaked like the other).
    return &logger_cache->emplace(std::move(key), std::move(entry)).first->second;
}

bool is_enabled(const CachedLogger& cached, int level) {
    auto it = cached.enabled.find(level);
    return it != cached.enabled.end() && it->second;
}

void bridge_sink(Level level, std::string_view target, std::string_view message, const char* file,
                 int line) {
    if (level == Level::Trace || level == Level::Off) return;
    py::GilAcquire gil;
    if (!gil) return;
    gil.run([&] {
        // A record may be made while the thread has a Python exception pending: keep it intact.
        PyObject *etype = nullptr, *evalue = nullptr, *etb = nullptr;
        PyErr_Fetch(&etype, &evalue, &etb);
        const int py_level = python_level(level);
        CachedLogger* cached = logger_for(target);
        if (cached && is_enabled(*cached, py_level)) {
            py::Ref name = py::Ref::steal(PyObject_GetAttrString(cached->logger, "name"));
            py::Ref msg = py::Ref::steal(PyUnicode_DecodeUTF8(
                message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
            py::Ref args = py::Ref::steal(PyTuple_New(0));
            py::Ref record;
            if (name && msg && args) {
                record = py::Ref::steal(PyObject_CallMethod(cached->logger, "makeRecord", "OisiOOO",
                                                            name.get(), py_level, file, line,
                                                            msg.get(), args.get(), Py_None));
            }
            if (record) {
                py::Ref r = py::Ref::steal(
                    PyObject_CallMethod(cached->logger, "handle", "O", record.get()));
            }
        }
        PyErr_Clear();  // a failing handler must not leak into the caller
        PyErr_Restore(etype, evalue, etb);
    });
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
    if (!install_sink(&bridge_sink)) {
        return Error::panic(
            "Failed to initialize python logging: attempted to set a logger after the logging "
            "system was already initialized");
    }
    set_max_level(Level::Debug);
    return {};
}

}  // namespace kx::log
