// Texts of the join errors of a task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::rt::detail {

std::string cancelled_message(std::uint64_t task_id);
// The panic's text is rendered as quoted text (text_render.hpp).
std::string panicked_message(std::uint64_t task_id, std::string_view what);
std::string panicked_message(std::uint64_t task_id);

}  // namespace kx::rt::detail
