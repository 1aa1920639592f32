// The one interface through which register calls reach a hand. Each transport is a small class
// of it in a file of its own: the Modbus RTU client on a serial port (rtu_link), the CAN FD
// framing over an adapter's hooks (canfd_link) and the callables the host installed (host_link).
// A device context gets its own link when it is connected; choose_link (link_choice.hpp) picks,
// per call, between it and the host's callables.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/attempt_rules.hpp"
#include "modbus/op_text.hpp"
#include "modbus/rtu_frame.hpp"
#include "serial/late_replies.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

// One register call as an operation hands it to a link.
struct RegisterCall {
    std::uint8_t slave_id = 0;
    Request request;
    // How the Modbus RTU client makes its attempts; the other links make one whatever it says.
    AttemptRule rule;
    TextForm text_form = TextForm::Request;
    // What it asks, as far as a late reply of another call may pass for its answer on a serial
    // line (serial/late_replies.hpp).
    serial::Question question = serial::Question::Other;

    // The operation text: the call's Trace record and the prefix of its records and errors. Made
    // only when one of them shows it: through TextOf in records, whose text is made only for a
    // record that is emitted.
    std::string text() const { return operation_text(slave_id, request, text_form); }
};

// The operation text of a call as an argument of a record or message ("{}"), made when the
// record or message is.
struct TextOf {
    const RegisterCall& call;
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
    // The link bounds each attempt by the call's rule, counted from when its request goes out
    // (the Modbus RTU client): the waits before it, for the line's turn and for a quiet line, do
    // not count. Another link is bounded only by its caller's token.
    bool bounds_attempts = false;
};

class ModbusRtuClient;

class RegisterLink {
public:
    virtual ~RegisterLink() = default;

    virtual LinkTraits traits() const { return {}; }

    // Whether the link can carry the call at all (the host's, only when the callable of its
    // kind is installed).
    virtual bool carries(const Request&) const { return true; }

    // Carries one call: the register words of a read, an empty list for a write, or the error.
    virtual RegisterReply transfer(const RegisterCall& call, const rt::StopToken& token) = 0;

    // Waits, sending nothing, until a request to `slave_id` could go out without a late reply of
    // an exchange given up on this link passing for its answer: the wait for a quiet link such a
    // request begins with, where the link owes one. A caller that bounds its request with a
    // deadline of its own, on a link that does not bound its attempts, or several requests with
    // one deadline, waits here first, so that the wait does not eat the requests' time. A stop
    // point where it waits.
    virtual Status wait_quiet(std::uint8_t /*slave_id*/, const rt::StopToken& /*token*/) {
        return {};
    }

    // The Modbus RTU client that carries the link's calls, for a caller that drives their
    // exchanges itself (an event loop, rtu_loop_call.hpp); null for a link without one.
    virtual ModbusRtuClient* rtu_client() { return nullptr; }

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

template <>
struct fmt::formatter<kx::modbus::TextOf> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const kx::modbus::TextOf& of, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(of.call.text(), ctx);
    }
};
