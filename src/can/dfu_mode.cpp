#include "can/dfu_mode.hpp"

#include <atomic>

namespace kx::can {

namespace {

// Trivially destructible, so safe to use from any thread during exit.
std::atomic<bool> g_flags[3] = {false, false, false};

std::atomic<bool>& flag(AdapterKind kind) {
    return g_flags[static_cast<std::uint8_t>(kind) % 3];
}

}  // namespace

bool dfu_mode(AdapterKind kind) {
    return flag(kind).load(std::memory_order_acquire);
}

void set_dfu_mode(AdapterKind kind, bool raised) {
    flag(kind).store(raised, std::memory_order_release);
}

void set_all_dfu_modes(bool raised) {
    set_dfu_mode(AdapterKind::Zqwl, raised);
    set_dfu_mode(AdapterKind::Veldlink, raised);
    set_dfu_mode(AdapterKind::SocketCan, raised);
}

}  // namespace kx::can
