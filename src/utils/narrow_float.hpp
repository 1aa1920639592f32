// Double to float conversion that never invokes undefined behaviour: a finite double beyond the
// float range has no defined static_cast, and Python hands the kit any double.
#pragma once

#include <cmath>
#include <limits>

namespace kx {

// The float nearest to `v`: up to half a step past the largest float it stays there, beyond it
// is an infinity of its sign (the tie goes to the even neighbour, which is the infinity); NaN
// stays NaN.
inline float narrow_to_f32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfStepPastMax = 0x1p103;
    if (std::isfinite(v) && std::fabs(v) > kMax) {
        const double limit =
            std::fabs(v) < kMax + kHalfStepPastMax ? kMax : std::numeric_limits<double>::infinity();
        return static_cast<float>(std::copysign(limit, v));
    }
    return static_cast<float>(v);
}

}  // namespace kx
