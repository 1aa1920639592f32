// Admittance control is reserved: its methods exist, wait for the context's lock like every
// operation, and then fail without looking at their arguments or sending anything.
#pragma once

#include "utils/result.hpp"

namespace kx::zelko {

inline Status admittance_unavailable() {
    return Error::runtime(
        "Admittance control requires tactile sensor integration (not yet implemented)");
}

}  // namespace kx::zelko
