// The set-up shared by the identity tests: a default device state whose host Modbus slots lead
// to a fresh RegisterBank, with the log captured from a clean start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "identity_register_bank.hpp"
#include "log_capture.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/structs.hpp"

namespace kx::test {

// The words of a limits row as the hand reports them, in hundredths of a degree.
inline std::vector<std::uint16_t> centi_words(const kx::zelko::JointLimitRow& row, bool maximum) {
    std::vector<std::uint16_t> words;
    for (const kx::zelko::JointLimit& l : row) {
        const float v = maximum ? l.max : l.min;
        words.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 100.0f)));
    }
    return words;
}

class RegisterBankTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
        bank = std::make_shared<RegisterBank>();
        RegisterBank::attach(bank);
        state = kx::zelko::default_device_state();
    }
    void TearDown() override { RegisterBank::detach(); }

    // The hand reports the default joint limits at its limit registers (240 and 270).
    void report_default_limits() {
        const kx::zelko::JointLimitRow& row = kx::zelko::default_joint_position_limits();
        bank->set_holding(240, centi_words(row, false));
        bank->set_holding(270, centi_words(row, true));
    }

    std::shared_ptr<RegisterBank> bank;
    kx::zelko::DeviceState state;
    kx::rt::StopToken token;
};

}  // namespace kx::test
