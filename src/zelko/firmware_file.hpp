// A firmware file, read whole before anything is sent to a hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace kx::zelko {

// The file's bytes. Fails with "Firmware file not found: {}" (an empty path, or one that names
// nothing), a system failure as "{} (os error {})", "Firmware file is empty", "Firmware file too
// large: {} bytes (the update carries at most {} bytes)" when it is longer than `max_size` (told
// before a byte is read), and "Firmware file changed while it was read: {} of {} bytes" when it
// shrank between its measurement and its reading.
Result<std::vector<std::uint8_t>> read_firmware_file(const std::string& path,
                                                     std::uint64_t max_size);

}  // namespace kx::zelko
