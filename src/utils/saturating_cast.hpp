// Float to integer conversion that never invokes undefined behaviour: a plain static_cast of an
// out-of-range or NaN float is undefined in C++, and values from a hand or from Python can be
// anything.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace kx {

// Truncates toward zero; values beyond the integer's range give its minimum or maximum, NaN
// gives 0 (+inf the maximum, -inf the minimum).
template <std::integral Int, std::floating_point F>
Int saturating_cast(F value) {
    using Limits = std::numeric_limits<Int>;
    // Both bounds are powers of two (or zero), so they are exact in any floating type.
    constexpr F lowest = static_cast<F>(Limits::min());
    constexpr F above_max = static_cast<F>(Limits::max() / 2 + 1) * F{2};
    if (std::isnan(value)) return Int{0};
    if (value <= lowest) return Limits::min();
    if (value >= above_max) return Limits::max();
    return static_cast<Int>(value);
}

}  // namespace kx
