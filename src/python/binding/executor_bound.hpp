// How many threads an event loop's default executor runs at most: the one the user set with
// loop.set_default_executor, else the one Python makes for the loop when it first needs one,
// min(32, processors + 4) (the processors this process may run on, from 3.13 on). A loop that does
// not show its executor (uvloop keeps it out of Python's reach) is taken to run Python's default.
#pragma once

#include <cstddef>

#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"

namespace kx::py {

// GIL held, on the loop's thread: the loop's bound as its executor stands now. Read once per
// loop, with the loop's first awaitable of the kit: set the executor before that. Leaves no
// exception set.
std::size_t executor_bound(PyObject* loop);

// GIL held: as many threads as the executor that Python makes for a loop runs.
std::size_t python_default_executor_threads();

}  // namespace kx::py
