// The two enumerations of the collision-protection settings.
#pragma once

#include <cstdint>

namespace kx::zelko {

// Feedback source that decides whether a joint is in collision or stall.
#define KX_COLLISION_DETECTION_SOURCE_MEMBERS(X) \
    X(HardwareOnly, 0)                           \
    X(SoftwareOnly, 1)                           \
    X(Hybrid, 2)

// Protection command sent once a collision is confirmed.
#define KX_COLLISION_PROTECTION_STRATEGY_MEMBERS(X) \
    X(SoftStop, 0)                                  \
    X(ZeroForce, 1)                                 \
    X(HoldActual, 2)

#define KX_COLLISION_ENUMERATOR(name, value) name = value,
enum class CollisionDetectionSource : std::uint8_t {
    KX_COLLISION_DETECTION_SOURCE_MEMBERS(KX_COLLISION_ENUMERATOR)
};
enum class CollisionProtectionStrategy : std::uint8_t {
    KX_COLLISION_PROTECTION_STRATEGY_MEMBERS(KX_COLLISION_ENUMERATOR)
};
#undef KX_COLLISION_ENUMERATOR

}  // namespace kx::zelko
