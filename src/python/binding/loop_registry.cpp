#include "python/binding/loop_registry.hpp"

#include <cxxabi.h>

#include <utility>
#include <vector>

#include "python/logging/python_bridge.hpp"

namespace kx::py {

namespace {

thread_local std::vector<LoopEntry> loop_entries;

constexpr const char* kReaderCapsule = "kx.loop_reader";

// What the loop's reader callback holds. `taken` turns true once the loop took the reader:
// dropping a reader the loop never had lets go of nothing.
struct ReaderHolder {
    std::shared_ptr<LoopReader> reader;
    bool taken = false;
};

ReaderHolder* holder_of(PyObject* capsule) {
    return static_cast<ReaderHolder*>(PyCapsule_GetPointer(capsule, kReaderCapsule));
}

PyObject* on_readable(PyObject* capsule, PyObject*) {
    // What the loop's work made (an exchange's step, a future it completed) reaches the log's
    // handlers before the loop goes on, and before a task it woke sees its outcome.
    log::CallRecords records;
    if (ReaderHolder* holder = holder_of(capsule)) {
        // The reader may end the loop's reader, and with it the holder.
        std::shared_ptr<LoopReader> reader = holder->reader;
        try {
            reader->on_readable();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Out of memory while collecting what is ready: the descriptor is still readable,
            // and the loop calls again.
        }
    }
    PyErr_Clear();
    // A handler's interrupt leaves the callback once the futures it completed have their
    // outcomes: the loop lets it out of run_forever.
    if (!records.end()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef on_readable_def = {"_kx_loop_reader", on_readable, METH_NOARGS, nullptr};

void drop_reader(PyObject* capsule) {
    ReaderHolder* holder = holder_of(capsule);
    if (!holder) return PyErr_Clear();
    if (holder->reader->inherited()) return;
    if (holder->taken) holder->reader->reader_dropped();
    delete holder;
}

}  // namespace

Ref target_of(PyObject* weakref) {
    Ref target = Ref::steal(PyObject_CallNoArgs(weakref));
    if (!target) PyErr_Clear();
    return target;
}

LoopEntry* loop_entry(PyObject* loop) {
    LoopEntry* found = nullptr;
    for (auto it = loop_entries.begin(); it != loop_entries.end();) {
        Ref target = target_of(it->loop_weakref.get());
        if (!target || target.get() == Py_None) {
            it = loop_entries.erase(it);
            continue;
        }
        if (target.get() == loop) found = &*it;
        ++it;
        if (found) break;
    }
    if (found) return found;
    Ref weakref = Ref::steal(PyWeakref_NewRef(loop, nullptr));
    if (!weakref) {
        PyErr_Clear();
        return nullptr;
    }
    loop_entries.push_back({SharedObject(weakref.get()), {}, {}, false});
    return &loop_entries.back();
}

bool add_loop_reader(PyObject* loop, int fd, std::shared_ptr<LoopReader> reader) {
    auto* holder = new ReaderHolder{std::move(reader)};
    Ref capsule = Ref::steal(PyCapsule_New(holder, kReaderCapsule, drop_reader));
    if (!capsule) delete holder;
    Ref callback = capsule ? Ref::steal(PyCFunction_New(&on_readable_def, capsule.get())) : Ref();
    Ref added = callback
                    ? Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", fd, callback.get()))
                    : Ref();
    if (!added) {
        PyErr_Clear();
        return false;
    }
    holder->taken = true;
    return true;
}

}  // namespace kx::py
