/*
 * Pins down how the register operations behave over a scripted wire: how many requests go out,
 * which errors come back and which log records are made. Each test calls the operations on the
 * fixture's bus, mostly with answers queued on the fake wire beforehand, then compares the
 * requests the wire recorded and the captured log. Other tests put host callables or CAN hooks in
 * the way to see which transport carries a call. The callables live outside the bus, so the
 * fixture clears them around each test. An attempt with no answer queued runs into its time-out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/canfd_link.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/host_slots.hpp"
#include "modbus/op_text.hpp"
#include "modbus/rtu_link.hpp"
#include "modbus_fake_wire.hpp"
#include "transport_slots.hpp"

namespace {

using kx::log::Level;
using kx::modbus::RegisterBus;
using kx::rt::StopToken;
using namespace kx::test;
using Words = std::vector<std::uint16_t>;
using Log = std::pair<Level, std::string>;

// Only records of this target are compared, so what other parts log cannot upset the exact lists
// below.
constexpr const char* kTarget = "kx_tavi3_sdk::modbus::device_ctx";

// Reduced to level and text, the records can be compared as one list, which checks their order and
// their number too: an extra record fails a test as a missing one does.
std::vector<Log> logs() {
    std::vector<Log> out;
    for (const auto& r : LogCapture::records_for(kTarget)) out.emplace_back(r.level, r.message);
    return out;
}

std::vector<Log> logs_at_or_above(Level level) {
    std::vector<Log> out;
    for (const auto& l : logs()) {
        // More severe levels compare as smaller, so asking for Warn keeps Warn and drops the Trace
        // record that opens an operation.
        if (l.first <= level) out.push_back(l);
    }
    return out;
}

// The register bus of a context opened over a fresh FakeWire, addressed to slave 1; `wire` is left
// pointing at the wire.
RegisterBus fake_wire_bus(FakeWire*& wire) {
    auto w = std::make_unique<FakeWire>();
    // Taken before the move, which leaves `w` empty. The client owns the wire from then on, so the
    // pointer is good only as long as the link lives.
    wire = w.get();
    return RegisterBus{
        kx::modbus::rtu_link(std::make_unique<kx::modbus::ModbusRtuClient>(std::move(w), 1)), 1};
}

// Gives each test a new bus and wire, an empty log and no host callables. The callables are
// cleared at the end as well, because some capture locals of the test body by reference and those
// are gone by then.
class RegisterOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test compares a log that
        // was never captured.
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
        clear_transport_slots();
        bus = fake_wire_bus(wire);
    }
    void TearDown() override { clear_transport_slots(); }

    // Every request answered by an echo (writes) or by `words` (reads).
    void answer_all(Words words = {}) {
        // The second byte of a request is its function code: 3 reads holding registers and 4 reads
        // input registers, and anything else is taken as a write. `words` is copied into the
        // responder, which outlives this call.
        wire->set_responder([words](const Bytes& req) -> std::optional<Answer> {
            if (req[1] == 3 || req[1] == 4) return Answer{read_reply(req[0], req[1], words)};
            return Answer{write_echo(req)};
        });
    }

    RegisterBus bus;
    // Owned by the client behind `bus.link`; used to queue answers and to look at what was sent.
    FakeWire* wire = nullptr;
    // Not stopped by any test here; the cancellation test makes a token of its own.
    StopToken token;
    const Words values{5, 0, 100};
};

// ---- write_multiple_registers ---------------------------------------------------------------

const std::string kWm = "slave[1] write_multiple_registers(address: 1000, data: [5, 0, 100])";

// A single attempt that gets no reply still returns success, so the Warn record is the only sign
// that the write was not confirmed.
TEST_F(RegisterOpsTest, WriteMultipleWithoutRetryCountsATimeOutAsDone) {
    const kx::Status s = kx::modbus::write_multiple_registers(bus, 1, 1000, values, false, token);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(wire->requests().size(), 1u);
    EXPECT_EQ(logs(), (std::vector<Log>{{Level::Trace, kWm}, {Level::Warn, kWm + " timeout"}}));
}

// The attempt number in the log counts from 0, so two attempts give "retry 0/2" and "retry 1/2".
// The second is logged in the same form though no attempt follows it.
TEST_F(RegisterOpsTest, WriteMultipleWithRetryFailsAfterTwoTimeOuts) {
    const kx::Status s = kx::modbus::write_multiple_registers(bus, 1, 1000, values, true, token);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, kWm + " failed after 2 attempts");
    EXPECT_EQ(wire->requests().size(), 2u);
    EXPECT_EQ(logs(), (std::vector<Log>{{Level::Trace, kWm},
                                        {Level::Warn, kWm + " timeout, retry 0/2"},
                                        {Level::Warn, kWm + " timeout, retry 1/2"}}));
}

// An exception reply is the device's own refusal, and this write does not repeat it even with
// retry on. The error is the plain text of the exception, without the operation text that a
// time-out gives.
TEST_F(RegisterOpsTest, WriteMultipleExceptionFailsAtOnceWithOrWithoutRetry) {
    for (bool retry : {true, false}) {
        SCOPED_TRACE(retry);
        LogCapture::clear();
        // Function 16 refused with code 2, illegal data address. Two answers are queued so that a
        // second attempt, if one were made, would be answered too.
        wire->script({Answer{exception_reply(1, 16, 2)}, Answer{exception_reply(1, 16, 2)}});
        // The wire's record of requests runs on through both passes of the loop, so each pass
        // counts only its own.
        const std::size_t before = wire->requests().size();
        const kx::Status s =
            kx::modbus::write_multiple_registers(bus, 1, 1000, values, retry, token);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, "Illegal data address");
        EXPECT_EQ(wire->requests().size() - before, 1u);
        // The retry flag changes just the wording: ", retry 0/2" is logged even though no second
        // attempt is made.
        const std::string warn =
            kWm + " failed with exception: IllegalDataAddress" + (retry ? ", retry 0/2" : "");
        EXPECT_EQ(logs_at_or_above(Level::Warn), (std::vector<Log>{{Level::Warn, warn}}));
    }
}

TEST_F(RegisterOpsTest, WriteMultipleTransportFailure) {
    // The right echo for this very write with its last byte altered. The CRC closes an RTU frame,
    // so the checksum is the one thing wrong with the reply.
    Bytes bad = write_echo(
        kx::modbus::encode_rtu_request(kx::modbus::WriteMultipleRegisters{1000, values}, 1));
    bad.back() ^= 0x55;
    // Without retry: logged and counted as done.
    wire->script({Answer{bad}});
    EXPECT_TRUE(kx::modbus::write_multiple_registers(bus, 1, 1000, values, false, token).ok());
    auto warns = logs_at_or_above(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    // rfind from position 0 asks whether the text starts this way; what follows "Invalid CRC" is
    // left open.
    EXPECT_EQ(warns[0].second.rfind(kWm + " failed: InvalidData(\"Invalid CRC", 0), 0u)
        << warns[0].second;

    // With retry: a failure then a reply completes the write.
    LogCapture::clear();
    // The last request on record is the one from the call without retry. It had the same slave,
    // address and values, so its echo also fits the write about to be made.
    wire->script({Answer{bad}, Answer{write_echo(wire->requests().back())}});
    EXPECT_TRUE(kx::modbus::write_multiple_registers(bus, 1, 1000, values, true, token).ok());
    warns = logs_at_or_above(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].second.find(", retry 0/2"), std::string::npos) << warns[0].second;
}

// ---- write_single_register and the reads ----------------------------------------------------

const std::string kWs = "slave[1] write_single_register(address: 1000, value: 1)";

// Unlike the write of several registers, this one tries again after an exception reply, and its
// final error is the operation text with the number of attempts, not the text of the exception.
TEST_F(RegisterOpsTest, WriteSingleRetriesExceptionReplies) {
    wire->script({Answer{exception_reply(1, 6, 4)}, Answer{exception_reply(1, 6, 4)}});
    const kx::Status s = kx::modbus::write_single_register(bus, 1, 1000, 1, true, token);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, kWs + " failed after 2 attempts");
    EXPECT_EQ(wire->requests().size(), 2u);
    EXPECT_EQ(logs(),
              (std::vector<Log>{
                  {Level::Trace, kWs},
                  {Level::Warn, kWs + " failed with exception: ServerDeviceFailure, retry 0/2"},
                  {Level::Warn, kWs + " failed with exception: ServerDeviceFailure, retry 1/2"}}));
}

// With one attempt, a time-out is a failure here, whereas the write of several registers counts it
// as done. It is logged at Debug only, while exception replies are logged at Warn.
TEST_F(RegisterOpsTest, SingleAttemptFailuresFailWithTheirLevels) {
    struct Case {
        const char* name;
        // Empty means that the wire gives no answer, which makes the attempt time out.
        std::optional<Answer> answer;
        Level level;
        std::string suffix;
    };
    // Codes with a name are logged by that name; 9 has none here and appears as Custom(9).
    const std::vector<Case> cases = {
        {"time-out", std::nullopt, Level::Debug, " timeout"},
        {"exception", Answer{exception_reply(1, 6, 1)}, Level::Warn,
         " failed with exception: IllegalFunction"},
        {"custom exception", Answer{exception_reply(1, 6, 9)}, Level::Warn,
         " failed with exception: Custom(9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        wire->script({c.answer});
        const kx::Status s = kx::modbus::write_single_register(bus, 1, 1000, 1, false, token);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, kWs + " failed");
        EXPECT_EQ(logs(), (std::vector<Log>{{Level::Trace, kWs}, {c.level, kWs + c.suffix}}));
    }
}

// The request counts run on through the test: one for each plain read makes 2, and the retrying
// read adds two more to make 4. Unlike the write of several registers, that read tries again after
// an exception reply.
TEST_F(RegisterOpsTest, ReadsMakeOneAttemptAndTheRetryingReadTwo) {
    const std::string ri = "slave[1] read_input_registers(address: 2000, count: 21)";
    auto r = kx::modbus::read_input_registers(bus, 1, 2000, 21, token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, ri + " failed");
    EXPECT_EQ(wire->requests().size(), 1u);

    auto h = kx::modbus::read_holding_registers(bus, 1, 1000, 2, token);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(wire->requests().size(), 2u);

    const std::string rh = "slave[1] read_holding_registers(address: 1000, count: 2)";
    wire->script({Answer{exception_reply(1, 3, 2)}, Answer{read_reply(1, 3, {7, 8})}});
    auto hr = kx::modbus::read_holding_registers_with_retry(bus, 1, 1000, 2, token);
    ASSERT_TRUE(hr.ok()) << hr.error().message;
    EXPECT_EQ(*hr, (Words{7, 8}));
    EXPECT_EQ(wire->requests().size(), 4u);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     rh + " failed with exception: IllegalDataAddress, retry 0/2"));
}

// The Modbus RTU client takes only a reply of the count asked; the host's read callable may give
// any.
void host_reads(Words words) {
    // While this is set it is used ahead of the wire, so a test that wants the wire's answers
    // afterwards must clear the slots first.
    kx::host::modbus_read_holding_slot().set(
        [words](std::uint8_t, std::uint16_t, std::uint16_t) -> kx::Result<Words> { return words; });
}

TEST_F(RegisterOpsTest, ReadReturnsWhatTheTransportDeliveredWhateverTheCount) {
    host_reads({1, 2, 3});
    auto r = kx::modbus::read_holding_registers(bus, 1, 0, 10, token);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (Words{1, 2, 3}));
}

// Reading one register goes through the retrying read, as the "after 2 attempts" in its error
// shows, and puts "Failed, " before whatever error that read gives.
TEST_F(RegisterOpsTest, ReadRegisterAndBool) {
    const std::string rh = "slave[1] read_holding_registers(address: 1000, count: 1)";
    auto failed = kx::modbus::read_register(bus, 1, 1000, token);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "Failed, " + rh + " failed after 2 attempts");

    // A read that succeeds with no words must become an error of its own, since there is no first
    // word to return.
    host_reads({});
    auto empty = kx::modbus::read_register(bus, 1, 1000, token);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message,
              "No values returned when reading register at address 1000 from slave 1");

    // Without this the empty host read would go on answering and the wire would not be asked.
    clear_transport_slots();
    answer_all({2});
    auto value = kx::modbus::read_register(bus, 1, 1000, token);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 2);
    // The register holds 2, so the flag must come from a test for non-zero, not from a comparison
    // with 1.
    auto flag = kx::modbus::read_bool_register(bus, 1, 1000, token);
    ASSERT_TRUE(flag.ok());
    EXPECT_TRUE(*flag);
    answer_all({0});
    EXPECT_FALSE(*kx::modbus::read_bool_register(bus, 1, 1000, token));
}

// ---- slave selection, transport choice --------------------------------------------------------

TEST_F(RegisterOpsTest, SlaveIsSelectedOncePerCallAndOnlyWhenItChanged) {
    answer_all({1});
    for (std::uint8_t slave : {2, 2, 3, 2}) {
        ASSERT_TRUE(kx::modbus::read_holding_registers(bus, slave, 0, 1, token).ok());
        EXPECT_EQ(bus.slave_id, slave);
    }
    std::vector<std::uint8_t> addressed;
    // The first byte of an RTU request is the slave address, so this shows whom the client really
    // addressed, whatever `bus.slave_id` says.
    for (const Bytes& r : wire->requests()) addressed.push_back(r[0]);
    EXPECT_EQ(addressed, (std::vector<std::uint8_t>{2, 2, 3, 2}));

    // Equal ids mean no selection at all: with the record saying 5 while the client still
    // addresses 2, a call for 5 goes to 2.
    bus.slave_id = 5;
    ASSERT_TRUE(kx::modbus::read_holding_registers(bus, 5, 0, 1, token).ok());
    EXPECT_EQ(wire->requests().back()[0], 2);
}

// No answer is queued, so the read times out. The new id is kept all the same, and a later call
// for slave 9 needs no new selection.
TEST_F(RegisterOpsTest, SlaveSelectedForAFailedCallStays) {
    EXPECT_FALSE(kx::modbus::read_holding_registers(bus, 9, 0, 1, token).ok());
    EXPECT_EQ(bus.slave_id, 9);
}

TEST_F(RegisterOpsTest, ContextWithoutAnyTransportFails) {
    // Made without a link and with no host callable set, so neither transport can take a call.
    RegisterBus bare;
    const kx::Status w = kx::modbus::write_single_register(bare, 1, 1000, 1, true, token);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, "Modbus RTU context is not initialized");
    // The operation text is logged before a transport is looked for. The lack of one ends the call
    // at once: no Warn record and no second attempt, though retry was asked for.
    EXPECT_EQ(logs(), (std::vector<Log>{{Level::Trace, kWs}}));

    for (auto r : {kx::modbus::read_input_registers(bare, 1, 0, 1, token),
                   kx::modbus::read_holding_registers(bare, 1, 0, 1, token)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Modbus RTU context is not initialized");
    }
    const Words v{1};
    EXPECT_EQ(
        kx::modbus::write_multiple_registers_with_timeout(bare, 1, 0, v, 1s, token).error().message,
        "Modbus RTU context is not initialized");
    EXPECT_TRUE(kx::modbus::disconnect_modbus(bare).ok());
}

// The bus keeps its working RTU link throughout, so the empty request list at the end proves that
// the callables were preferred and not merely used for want of anything else.
TEST_F(RegisterOpsTest, HostCallablesCarryTheTrafficBeforeModbusRtu) {
    struct Call {
        std::uint8_t slave;
        std::uint16_t address;
        Words values;
    };
    std::vector<Call> writes;
    kx::host::modbus_write_slot().set(
        [&](std::uint8_t s, std::uint16_t a, std::span<const std::uint16_t> v) -> kx::Status {
            // The span only refers to the caller's words, so they are copied to be compared after
            // the call.
            writes.push_back({s, a, Words(v.begin(), v.end())});
            return {};
        });
    kx::host::modbus_read_input_slot().set(
        [](std::uint8_t, std::uint16_t, std::uint16_t count) -> kx::Result<Words> {
            return Words(count, 0x11);
        });
    kx::host::modbus_read_holding_slot().set(
        [](std::uint8_t, std::uint16_t, std::uint16_t) -> kx::Result<Words> {
            return kx::Error::runtime("ValueError: x");
        });

    ASSERT_TRUE(kx::modbus::write_single_register(bus, 7, 1000, 1, true, token).ok());
    ASSERT_TRUE(kx::modbus::write_multiple_registers(bus, 7, 1000, values, true, token).ok());
    ASSERT_EQ(writes.size(), 2u);
    // A single-register write reaches the host as a block of one word; there is no separate
    // callable for it.
    EXPECT_EQ(writes[0].values, Words{1});
    EXPECT_EQ(writes[1].values, values);
    EXPECT_EQ(writes[1].slave, 7);

    auto in = kx::modbus::read_input_registers(bus, 7, 2000, 3, token);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(*in, (Words{0x11, 0x11, 0x11}));
    auto held = kx::modbus::read_register(bus, 7, 1000, token);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message, "Failed, ValueError: x") << "no operation-text prefix";

    EXPECT_TRUE(wire->requests().empty());
    EXPECT_EQ(bus.slave_id, 1) << "host paths leave the active slave id alone";
    // Trace records are made on the host path too.
    EXPECT_TRUE(LogCapture::contains(Level::Trace, kTarget,
                                     "slave[7] read_input_registers(address: 2000, count: 3)"));
}

// The two directions part ways on a CAN FD bus: the write takes the host callable and the read
// takes the CAN hooks, even with a host read callable set.
TEST_F(RegisterOpsTest, CanFdContextWritesToTheHostWriteCallableAndReadsOverCanFd) {
    RegisterBus can{kx::modbus::canfd_link(0)};
    int host_writes = 0;
    kx::host::modbus_write_slot().set(
        [&](std::uint8_t, std::uint16_t, std::span<const std::uint16_t>) -> kx::Status {
            ++host_writes;
            return {};
        });
    kx::host::modbus_read_holding_slot().set(
        [](std::uint8_t, std::uint16_t, std::uint16_t) -> kx::Result<Words> {
            ADD_FAILURE() << "CAN FD reads must not reach the host read callable";
            return Words{};
        });
    int frames = 0;
    kx::modbus::set_can_tx_hook([&](std::uint8_t, std::uint32_t, std::vector<std::uint8_t>) {
        ++frames;
        return kx::Status{};
    });
    kx::modbus::set_can_rx_hook([](std::uint8_t slave, std::uint32_t id,
                                   std::uint32_t) -> kx::Result<kx::modbus::CanFrame> {
        // The reply carries the id the receive hook was asked for, and inside it an ordinary read
        // reply for function 3.
        return kx::modbus::CanFrame{id, read_reply(slave, 3, {0xABCD})};
    });

    EXPECT_TRUE(kx::modbus::write_multiple_registers(can, 1, 1000, values, false, token).ok());
    EXPECT_EQ(host_writes, 1);
    auto r = kx::modbus::read_holding_registers(can, 1, 1000, 1, token);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, Words{0xABCD});
    // The write came before the read, so a count of one also shows that the write sent no CAN
    // frame.
    EXPECT_EQ(frames, 1);
    // CAN FD reads make no operation text.
    EXPECT_FALSE(LogCapture::contains(Level::Trace, kTarget,
                                      "slave[1] read_holding_registers(address: 1000, count: 1)"));
}

// ---- write_multiple_registers_with_timeout, disconnect, cancellation --------------------------

TEST_F(RegisterOpsTest, WriteWithTimeoutUsesItsOwnBoundAndFails) {
    const std::string text = "slave[1] write_multiple_registers_with_timeout(address: 100, len: 8)";
    const Words block(8, 0xAA);
    kx::host::modbus_write_slot().set(
        [](std::uint8_t, std::uint16_t, std::span<const std::uint16_t>) -> kx::Status {
            ADD_FAILURE() << "the block write does not use the host write callable";
            return {};
        });
    // Answered after 150 ms: inside a 300 ms bound, outside the usual 100 ms.
    wire->script({Answer{write_echo(kx::modbus::encode_rtu_request(
                             kx::modbus::WriteMultipleRegisters{100, block}, 1)),
                         150ms}});
    EXPECT_TRUE(
        kx::modbus::write_multiple_registers_with_timeout(bus, 1, 100, block, 300ms, token).ok());

    // Nothing is queued any more, so this call waits out its 120 ms. The log then holds one record
    // for both calls: this write makes no Trace record, and the answered one left nothing behind.
    // The bound appears in the log but not in the error.
    const kx::Status s =
        kx::modbus::write_multiple_registers_with_timeout(bus, 1, 100, block, 120ms, token);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, text + " timeout");
    EXPECT_EQ(logs(), (std::vector<Log>{{Level::Warn, text + " timeout (120ms)"}}));

    // Exception and transport errors come back in their own words, without the operation text that
    // a time-out carries.
    wire->script({Answer{exception_reply(1, 16, 3)}});
    EXPECT_EQ(kx::modbus::write_multiple_registers_with_timeout(bus, 1, 100, block, 1s, token)
                  .error()
                  .message,
              "Illegal data value");
    wire->fail_reads_with("Input/output error");
    EXPECT_EQ(kx::modbus::write_multiple_registers_with_timeout(bus, 1, 100, block, 1s, token)
                  .error()
                  .message,
              "Input/output error");
}

TEST_F(RegisterOpsTest, DisconnectClosesTheClientWhichStays) {
    EXPECT_TRUE(kx::modbus::disconnect_modbus(bus).ok());
    EXPECT_TRUE(wire->closed());
    // Closing leaves the link in place, so the bus still has a client, though a closed one.
    EXPECT_NE(bus.link, nullptr);
    wire->fail_close_with("never seen");  // already closed: no second close
    EXPECT_TRUE(kx::modbus::disconnect_modbus(bus).ok());
}

TEST_F(RegisterOpsTest, StoppedAttemptIsCancelledWithoutLogOrRetry) {
    // The stop comes while the attempt waits for its answer, which never comes: as its request
    // goes out.
    const StopToken stop = StopToken::root();
    // Stopping from inside the responder fixes the moment: the request has gone out and the
    // attempt is about to wait. A stop made before the call could not show that a waiting attempt
    // is broken off.
    wire->set_responder([stop](const Bytes&) -> std::optional<Answer> {
        stop.request_stop();
        return std::nullopt;
    });
    const kx::Status s = kx::modbus::write_multiple_registers(bus, 1, 1000, values, true, stop);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_cancelled());
    EXPECT_EQ(wire->requests().size(), 1u);
    EXPECT_EQ(logs(), (std::vector<Log>{{Level::Trace, kWm}}));

    // A write without retry is not "done" when it was stopped.
    const kx::Status s2 = kx::modbus::write_multiple_registers(bus, 1, 1000, values, false, stop);
    EXPECT_TRUE(s2.error().is_cancelled());
    auto r = kx::modbus::read_register(bus, 1, 1000, stop);
    EXPECT_TRUE(r.error().is_cancelled()) << "not wrapped in \"Failed, \"";
}

// ---- the factory key never shows --------------------------------------------------------------

TEST_F(RegisterOpsTest, WritesTouchingRegisters90To99AreRedacted) {
    // Ten words from address 90 fill registers 90 to 99 exactly. The word 0x4B45 is 19269 in
    // decimal, the number the checks below look for.
    const Words key(10, 0x4B45);
    const kx::Status s = kx::modbus::write_multiple_registers(bus, 1, 90, key, true, token);
    ASSERT_FALSE(s.ok());
    const std::string text = "slave[1] write_multiple_registers(address: 90, data: <redacted>)";
    EXPECT_EQ(s.error().message, text + " failed after 2 attempts");
    EXPECT_EQ(logs(), (std::vector<Log>{{Level::Trace, text},
                                        {Level::Warn, text + " timeout, retry 0/2"},
                                        {Level::Warn, text + " timeout, retry 1/2"}}));

    // Address 99 is the last one hidden, and the single write must hide it too.
    const kx::Status single = kx::modbus::write_single_register(bus, 1, 99, 0x4B45, false, token);
    EXPECT_EQ(single.error().message,
              "slave[1] write_single_register(address: 99, data: <redacted>) failed");

    struct Case {
        std::uint16_t address;
        std::size_t count;
        bool redacted;
    };
    // The edges of the range: 85 with 5 words ends at 89 and is shown, while a sixth word reaches
    // 90 and hides the whole list. 0 with 200 words covers the range from both sides. 65530 with 7
    // has its end at 65537, which does not fit in 16 bits, and must still count as outside.
    const Case cases[] = {{85, 5, false}, {85, 6, true},  {99, 1, true},    {100, 3, false},
                          {89, 1, false}, {0, 200, true}, {65530, 7, false}};
    for (const Case& c : cases) {
        const std::string t = kx::modbus::write_multiple_text(1, c.address, Words(c.count, 0x4B45));
        // The marker must be there exactly when the case says so, and the value must be missing
        // exactly then, so a text that shows both fails.
        EXPECT_EQ(t.find("<redacted>") != std::string::npos, c.redacted) << t;
        EXPECT_EQ(t.find("19269") == std::string::npos, c.redacted) << t;
    }
}

}  // namespace
