// Reading the attribute files of sysfs (and of the fake trees tests build in their place). An
// attribute is at most one page of text, so a read stops there: a file that claims to be an
// attribute cannot make the kit read without end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kx {

inline constexpr std::size_t kSysfsAttributeMaxBytes = 4096;

// The file's content as it is (line break included), at most kSysfsAttributeMaxBytes bytes;
// nothing when it cannot be opened or read.
std::optional<std::string> read_sysfs_file(const std::filesystem::path& file);

}  // namespace kx
