#pragma once

#include "utils/result.hpp"

namespace kx::log {

// Installs the bridge to Python's `logging` as the process-wide sink and sets the maximum
// level to Debug. Fails (as a panic) when `logging` cannot be imported or when a sink is
// installed already: the bridge can be installed once per process.
Status install_python_bridge();

}  // namespace kx::log
