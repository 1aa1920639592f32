// A hand's register banks behind the host Modbus read and write slots, for the identity tests.
//
// Reads answer from the banks (unset registers read 0); a start address can be scripted to fail,
// to answer with fewer words, or to stall for a while first. Every request is recorded in order.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "modbus/host_slots.hpp"
#include "transport_slots.hpp"
#include "utils/string_utils.hpp"

namespace kx::test {

struct BankRequest {
    char kind;  // 'i' input read, 'h' holding read, 'w' write
    std::uint16_t address;
    std::uint16_t count;
    std::vector<std::uint16_t> values;  // writes only
    friend bool operator==(const BankRequest&, const BankRequest&) = default;
};

class RegisterBank {
public:
    using Words = std::vector<std::uint16_t>;

    void set_input(std::uint16_t address, Words words) { put(input_, address, words); }
    void set_holding(std::uint16_t address, Words words) { put(holding_, address, words); }
    // Device text in 10 registers.
    void set_text(std::uint16_t address, const std::string& text) {
        set_input(address, kx::string_to_registers(text));
    }
    // Reads starting at `address` fail / deliver at most `words` words / wait first.
    void fail_at(std::uint16_t address) {
        std::lock_guard lock(mu_);
        failing_[address] = true;
    }
    void heal_at(std::uint16_t address) {
        std::lock_guard lock(mu_);
        failing_.erase(address);
    }
    void shorten_at(std::uint16_t address, std::size_t words) {
        std::lock_guard lock(mu_);
        short_[address] = words;
    }
    void delay_every_read(std::chrono::milliseconds delay) {
        std::lock_guard lock(mu_);
        delay_ = delay;
    }

    std::vector<BankRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // The start addresses of the reads, in order.
    std::vector<std::uint16_t> read_addresses() const {
        std::vector<std::uint16_t> out;
        for (const auto& r : requests()) {
            if (r.kind != 'w') out.push_back(r.address);
        }
        return out;
    }
    void forget_requests() {
        std::lock_guard lock(mu_);
        requests_.clear();
    }

    // Points the host read and write slots at `bank`.
    static void attach(const std::shared_ptr<RegisterBank>& bank) {
        detach();
        kx::host::modbus_read_input_slot().set(
            [bank](std::uint8_t, std::uint16_t a, std::uint16_t n) {
                return bank->read('i', a, n);
            });
        kx::host::modbus_read_holding_slot().set(
            [bank](std::uint8_t, std::uint16_t a, std::uint16_t n) {
                return bank->read('h', a, n);
            });
        kx::host::modbus_write_slot().set(
            [bank](std::uint8_t, std::uint16_t a, std::span<const std::uint16_t> v) {
                return bank->write(a, v);
            });
    }
    static void detach() { clear_transport_slots(); }

private:
    void put(std::map<std::uint16_t, std::uint16_t>& bank, std::uint16_t address,
             const Words& words) {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < words.size(); ++i) {
            bank[static_cast<std::uint16_t>(address + i)] = words[i];
        }
    }

    kx::Result<Words> read(char kind, std::uint16_t address, std::uint16_t count) {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mu_);
            requests_.push_back({kind, address, count, {}});
            delay = delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(mu_);
        if (failing_.count(address)) {
            return kx::Error::runtime(fmt::format("bank read failed at {}", address));
        }
        std::size_t n = count;
        if (auto it = short_.find(address); it != short_.end()) n = std::min(n, it->second);
        const auto& bank = kind == 'i' ? input_ : holding_;
        Words out;
        for (std::size_t i = 0; i < n; ++i) {
            auto it = bank.find(static_cast<std::uint16_t>(address + i));
            out.push_back(it == bank.end() ? 0 : it->second);
        }
        return out;
    }

    kx::Status write(std::uint16_t address, std::span<const std::uint16_t> values) {
        std::lock_guard lock(mu_);
        requests_.push_back({'w', address, static_cast<std::uint16_t>(values.size()),
                             Words(values.begin(), values.end())});
        for (std::size_t i = 0; i < values.size(); ++i) {
            holding_[static_cast<std::uint16_t>(address + i)] = values[i];
        }
        return {};
    }

    mutable std::mutex mu_;
    std::map<std::uint16_t, std::uint16_t> input_;
    std::map<std::uint16_t, std::uint16_t> holding_;
    std::map<std::uint16_t, bool> failing_;
    std::map<std::uint16_t, std::size_t> short_;
    std::chrono::milliseconds delay_{0};
    std::vector<BankRequest> requests_;
};

}  // namespace kx::test
