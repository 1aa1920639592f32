// What the record queue asks of the threads a call's records go to besides the delivery thread:
// an event loop's hand-over threads, for the records its awaitables' kit workers make while the
// calls run, and what a call's outcome does once its records are done with.
#pragma once

#include <cstdint>

namespace kx::log {

class RecordLane {
public:
    virtual ~RecordLane() = default;

    // Outside the queue's lock, on any thread (a maker that may hold a kit lock, the queue's
    // timer, a thread done with the order): the order `key` of this lane has records that wait
    // for one of the lane's threads, which takes them with RecordQueue::next_in_order(). It never
    // waits for a handler, the interpreter lock or a kit lock.
    virtual void order_ready(std::uint64_t key) = 0;
};

// An outcome that waits for its call's records: fired once, outside the queue's lock, by the
// thread that finished the last of them, or by the queue's timer once its bound has passed, or at
// the end of delivery. It never waits for a handler, the interpreter lock or a kit lock.
class SettledAction {
public:
    virtual ~SettledAction() = default;
    virtual void fire() = 0;
};

}  // namespace kx::log
