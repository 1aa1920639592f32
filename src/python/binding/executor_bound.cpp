/*
 * Looks up the worker limit on the loop's executor object and falls back to a computed default
 * when any step gives no positive count. Failed lookups end as a null or 0 with the Python
 * exception cleared, and the computed default is kept for later calls.
 */
#include "python/binding/executor_bound.hpp"

#include <algorithm>

namespace kx::py {

namespace {

PyObject* default_executor_name = nullptr;
PyObject* max_workers_name = nullptr;

// A count from a Python int, or 0 when it is none.
std::size_t count_of(PyObject* value) {
    if (value == nullptr || !PyLong_Check(value)) return 0;
    const long long count = PyLong_AsLongLong(value);
    // PyLong_AsLongLong reports overflow as -1 with an exception pending, so an oversized int ends
    // as 0 just like a negative one.
    if (count < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(count);
}

}  // namespace

std::size_t python_default_executor_threads() {
    // 0 stands for not computed yet; the formula below yields at least 5.
    static std::size_t threads = 0;
    if (threads != 0) return threads;
    // concurrent.futures.ThreadPoolExecutor's default: os.process_cpu_count() from 3.13 on,
    // os.cpu_count() before.
    std::size_t processors = 0;
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (os) {
        Ref count_fn = Ref::steal(PyObject_GetAttrString(os.get(), "process_cpu_count"));
        if (!count_fn) {
            PyErr_Clear();
            count_fn = Ref::steal(PyObject_GetAttrString(os.get(), "cpu_count"));
        }
        Ref count = count_fn ? Ref::steal(PyObject_CallNoArgs(count_fn.get())) : Ref();
        processors = count_of(count.get());
    }
    PyErr_Clear();
    // 8 processors give 12, 28 or more give 32, and an unknown count is taken as 1 and gives 5.
    threads = std::min<std::size_t>(32, (processors == 0 ? 1 : processors) + 4);
    return threads;
}

std::size_t executor_bound(PyObject* loop) {
    if (!fill_once(default_executor_name,
                   [] { return PyUnicode_InternFromString("_default_executor"); }) ||
        !fill_once(max_workers_name, [] { return PyUnicode_InternFromString("_max_workers"); })) {
        PyErr_Clear();
        return python_default_executor_threads();
    }
    Ref executor = Ref::steal(PyObject_GetAttr(loop, default_executor_name));
    if (!executor || executor.get() == Py_None) {
        PyErr_Clear();
        return python_default_executor_threads();
    }
    Ref max_workers = Ref::steal(PyObject_GetAttr(executor.get(), max_workers_name));
    const std::size_t bound = count_of(max_workers.get());
    // Without _max_workers the lookup leaves null and a pending exception: count_of turns the null
    // into 0, and this drops the exception.
    PyErr_Clear();
    return bound == 0 ? python_default_executor_threads() : bound;
}

}  // namespace kx::py
