/*
 * Builds the default joint limits on the first call and returns a reference to that same constant
 * row from then on.
 */
#include "zelko/structs.hpp"

namespace kx::zelko {

const JointLimitRow& default_joint_position_limits() {
    static const JointLimitRow row = [] {
        JointLimitRow r{};
        for (std::size_t finger = 0; finger < 4; ++finger) {
            // Finger 2 starts at joint 8, which gets ±15, and joints 9 to 11 get 0..85.
            const std::size_t base = finger * 4;
            r[base] = {-15.0f, 15.0f};
            for (std::size_t k = 1; k < 4; ++k) r[base + k] = {0.0f, 85.0f};
        }
        r[16] = {0.0f, 50.0f};
        r[17] = {0.0f, 85.0f};
        r[18] = {0.0f, 85.0f};
        r[19] = {0.0f, 110.0f};
        r[20] = {0.0f, 115.0f};
        return r;
    }();
    return row;
}

}  // namespace kx::zelko
