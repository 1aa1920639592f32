/*
 * Turns a task's id, and a panic's text if there is one, into the wording of its join error.
 */
#include "utils/runtime/panic_message.hpp"

#include <fmt/format.h>

#include "utils/text_render.hpp"

namespace kx::rt::detail {

std::string cancelled_message(std::uint64_t task_id) {
    return fmt::format("task {} was cancelled", task_id);
}

std::string panicked_message(std::uint64_t task_id, std::string_view what) {
    // The format string adds no quotes of its own because quoted_text supplies them.
    return fmt::format("task {} panicked with message {}", task_id, text::quoted_text(what));
}

// For a panic without a text to quote.
std::string panicked_message(std::uint64_t task_id) {
    return fmt::format("task {} panicked", task_id);
}

}  // namespace kx::rt::detail
