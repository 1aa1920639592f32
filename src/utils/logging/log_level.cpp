/*
 * Sets the new maximum level first, so that the version line is itself filtered by it.
 */
#include "utils/logging/log_level.hpp"

#include "utils/version.hpp"

namespace kx::log {

namespace {
constexpr const char* kLogTarget = "kx_tavi3_sdk::utils::logging";
}

void apply_log_level(LogLevel level) {
    set_max_level(to_level(level));
    KX_INFO(kLogTarget, "kx-tavi3-sdk version: {}", kSdkVersion);
}

}  // namespace kx::log
