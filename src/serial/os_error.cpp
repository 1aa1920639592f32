#include "serial/os_error.hpp"

#include <cstring>

namespace kx::serial {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r: returns either buf or a static string, never fails.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace kx::serial
