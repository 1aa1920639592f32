/*
 * Keeps stub nodes in a lock-free list, searched by function address from the newest node, so the
 * latest matching registration wins. Descriptions and deprecation notes are looked up separately
 * because one function may have a node for each.
 */
#include "python/binding/stub_records.hpp"

#include <atomic>

namespace kx::py {

namespace {

constinit std::atomic<SlotStub*> slot_nodes{nullptr};

template <class Node>
void push(std::atomic<Node*>& head_of_list, Node* node) {
    Node* head = head_of_list.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!head_of_list.compare_exchange_weak(head, node, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

}  // namespace

void register_slot_stub(SlotStub* node) {
    push(slot_nodes, node);
}

const SlotStub* find_slot_stub(const void* function) {
    for (const SlotStub* n = slot_nodes.load(std::memory_order_acquire); n; n = n->next) {
        // A node carrying only a deprecation note is passed over, so it cannot hide an older one
        // that describes the function.
        if (n->function == function && (n->type || n->callable)) return n;
    }
    return nullptr;
}

const char* find_deprecation(const void* function) {
    for (const SlotStub* n = slot_nodes.load(std::memory_order_acquire); n; n = n->next) {
        if (n->function == function && n->deprecated) return n->deprecated;
    }
    return nullptr;
}

}  // namespace kx::py
