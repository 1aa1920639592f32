/*
 * Checks joint ids and maps a finger index to its half-open range of joint numbers.
 */
#include "zelko/api/motor/tavi3_digits.hpp"

namespace kx::zelko {

namespace {

constexpr std::uint16_t kFirstFingerIndex = 1;
constexpr std::uint16_t kLastFingerIndex = 4;

}  // namespace

Status check_joint_id(std::uint16_t joint_id) {
    if (joint_id > kMaxJointId) return Error::runtime("joint_id must be 0..20");
    return {};
}

Result<JointRange> finger_joints(std::uint16_t finger_index) {
    if (finger_index < kFirstFingerIndex || finger_index > kLastFingerIndex) {
        return Error::runtime("finger_index must be 1..4");
    }
    // The fingers count down from the thumb: finger 1 sits right below joint 16.
    const auto first =
        static_cast<std::uint16_t>(kThumbJoints.first - kFingerJointCount * finger_index);
    // Index 1 gives 16 - 4 = 12 and the range 12..15; index 4 gives 0..3. Without the check above,
    // index 5 would wrap to 65532.
    return JointRange{first, static_cast<std::uint16_t>(first + kFingerJointCount)};
}

}  // namespace kx::zelko
