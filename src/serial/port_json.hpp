// The port list as JSON text: [{"port_name":"/dev/ttyUSB0"}], no blanks, [] when empty.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "serial/port_info.hpp"

namespace kx::serial {

// A JSON string literal: quotes, \" \\ \b \f \n \r \t, other control characters as \u00xx;
// everything else (non-ASCII UTF-8 included) as it stands, except that bytes which are not UTF-8
// become U+FFFD, so the text is valid UTF-8 whatever the name.
std::string json_string(std::string_view text);

std::string ports_to_json(std::span<const PortInfo> ports);

}  // namespace kx::serial
