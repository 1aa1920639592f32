#include "python/binding/stub_records.hpp"

#include <atomic>

namespace kx::py {

namespace {

constinit std::atomic<StubBlock*> blocks{nullptr};

}  // namespace

void register_stub_block(StubBlock* block) {
    StubBlock* head = blocks.load(std::memory_order_relaxed);
    do {
        block->next = head;
    } while (!blocks.compare_exchange_weak(head, block, std::memory_order_release,
                                           std::memory_order_relaxed));
}

const StubBlock* stub_blocks() {
    return blocks.load(std::memory_order_acquire);
}

}  // namespace kx::py
