/*
 * Adapts an owned RTU client to the register link interface. A transfer hands its call to
 * attempts_from, which sends it through the client and passes each outcome to judge_attempt until
 * that yields a result; the other methods forward to the client.
 */
#include "modbus/rtu_link.hpp"

#include <utility>

namespace kx::modbus {

namespace {

class RtuLink final : public RegisterLink {
public:
    explicit RtuLink(std::unique_ptr<ModbusRtuClient> client) : client_(std::move(client)) {}

    LinkTraits traits() const override { return {.bounds_attempts = true}; }

    Result<std::vector<std::uint16_t>> transfer(const RegisterCall& call,
                                                const rt::StopToken& token) override {
        return attempts_from(*client_, call, 0, token);
    }

    Status wait_quiet(std::uint8_t slave_id, const rt::StopToken& token) override {
        return client_->wait_quiet(slave_id, serial::Question::Other, token);
    }

    bool select_slave(std::uint8_t slave_id) override {
        client_->set_slave(slave_id);
        return true;
    }

    Status close() override { return client_->disconnect(); }

    // Borrowed: the link keeps ownership, so the pointer must not outlive it.
    ModbusRtuClient* rtu_client() override { return client_.get(); }

private:
    std::unique_ptr<ModbusRtuClient> client_;
};

}  // namespace

std::unique_ptr<RegisterLink> rtu_link(std::unique_ptr<ModbusRtuClient> client) {
    return std::make_unique<RtuLink>(std::move(client));
}

Result<std::vector<std::uint16_t>> attempts_from(ModbusRtuClient& client, const RegisterCall& call,
                                                 int first, const rt::StopToken& token) {
    // The loop has no limit of its own. An empty verdict from judge_attempt means another try,
    // with the attempt number one higher.
    for (int attempt = first;; ++attempt) {
        auto verdict = judge_attempt(
            call, attempt, client.call(call.request, call.rule.timeout, token, call.question));
        if (verdict) return std::move(*verdict);
    }
}

}  // namespace kx::modbus
