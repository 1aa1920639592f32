// Texts of operating-system error numbers, as callers show them to the user.
#pragma once

#include <string>

#include "utils/result.hpp"

namespace kx::serial {

// The C library's description of `err`, e.g. "No such file or directory".
std::string os_error_text(int err);

// A Runtime error carrying the description of `err`.
inline Error os_error(int err) {
    return Error::runtime(os_error_text(err));
}

}  // namespace kx::serial
