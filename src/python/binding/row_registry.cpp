/*
 * Keeps the declared rows in a lock-free linked list and answers ordered queries over it.
 * Registration only pushes at the head; each query copies the list into a vector in registration
 * order, then groups, sorts and checks what it needs. A wrong declaration therefore shows up as an
 * error from a query, not while the module loads. Entries are linked in place and handed out by
 * pointer, so they must outlive the registry's use.
 */
#include "python/binding/row_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "python/binding/class_cell.hpp"

namespace kx::py {

namespace {

// Constant-initialized, so the list is ready before any unit's load-time initializer pushes a row,
// whatever order the units run in.
constinit std::atomic<RowEntry*> rows{nullptr};
constinit std::atomic<unsigned> registered{0};

// Every row, in the order of registration.
std::vector<const RowEntry*> all_rows() {
    std::vector<const RowEntry*> out;
    // Acquire pairs with the release in register_row: an entry reached here has its `next` and
    // `sequence` already written.
    for (const RowEntry* e = rows.load(std::memory_order_acquire); e; e = e->next) {
        out.push_back(e);
    }
    std::reverse(out.begin(), out.end());  // the list runs newest first
    return out;
}

bool owned_by(const RowBlock& block, const ClassCell& cell) {
    // The kind is tested first, so `owner` is not called for function blocks; classes are matched
    // by the cell's address.
    return block.kind == RowBlock::Kind::Methods && block.owner && &block.owner() == &cell;
}

// The distinct blocks of `entries`, in the order of their first row.
std::vector<const RowBlock*> blocks_of(const std::vector<const RowEntry*>& entries) {
    std::vector<const RowBlock*> out;
    for (const RowEntry* e : entries) {
        if (std::find(out.begin(), out.end(), e->section.block) == out.end()) {
            out.push_back(e->section.block);
        }
    }
    return out;
}

// `blocks` sorted by `rank`; two blocks of one rank are a declaration error.
template <class Rank>
Status sort_by_rank(std::vector<const RowBlock*>& blocks, const char* class_name, Rank rank) {
    std::stable_sort(blocks.begin(), blocks.end(),
                     [&](const RowBlock* a, const RowBlock* b) { return rank(*a) < rank(*b); });
    // Equal ranks are neighbours after the sort, so one pass over pairs suffices: ranks 2, 0, 2
    // become 0, 2, 2 and the last pair fails.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (rank(*blocks[i - 1]) == rank(*blocks[i])) {
            return Error::runtime(fmt::format("the blocks {} and {} of {} share the place {}",
                                              blocks[i - 1]->label, blocks[i]->label, class_name,
                                              rank(*blocks[i])));
        }
    }
    return {};
}

}  // namespace

void register_row(RowEntry* entry) {
    entry->sequence = registered.fetch_add(1, std::memory_order_relaxed);
    RowEntry* head = rows.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads `head`, so the link must be set again on every try.
        entry->next = head;
    } while (!rows.compare_exchange_weak(head, entry, std::memory_order_release,
                                         std::memory_order_relaxed));
}

Result<std::vector<const RowEntry*>> block_rows(const RowBlock& block) {
    std::vector<const RowEntry*> out;
    for (const RowEntry* e : all_rows()) {
        if (e->section.block == &block) out.push_back(e);
    }
    // Stability keeps the rows of one section in registration order.
    std::stable_sort(out.begin(), out.end(), [](const RowEntry* a, const RowEntry* b) {
        return a->section.index < b->section.index;
    });
    // The lowest index not yet seen. With indices 0, 0, 2 it becomes 1, stays 1, and then 2 > 1
    // reports section 1 as missing.
    int expected = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const RowEntry& e = *out[i];
        if (e.section.index > expected) {
            return Error::runtime(
                fmt::format("section {} of the block {} has no row", expected, block.label));
        }
        if (i > 0 && out[i - 1]->section.index == e.section.index && out[i - 1]->unit != e.unit) {
            return Error::runtime(
                fmt::format("section {} of the block {} is declared in more "
                            "than one unit",
                            e.section.index, block.label));
        }
        expected = e.section.index + 1;
    }
    return out;
}

Result<std::vector<const RowEntry*>> class_rows(const ClassCell& cell) {
    std::vector<const RowEntry*> owned;
    // These rows only reveal which blocks the class has; block_rows then collects and checks each
    // block's rows.
    for (const RowEntry* e : all_rows()) {
        if (owned_by(*e->section.block, cell)) owned.push_back(e);
    }
    std::vector<const RowBlock*> blocks = blocks_of(owned);
    KX_TRY(sort_by_rank(blocks, cell.name(), [](const RowBlock& b) { return b.class_rank; }));
    std::vector<const RowEntry*> out;
    for (const RowBlock* block : blocks) {
        auto in_block = block_rows(*block);
        if (!in_block) return std::move(in_block).error();
        out.insert(out.end(), in_block->begin(), in_block->end());
    }
    return out;
}

std::vector<RowSection> function_sections() {
    std::vector<RowSection> out;
    for (const RowEntry* e : all_rows()) {
        const RowSection& s = e->section;
        if (s.block->kind != RowBlock::Kind::Functions) continue;
        // A section is known by block and index together, and is listed where its first row was
        // registered.
        if (std::none_of(out.begin(), out.end(), [&](const RowSection& known) {
                return known.block == s.block && known.index == s.index;
            })) {
            out.push_back(s);
        }
    }
    return out;
}

Result<std::vector<NamedBlocks>> blocks_for_stub() {
    std::vector<NamedBlocks> out;
    NamedBlocks functions{nullptr, {}};
    for (const RowBlock* block : blocks_of(all_rows())) {
        if (block->kind == RowBlock::Kind::Functions) {
            functions.blocks.push_back(block);
            continue;
        }
        const char* name = block->owner().name();
        auto found = std::find_if(out.begin(), out.end(), [&](const NamedBlocks& n) {
            // Compares the text, since equal names may lie at different addresses.
            return std::string_view(n.class_name) == name;
        });
        if (found == out.end()) {
            out.push_back({name, {block}});
        } else {
            found->blocks.push_back(block);
        }
    }
    for (NamedBlocks& named : out) {
        KX_TRY(sort_by_rank(named.blocks, named.class_name,
                            [](const RowBlock& b) { return b.stub_rank; }));
    }
    // Added after the sorting loop, so function blocks come last, keep the order of their first
    // rows and need no distinct stub ranks.
    out.push_back(std::move(functions));
    return out;
}

}  // namespace kx::py
