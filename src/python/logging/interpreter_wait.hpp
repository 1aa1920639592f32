// A kit worker keeps its records for its call for a short while, for the call's outcome, unless it
// begins to wait first: then they go to its loop's hand-over threads. A wait for the interpreter
// lock is no such wait. A worker on host callables takes the lock for each frame it sends or
// receives, between records it makes: were each of those waits to let its records go, every
// frame's few records would wake a hand-over thread of their own, which would then take the lock
// back and forth with the worker. Kept through those waits, they go to their lane together once
// their while is over (or the worker waits otherwise, or its call ends), at one thread and one
// acquisition of the lock for all of them: still within a few milliseconds of being made. While
// that thread hands them over, the worker that wants the lock waits for it to finish, for a few
// milliseconds at most, rather than take the lock from it at each record its handlers write.
#pragma once

namespace kx::log {

// For its life, the thread's wait that begins is one for the interpreter lock: what the thread
// keeps for its call stays kept. Made on a kit worker whose call's records are being handed over,
// it first gives way to that hand-over (RecordQueue::give_way_to_hand_over), unless it holds the
// lock already (`held_already`: an acquisition inside another), which that hand-over would need.
class InterpreterWait {
public:
    explicit InterpreterWait(bool held_already);
    ~InterpreterWait();
    InterpreterWait(const InterpreterWait&) = delete;
    InterpreterWait& operator=(const InterpreterWait&) = delete;

private:
    bool outer_;
};

}  // namespace kx::log
