// The process-wide firmware-update flags of the CAN FD adapters: while a transfer runs, a receive
// hook waits for far more polls before it gives up. The firmware update raises and lowers all
// three together; the adapters only read them, once at the start of each receive call.
#pragma once

#include <cstdint>

namespace kx::can {

enum class AdapterKind : std::uint8_t { Zqwl, Veldlink, SocketCan };

bool dfu_mode(AdapterKind kind);
void set_dfu_mode(AdapterKind kind, bool raised);

// Raises or lowers the flags of all three adapter kinds.
void set_all_dfu_modes(bool raised);

}  // namespace kx::can
