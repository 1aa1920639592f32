// The seeds a model-based test runs: its fixed set, or those `KX_LINE_MODEL_SEEDS` names
// ("first:count", or "first" alone), how the scripts that run many more pick them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kx::test {

inline std::vector<std::uint32_t> model_seeds(std::vector<std::uint32_t> fixed) {
    const char* range = std::getenv("KX_LINE_MODEL_SEEDS");
    if (range == nullptr) return fixed;
    const std::string text(range);
    const std::size_t colon = text.find(':');
    const auto first = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon)));
    const auto count = colon == std::string::npos
                           ? 1u
                           : static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1)));
    std::vector<std::uint32_t> all;
    for (std::uint32_t seed = first; seed < first + count; ++seed) all.push_back(seed);
    return all;
}

}  // namespace kx::test
