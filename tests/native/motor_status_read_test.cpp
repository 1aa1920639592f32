// The bulk motor status read and the status cache it keeps: what is stored, with which sequence,
// and that a failed or short read leaves the cache as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "register_bank_fixture.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"

namespace {

using kx::test::RegisterBankTest;
using kx::zelko::read_all_motor_status;
using kx::zelko::Tavi3MotorStatusData;

constexpr std::uint8_t kSlave = 5;
constexpr std::uint16_t kWindow = 2030;

// Equality is exact, with no tolerance: it suits two copies of one decoded record, and a NaN in
// either would make them differ.
bool same(const Tavi3MotorStatusData& a, const Tavi3MotorStatusData& b) {
    return a.statuses == b.statuses && a.velocities == b.velocities && a.positions == b.positions &&
           a.currents == b.currents && a.errors == b.errors;
}

class MotorStatusReadTest : public RegisterBankTest {
protected:
    void SetUp() override {
        // A fatal failure in the base set-up only returns from that function. Without this wrapper
        // the lines below would still run, and could dereference a null bank.
        ASSERT_NO_FATAL_FAILURE(RegisterBankTest::SetUp());
        std::vector<std::uint16_t> window(111);
        for (std::size_t i = 0; i < window.size(); ++i) {
            // Each register gets its own word, 0xFF00 up to 0xFF6E, so a value taken from the
            // wrong offset shows.
            window[i] = static_cast<std::uint16_t>(0xFF00 + i);
        }
        bank->set_input(kWindow, window);
    }
    // Refers into the live state, so a later read changes what it shows; copy the entry to compare
    // across reads.
    const std::optional<kx::zelko::MotorStatusCacheEntry>& cached(std::uint8_t slave = kSlave) {
        return state.slaves.at(slave).motor_status_cache;
    }
};

TEST_F(MotorStatusReadTest, EachReadStoresItsRecordWithTheNextSequence) {
    auto first = read_all_motor_status(state, kSlave, token);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(cached().has_value());
    EXPECT_TRUE(same(cached()->status, *first));
    const std::uint64_t sequence = cached()->sequence;
    EXPECT_NE(sequence, 0u);

    bank->set_input(kWindow + 30, {1234});  // joint 0's position
    auto second = read_all_motor_status(state, kSlave, token);
    ASSERT_TRUE(second.ok());
    EXPECT_FLOAT_EQ(cached()->status.positions[0], 12.34f);
    EXPECT_EQ(cached()->sequence, sequence + 1);
    // One read is one request for the whole window, so two reads make two.
    EXPECT_EQ(bank->requests().size(), 2u);
    EXPECT_EQ(bank->requests()[0], (kx::test::BankRequest{'i', kWindow, 111, {}}));
}

TEST_F(MotorStatusReadTest, FailedOrShortReadLeavesTheCacheAsItWas) {
    ASSERT_TRUE(read_all_motor_status(state, kSlave, token).ok());
    // A copy, since a reference would compare the entry with itself below.
    const auto before = *cached();

    bank->fail_at(kWindow);
    auto failed = read_all_motor_status(state, kSlave, token);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "CommError: Failed to perform bulk read for motor status");

    // The failure is lifted first, so that the second error can come only from the short answer.
    bank->heal_at(kWindow);
    bank->shorten_at(kWindow, 110);
    auto short_read = read_all_motor_status(state, kSlave, token);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().message,
              "CommError: Bulk read returned insufficient data, expected 111, got 110");

    EXPECT_EQ(cached()->sequence, before.sequence);
    EXPECT_EQ(cached()->read_at, before.read_at);
    // The counter still equals the stored sequence, so neither failed read used up a number.
    EXPECT_EQ(state.status_sequence, before.sequence);
}

TEST_F(MotorStatusReadTest, SlaveWithoutEntryGetsItsRecordAndNothingIsStored) {
    auto read = read_all_motor_status(state, 250, token);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->statuses.size(), 21u);
    EXPECT_EQ(state.status_sequence, 0u);
    // Slave 250 has no entry to look up, so the check is that its record did not land under
    // another slave.
    for (std::uint8_t s : {0, 5, 247}) EXPECT_FALSE(cached(s).has_value());
}

}  // namespace
