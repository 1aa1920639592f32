// Texts of the join errors of a task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::rt::detail {

// `text` rendered the way Rust's `{:?}` renders a str: in double quotes, with \0 \t \r \n \\ \"
// escaped and control, invisible-format and combining characters as \u{hex}. Bytes that are not
// valid UTF-8 become U+FFFD.
std::string quote_debug(std::string_view text);

std::string cancelled_message(std::uint64_t task_id);
std::string panicked_message(std::uint64_t task_id, std::string_view what);
std::string panicked_message(std::uint64_t task_id);

}  // namespace kx::rt::detail
