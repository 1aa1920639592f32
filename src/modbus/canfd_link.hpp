// The register link of a context made for CAN FD: every call goes through the CAN FD framing
// (canfd_ctx.hpp) with the context's master id, over whichever adapter's hooks are installed or
// else the host's CAN callables. Its reads go before the host's Modbus read callables; it neither
// retries nor bounds a call in time, and it logs its frames itself.
#pragma once

#include <cstdint>
#include <memory>

#include "modbus/register_link.hpp"

namespace kx::modbus {

std::unique_ptr<RegisterLink> canfd_link(std::uint8_t master_id);

}  // namespace kx::modbus
