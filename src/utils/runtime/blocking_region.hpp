// Marks a stretch in which a pool's thread waits rather than works (a lock, a sleep, a join, the
// interpreter lock and the Python code run under it). The pool counts such a thread as not
// running and starts another one for the tasks that wait meanwhile. Anywhere else, and on
// threads of no pool, the region does nothing.
#pragma once

namespace kx::rt {

class Runtime;

// Whether the calling thread is one of a pool's own (not a thread that blocks on a runtime).
bool on_pool_thread();

// Run on a pool's thread as it begins to wait (its outermost region), before the pool hears of it:
// what the thread's work holds back for a while may not wait for the wait's end (the log bridge
// lets a call's records go to the delivery thread). Set once, before any pool runs; its holder
// takes only leaf locks.
void set_before_blocking(void (*hook)());

class BlockingRegion {
public:
    // Entered at once when `enter_now`; else by a later enter().
    explicit BlockingRegion(bool enter_now = false) {
        if (enter_now) enter();
    }
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

    // Whether enter() would tell a pool: the thread is a pool's and in no region yet. A caller
    // that holds a lock releases it around enter(), which may start a thread.
    bool would_enter() const;
    void enter();

private:
    Runtime* pool_ = nullptr;  // the pool told, when this region is the thread's outermost
    bool entered_ = false;
};

}  // namespace kx::rt
