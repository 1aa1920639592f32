/*
 * Gives the kit's version string as one compile-time constant.
 */
#pragma once

namespace kx {
inline constexpr const char* kSdkVersion = "1.5.1";
}
