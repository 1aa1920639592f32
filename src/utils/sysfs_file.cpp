/*
 * Makes one bounded read and returns the bytes it got.
 */
#include "utils/sysfs_file.hpp"

#include <fstream>

namespace kx {

std::optional<std::string> read_sysfs_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kSysfsAttributeMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eof and fail but not bad, so it still succeeds.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace kx
