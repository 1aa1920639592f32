/*
 * Pushes blocks onto a lock-free list linked through the blocks themselves and searches it newest
 * first, so a registered block must stay alive.
 */
#include <atomic>
#include <cstring>

#include "python/binding/function_frame.hpp"

namespace kx::py {

namespace {

constinit std::atomic<FunctionBlock*> blocks{nullptr};

}  // namespace

void register_function_block(FunctionBlock* block) {
    FunctionBlock* head = blocks.load(std::memory_order_relaxed);
    // A failed exchange reloads head, so next is set again before each retry.
    do {
        block->next = head;
    } while (!blocks.compare_exchange_weak(head, block, std::memory_order_release,
                                           std::memory_order_relaxed));
}

PyMethodDef* find_module_function(const char* name) {
    for (FunctionBlock* b = blocks.load(std::memory_order_acquire); b; b = b->next) {
        // A null ml_name ends each table.
        for (PyMethodDef* def = b->functions; def->ml_name; ++def) {
            if (std::strcmp(def->ml_name, name) == 0) return def;
        }
    }
    return nullptr;
}

}  // namespace kx::py
