// The one interface through which register calls reach a hand. Each transport is a small class
// of it in a file of its own: the Modbus RTU client on a serial port (rtu_link), the CAN FD
// framing over an adapter's hooks (canfd_link) and the callables the host installed (host_link).
// A device context gets its own link when it is connected; choose_link (link_choice.hpp) picks,
// per call, between it and the host's callables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/attempt_rules.hpp"
#include "modbus/rtu_frame.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

// One register call as an operation hands it to a link.
struct RegisterCall {
    std::uint8_t slave_id = 0;
    Request request;
    // The operation text: the call's Trace record and the prefix of its records and errors.
    std::string text;
    // How the Modbus RTU client makes its attempts; the other links make one whatever it says.
    AttemptRule rule;
};

// The outcome of a register call: the words of a read, an empty list for a write, or the error.
using RegisterReply = Result<std::vector<std::uint16_t>>;

// Where a link stands among the host's callables, and how its calls are logged.
struct LinkTraits {
    // Reads take this link even when the host installed a read callable: a context made for a
    // bus reads its hands on that bus.
    bool reads_before_host = false;
    // The link logs every frame it sends, so a read is not traced with its operation text.
    bool logs_reads_itself = false;
};

class RegisterLink {
public:
    virtual ~RegisterLink() = default;

    virtual LinkTraits traits() const { return {}; }

    // Whether the link can carry the call at all (the host's, only when the callable of its
    // kind is installed).
    virtual bool carries(const Request&) const { return true; }

    // Carries one call: the register words of a read, an empty list for a write, or the error.
    virtual RegisterReply transfer(const RegisterCall& call, const rt::StopToken& token) = 0;

    // Points the link at the slave that the following calls address. False for a link that
    // addresses each call's own slave, where there is nothing to select.
    virtual bool select_slave(std::uint8_t) { return false; }

    // Ends the use of the link's own transport (closes the serial port); success where there is
    // nothing to end, and when it has ended already. The link stays.
    virtual Status close() { return {}; }
};

// A device context's access to its hands' registers: the link chosen when the context was
// connected (none: only the host's callables can carry its calls) and the active slave id, the
// slave last selected on that link or through the context's `slave_id` property. The caller has
// exclusive use of it for a whole call (it holds the context's lock).
struct RegisterBus {
    std::unique_ptr<RegisterLink> link;
    std::uint8_t slave_id = 0;
};

// The `slave_id` property: the active slave id, selected on the link too when it changes.
inline void set_active_slave(RegisterBus& bus, std::uint8_t slave_id) {
    if (bus.slave_id == slave_id) return;
    if (bus.link) bus.link->select_slave(slave_id);
    bus.slave_id = slave_id;
}

}  // namespace kx::modbus
