// The process-wide CAN FD transmit and receive hook slots through which an opened adapter carries
// the register frames, and the two transport steps of an exchange that choose between an
// installed hook and the host's CAN callables.
//
// Each slot holds one optional hook behind a reader-writer lock. A call holds the slot's read
// lock for the whole call of its hook, so `set_can_tx_hook` / `set_can_rx_hook` return only
// after the calls running through the previous hook have returned: an adapter may free its
// device once its hooks are replaced. A hook must therefore never set a hook slot itself.
// Lock order: hook slot, then the adapter's own lock, never the reverse.
//
// Late replies: each link (the adapter whose receive hook is installed, or the host's callables
// without one) keeps a request to the answer to itself through its CanReplyLink: its marks and
// turns (reply_marks.hpp), one look for the wait for a quiet link, and its receive limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "modbus/can_frame.hpp"
#include "modbus/reply_marks.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::modbus {

// (slave id, CAN identifier, data already padded to a valid CAN FD length) -> success or error.
using CanTxHook =
    std::function<Status(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t>)>;
// (slave id, expected CAN identifier, the constant 1 that no adapter reads) -> the answer, or
// (0, no data) when none came, or an error.
using CanRxHook = std::function<Result<CanFrame>(
    std::uint8_t slave_id, std::uint32_t expected_can_id, std::uint32_t flag)>;

// What a link adds to its receive hook so that a request takes only the answer to itself.
class CanReplyLink {
public:
    virtual ~CanReplyLink() = default;
    virtual ReplyMarks& marks() = 0;
    // One look of the wait for a quiet link (DropReplyFrames), called without any lock held.
    virtual Result<std::vector<CanFrame>> drop_reply_frames(std::uint8_t slave_id,
                                                            std::uint32_t expected_can_id,
                                                            rt::Clock::time_point until) = 0;
    // The longest a receive of the link takes when nothing comes (reply_marks.hpp).
    virtual rt::Clock::duration receive_limit() const = 0;
};

// Replace the slot's hook (an empty function empties the slot); the previous hook is destroyed.
// The receive slot keeps the hook's reply link with it (none: the link keeps no marks).
void set_can_tx_hook(CanTxHook hook);
void set_can_rx_hook(CanRxHook hook, std::shared_ptr<CanReplyLink> link = nullptr);
inline void clear_can_tx_hook() {
    set_can_tx_hook(CanTxHook{});
}
inline void clear_can_rx_hook() {
    set_can_rx_hook(CanRxHook{});
}
bool can_tx_hook_installed();
bool can_rx_hook_installed();

// A forked child has hook slots of its own. When its parent had an adapter's hooks installed,
// they hold hooks that refuse every frame with "CAN FD adapter was inherited through fork and must
// be opened again in this process" (the adapter carries the parent's traffic on the parent's
// line) until an adapter is opened in the child. Whether they still do.
bool can_adapter_inherited();

// Transmit step: logs the frame at Debug, then calls the transmit hook, or without one the host
// CAN send callable, or fails with "CAN TX callback not set". `given_to_hook` tells whether the
// hook or callable got the frame (so that its request may be on the bus even when this failed).
Status send_can_frame(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t> data,
                      bool& given_to_hook);
inline Status send_can_frame(std::uint8_t slave_id, std::uint32_t can_id,
                             std::vector<std::uint8_t> data) {
    bool given_to_hook = false;
    return send_can_frame(slave_id, can_id, std::move(data), given_to_hook);
}

// Receive step: the receive hook, or without one the host CAN receive callable, or fails with
// "CAN FD read callback not set". The adapters match the answer's identifier themselves; an
// answer of the host callable whose slave and master bytes are not the request's is refused.
Result<CanFrame> receive_can_frame(std::uint8_t slave_id, std::uint32_t expected_can_id,
                                   std::uint32_t flag);

// The reply link of the link that receives now: the installed receive hook's (null when it keeps
// none), else the host callables' own.
std::shared_ptr<CanReplyLink> receiving_can_link();

// Forgets the marks of the host callables' link (a test starting without late replies).
void clear_host_can_reply_marks();

}  // namespace kx::modbus
