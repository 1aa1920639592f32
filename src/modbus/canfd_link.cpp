/*
 * Binds the CAN FD framing to one master id behind the register link interface; the link holds no
 * other state, so each call uses the hooks installed when it runs.
 */
#include "modbus/canfd_link.hpp"

#include "modbus/canfd_ctx.hpp"

namespace kx::modbus {

namespace {

class CanFdLink final : public RegisterLink {
public:
    explicit CanFdLink(std::uint8_t master_id) : master_id_(master_id) {}

    LinkTraits traits() const override {
        return {.reads_before_host = true, .logs_reads_itself = true};
    }

    Result<std::vector<std::uint16_t>> transfer(const RegisterCall& call,
                                                const rt::StopToken& token) override {
        return canfd_transfer(master_id_, call.slave_id, call.request, token, call.question);
    }

    Status wait_quiet(std::uint8_t slave_id, const rt::StopToken& token) override {
        // The caller passes no question here, so the wait uses Question::Other, the default of
        // canfd_exchange.
        return canfd_wait_quiet(master_id_, slave_id, serial::Question::Other, token);
    }

private:
    std::uint8_t master_id_;
};

}  // namespace

std::unique_ptr<RegisterLink> canfd_link(std::uint8_t master_id) {
    return std::make_unique<CanFdLink>(master_id);
}

}  // namespace kx::modbus
