// A hand's firmware-update registers as a register link, for the native tests of the update: it
// answers the commands at 500, the size at 502, the chunk blocks at 506, the target at 508 and the
// status block at 501..505, and can be made to stop taking bytes or stop answering.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "modbus/register_link.hpp"

namespace kx::test {

struct OtaPeerScript {
    // Status reads of 501 before it says Ready.
    int reads_until_ready = 1;
    // The offset stops growing here.
    std::optional<std::uint32_t> stall_at = std::nullopt;
    // Status reads fail once the offset got here.
    std::optional<std::uint32_t> silent_from = std::nullopt;
    // A device before targets reads 508 back as 0.
    bool echoes_target = true;
    // What each chunk block takes.
    std::chrono::milliseconds chunk_time{0};
};

class OtaPeer {
public:
    explicit OtaPeer(OtaPeerScript script = {}) : script_(script) {}

    std::vector<std::uint16_t> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::uint32_t offset() const {
        std::lock_guard lock(mutex_);
        return offset_;
    }

    Result<std::vector<std::uint16_t>> serve(const kx::modbus::Request& request) {
        std::lock_guard lock(mutex_);
        using namespace kx::modbus;
        if (const auto* w = std::get_if<WriteSingleRegister>(&request)) {
            if (w->address == 500) {
                commands_.push_back(w->value);
                if (w->value == 1) started_ = true;
            }
            if (w->address == 508) target_ = w->value;
            return std::vector<std::uint16_t>{};
        }
        if (const auto* w = std::get_if<WriteMultipleRegisters>(&request)) {
            if (w->address == 502 && w->values.size() == 2) {
                total_ = static_cast<std::uint32_t>(w->values[0]) << 16 | w->values[1];
            }
            if (w->address == 506 && !w->values.empty()) {
                std::this_thread::sleep_for(script_.chunk_time);
                const std::uint32_t next = offset_ + w->values[0];
                offset_ = script_.stall_at ? std::min(next, *script_.stall_at) : next;
            }
            return std::vector<std::uint16_t>{};
        }
        if (const auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
            if (r->address == 508) {
                return std::vector<std::uint16_t>{script_.echoes_target ? target_
                                                                        : std::uint16_t{0}};
            }
            if (r->address != 501) return std::vector<std::uint16_t>(r->count, 0);
            if (script_.silent_from && offset_ >= *script_.silent_from) {
                return Error::runtime("no answer");
            }
            if (r->count == 1) {
                ready_ = ready_ || (started_ && ++ready_reads_ > script_.reads_until_ready);
                return std::vector<std::uint16_t>{ready_ ? std::uint16_t{1} : std::uint16_t{0}};
            }
            const std::uint16_t status = ready_ ? 2 : 0;  // Writing while it takes chunks
            return std::vector<std::uint16_t>{status, static_cast<std::uint16_t>(total_ >> 16),
                                              static_cast<std::uint16_t>(total_),
                                              static_cast<std::uint16_t>(offset_ >> 16),
                                              static_cast<std::uint16_t>(offset_)};
        }
        return std::vector<std::uint16_t>{};
    }

private:
    mutable std::mutex mutex_;
    OtaPeerScript script_;
    std::vector<std::uint16_t> commands_;
    bool started_ = false;
    bool ready_ = false;
    int ready_reads_ = 0;
    std::uint16_t target_ = 0;
    std::uint32_t total_ = 0;
    std::uint32_t offset_ = 0;
};

class OtaPeerLink final : public kx::modbus::RegisterLink {
public:
    explicit OtaPeerLink(OtaPeer& peer) : peer_(peer) {}
    Result<std::vector<std::uint16_t>> transfer(const kx::modbus::RegisterCall& call,
                                                const kx::rt::StopToken&) override {
        return peer_.serve(call.request);
    }

private:
    OtaPeer& peer_;
};

}  // namespace kx::test
