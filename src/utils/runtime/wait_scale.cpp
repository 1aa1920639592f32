/*
 * Turns the environment's text into a factor once per process and multiplies waits by it.
 */
#include "utils/runtime/wait_scale.hpp"

#include <cmath>
#include <cstdlib>

namespace kx::rt {

double parse_wait_scale(const char* value) {
    if (value == nullptr || *value == '\0') return 1.0;
    char* end = nullptr;
    const double factor = std::strtod(value, &end);
    // Trailing text, as in "0.5s", leaves `end` short of the terminator and gives 1.0.
    if (*end != '\0' || !std::isfinite(factor) || factor <= 0.0 || factor > 1.0) return 1.0;
    return factor;
}

Clock::duration scaled_wait(Clock::duration nominal) {
    static const double factor = parse_wait_scale(std::getenv(kWaitScaleVariable));
    if (factor == 1.0) return nominal;
    return std::chrono::duration_cast<Clock::duration>(nominal * factor);
}

}  // namespace kx::rt
