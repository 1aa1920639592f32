// What the kit keeps for each event loop that a thread runs its calls on: the loop's completion
// queue (loop_completions.hpp) and its watch of descriptors (loop_watch.hpp), found again through
// a weak reference to the loop; and the readers through which the loop wakes either of them. A
// reader is a callback the loop calls whenever a descriptor turns readable (loop.add_reader); it
// holds its owner until the loop lets go of it (the loop closes, or the reader is removed).
//
// Everything here runs on the loop's thread with the GIL held.
#pragma once

#include <memory>

#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"

namespace kx::py {

class LoopCompletions;
class LoopWatch;

// The loop a weak reference points to (a new reference; None once it is gone, null when the
// call failed; no exception is left set).
Ref target_of(PyObject* weakref);

// What the kit keeps for one loop of this thread.
struct LoopEntry {
    SharedObject loop_weakref;
    // Made with the loop's first awaitable; a closed queue is replaced by a new one.
    std::shared_ptr<LoopCompletions> completions;
    // Made with the loop's first call on its own thread; its reader holds it.
    std::weak_ptr<LoopWatch> watch;
    // The loop cannot watch a descriptor: no call runs on its thread.
    bool watch_refused = false;
};

// The entry of `loop`, this thread's running loop, made on first use; the entries of loops that
// are gone are dropped on the way. Null when the loop cannot be referred to weakly. Valid until
// the next call, and until Python code runs.
LoopEntry* loop_entry(PyObject* loop);

// What a reader wakes.
class LoopReader {
public:
    virtual ~LoopReader() = default;
    // The descriptor turned readable.
    virtual void on_readable() = 0;
    // The loop let go of the reader that it had taken.
    virtual void reader_dropped() = 0;
    // Made by a process that this one was forked from: left alone here, and never dropped (its
    // locks and what it holds are the parent's threads').
    virtual bool inherited() const = 0;
};

// Has `loop` call `reader` whenever `fd` turns readable. False, with no exception set, when the
// loop refused.
bool add_loop_reader(PyObject* loop, int fd, std::shared_ptr<LoopReader> reader);

}  // namespace kx::py
