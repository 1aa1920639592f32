// The factory operations: the refusal of a context without a bus of
// its own, and the factory key kept out of every log record (at the lowest level, Trace) and
// every error text on the host Modbus callables, the host CAN callables and a serial line (a
// pty), including the failures of each.
#include "zelko/api/factory/factory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "modbus/can_frame.hpp"
#include "modbus/host_slots.hpp"
#include "modbus_fake_wire.hpp"
#include "transport_slots.hpp"
#include "utils/string_utils.hpp"
#include "utils/text_render.hpp"
#include "zelko/device.hpp"
#include "zelko/modbus_open.hpp"

namespace {

using kx::rt::StopToken;
using kx::test::LogCapture;
using namespace std::chrono_literals;
using kx::test::Bytes;
using kx::test::write_echo;

constexpr std::uint8_t kSlave = 3;

// --- a context without a bus of its own -----------------------------------------------------

TEST(FactoryOperations, RefuseAContextThatOnlyTheHostCallablesCarry) {
    ASSERT_TRUE(LogCapture::install());
    kx::test::clear_transport_slots();
    // Counts the calls that reach the host's write callable. It has to stay 0, which shows that
    // the refusal comes before anything is sent.
    int written = 0;
    kx::host::modbus_write_slot().set([&](std::uint8_t, std::uint16_t, auto) -> kx::Status {
        ++written;
        return {};
    });
    LogCapture::clear();
    auto state = kx::zelko::default_device_state();
    // Both operations run before the loop starts, because the braced list is built first.
    // `error()` is read only once `ok()` is known to be false.
    for (const kx::Status& s :
         {kx::zelko::factory_set_key(state, kSlave, "key", StopToken{}),
          kx::zelko::factory_set_device_sn(state, kSlave, "sn", StopToken{})}) {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, "Operation requires Modbus or CAN FD protocol");
    }
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(LogCapture::records_for("kx_tavi3_sdk::zelko::api::factory").empty());
    // The callable holds a reference to the local `written`, so it must leave the slot before this
    // test returns.
    kx::test::clear_transport_slots();
}

// --- the key in no record and no error text -------------------------------------------------

constexpr const char* kKey = "Kx!9fQ#zR2vW&7mT$4pL";

// The forms in which a record could show the key: its text, a word in decimal or hex, or three
// of its bytes as a byte list.
std::vector<std::regex> key_forms() {
    // The key contains `$`, which a pattern would read as end of text. The replacement puts a
    // backslash before each special character (`$&` stands for the match), so the key is searched
    // for literally.
    std::vector<std::regex> forms{std::regex(
        std::regex_replace(std::string(kKey), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))};
    for (std::uint16_t w : kx::string_to_registers(kKey)) {
        // The guards on both sides demand a whole number: a word 12345 is found in "[12345, 7]"
        // but not in "112345".
        forms.emplace_back(fmt::format(R"((^|[^0-9]){}([^0-9]|$))", w));
        forms.emplace_back(fmt::format("{:04X}|{:04x}", w, w));
    }
    const std::string key(kKey);
    // Slides a window of three bytes over the key, 18 windows for its 20 characters. Writing the
    // bound as `i + 3 <= size` avoids an unsigned subtraction that would wrap for a key shorter
    // than three.
    for (std::size_t i = 0; i + 3 <= key.size(); ++i) {
        const Bytes three(key.begin() + i, key.begin() + i + 3);
        const std::string list = kx::text::hex_bytes(three);  // "[4B, 78, 21]"
        // Dropping the brackets leaves "4B, 78, 21", which also matches in the middle of a longer
        // byte list.
        forms.emplace_back(
            std::regex_replace(list.substr(1, list.size() - 2), std::regex(R"([\[\]])"), ""));
    }
    return forms;
}

bool shows_key(const std::string& text) {
    for (const std::regex& form : key_forms()) {
        if (std::regex_search(text, form)) return true;
    }
    return false;
}

// A non-fatal check, so a caller looping over records goes on and reports every one that shows the
// key.
void expect_no_key(const std::string& text, const std::string& where) {
    EXPECT_FALSE(shows_key(text)) << where << ": " << text;
}

// Guards the search itself: if the patterns matched nothing, the redaction tests below would pass
// whatever was logged. The last case makes sure that a properly redacted record, with its slave
// and address numbers, is not taken for the key.
TEST(KeyForms, FindTheKeyInTheFormsARecordWouldShowItIn) {
    const std::string key(kKey);
    const std::vector<std::uint8_t> bytes(key.begin(), key.end());
    EXPECT_TRUE(shows_key(fmt::format("data: {}", kx::text::list(kx::string_to_registers(key)))));
    EXPECT_TRUE(shows_key(fmt::format("canfd send, data: {}", kx::text::hex_bytes(bytes))));
    EXPECT_TRUE(shows_key("key " + key.substr(0, 20)));
    EXPECT_FALSE(shows_key("slave[3] write_multiple_registers(address: 90, data: <redacted>)"));
}

void expect_no_key_in_records(const std::string& transport) {
    const auto records = LogCapture::records();
    // With no records the loop below would check nothing and still pass, so an empty capture
    // counts as a failure.
    EXPECT_FALSE(records.empty()) << transport;
    for (const kx::test::LogRecord& r : records)
        expect_no_key(r.message, transport + " " + r.target);
}

class KeyRedaction : public ::testing::Test {
protected:
    // The capture is cleared last, so the records a test examines start with its own calls.
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        kx::test::clear_transport_slots();
        LogCapture::clear();
    }
    // Runs even when a fatal assertion ends the test early, so callables that refer to the test's
    // locals don't stay in the slots for the next test.
    void TearDown() override { kx::test::clear_transport_slots(); }

    // Serves both the host Modbus and the host CAN test; the slots that a test fills decide which
    // callables carry the write.
    static kx::zelko::DeviceState canfd_state() {
        return kx::zelko::device_state_for_protocol(kx::proto::ZelkoProtocolType::CanFd, 1);
    }

    // Takes the state by reference so that one state goes through successes and failures in turn.
    // The error text is searched only on failure, since a success has none.
    void set_key_expecting(kx::zelko::DeviceState& state, bool ok, const std::string& transport) {
        const kx::Status s = kx::zelko::factory_set_key(state, kSlave, kKey, StopToken{});
        EXPECT_EQ(s.ok(), ok) << transport << ": " << (s.ok() ? "" : s.error().message);
        if (!s.ok()) expect_no_key(s.error().message, transport + " error");
    }
};

TEST_F(KeyRedaction, HostModbusCallables) {
    std::vector<std::uint16_t> carried;
    bool refuse = false;
    kx::host::modbus_write_slot().set(
        [&](std::uint8_t, std::uint16_t, std::span<const std::uint16_t> values) -> kx::Status {
            // The words are copied before the refusal is decided, as a span owns no data and
            // `carried` is read after the call has returned.
            carried.assign(values.begin(), values.end());
            if (refuse) return kx::Error::runtime("RuntimeError: the hand refused");
            return {};
        });
    auto state = canfd_state();
    set_key_expecting(state, true, "host Modbus");
    // The callable must still get the real key: redaction applies to the records, not to the data
    // sent.
    EXPECT_EQ(carried, kx::string_to_registers(kKey));
    refuse = true;
    set_key_expecting(state, false, "host Modbus");
    EXPECT_TRUE(LogCapture::contains(kx::log::Level::Trace, "kx_tavi3_sdk::modbus::device_ctx",
                                     "slave[3] write_multiple_registers(address: 90, data: "
                                     "<redacted>)"));
    expect_no_key_in_records("host Modbus");
}

TEST_F(KeyRedaction, HostCanCallables) {
    // How the hand answers: its echo, an echo of another count, or nothing.
    enum class Reply { Echo, WrongEcho, None };
    Reply reply = Reply::Echo;
    Bytes pending;
    kx::host::can_send_slot().set(
        [&](std::uint8_t, std::uint32_t can_id, std::span<const std::uint8_t> frame) -> kx::Status {
            // The low byte of the CAN id gives the request's length, so anything in the frame
            // beyond it is left out of the echo.
            const Bytes request(frame.begin(), frame.begin() + (can_id & 0xFF));
            pending = write_echo(request);
            // Same slave, function 16 and address 90, but a count of 9 that doesn't match the
            // words sent.
            if (reply == Reply::WrongEcho) pending = write_echo({request[0], 16, 0, 90, 0, 9});
            if (reply == Reply::None) pending.clear();
            return {};
        });
    kx::host::can_receive_slot().set([&](std::uint8_t slave, std::uint32_t,
                                         std::uint32_t) -> kx::Result<kx::modbus::CanFrame> {
        // Slave in bits 16 and up, 1 in the second byte, length in the low byte: slave 3 with 8
        // bytes gives 0x030108.
        const std::uint32_t id = static_cast<std::uint32_t>(slave) << 16 | 1u << 8 | pending.size();
        // Id 0 with no data stands for no answer. `pending` is not consumed, so repeated receives
        // get the same reply until the next send replaces it.
        return kx::modbus::CanFrame{pending.empty() ? 0u : id, pending};
    });
    auto state = canfd_state();
    set_key_expecting(state, true, "host CAN");
    reply = Reply::WrongEcho;
    set_key_expecting(state, false, "host CAN");
    reply = Reply::None;
    set_key_expecting(state, false, "host CAN");
    expect_no_key_in_records("host CAN");
}

// A hand on the far end of a pty: it answers every write with its echo, or with a broken CRC,
// or not at all.
class PtyHand {
public:
    enum class Mode { Echo, BadCrc, Silent };

    PtyHand() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // On failure the path stays empty and no thread starts; the test checks the path before
        // using the hand.
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the descriptor is closed, because `run` polls and reads it until
    // it sees `stop_`.
    ~PtyHand() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
    }
    const std::string& path() const { return path_; }
    void set_mode(Mode mode) { mode_ = mode; }

private:
    void run() {
        Bytes rx;
        while (!stop_) {
            pollfd pfd{master_, POLLIN, 0};
            // The 10 ms limit lets the loop notice `stop_` even when no bytes arrive.
            if (::poll(&pfd, 1, 10) <= 0) continue;
            std::uint8_t buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            rx.insert(rx.end(), buf, buf + n);
            // Requests may arrive in pieces or several at once. Seven bytes are needed before
            // `rx[6]`, the byte count of a function 16 request, can be read.
            while (rx.size() >= 7) {
                // Function 16 has seven bytes before its data and two of CRC after it, so 20 data
                // bytes make 29. Other requests are taken as 8 bytes long.
                const std::size_t length = rx[1] == 16 ? 9u + rx[6] : 8u;
                if (rx.size() < length) break;
                const Bytes request(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(length));
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(length));
                // The request has already left `rx`, so a silent hand drops it and a retry is read
                // from a clean start.
                if (mode_ == Mode::Silent || request[1] != 16) continue;
                Bytes echo = write_echo(request);
                // Flips the last CRC byte only, leaving the rest of the echo correct.
                if (mode_ == Mode::BadCrc) echo.back() ^= 0xFF;
                (void)!::write(master_, echo.data(), echo.size());
            }
        }
    }

    int master_ = -1;
    std::string path_;
    // Atomic because the test thread changes it while `run` reads it; a change applies from the
    // next request handled.
    std::atomic<Mode> mode_{Mode::Echo};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(KeyRedaction, SerialLine) {
    // Declared before `state`, so it is destroyed after it and the pty outlives the device state
    // that uses it.
    PtyHand hand;
    ASSERT_FALSE(hand.path().empty());
    auto state = kx::zelko::open_modbus_device_state(hand.path(), 1000000, kSlave,
                                                     kx::rt::StopToken::root());
    ASSERT_TRUE(state.ok()) << state.error().message;
    set_key_expecting(*state, true, "pty");
    hand.set_mode(PtyHand::Mode::BadCrc);
    set_key_expecting(*state, false, "pty");
    hand.set_mode(PtyHand::Mode::Silent);
    set_key_expecting(*state, false, "pty");
    EXPECT_TRUE(LogCapture::contains(
        kx::log::Level::Warn, "kx_tavi3_sdk::modbus::device_ctx",
        "slave[3] write_multiple_registers(address: 90, data: <redacted>) timeout, retry 1/2"));
    expect_no_key_in_records("pty");

    // The serial number is no secret: its record shows the text as given.
    hand.set_mode(PtyHand::Mode::Echo);
    // Needs the hand back in Echo mode, since the call has to succeed.
    ASSERT_TRUE(kx::zelko::factory_set_device_sn(*state, kSlave, "KXUTR01", StopToken{}).ok());
    EXPECT_TRUE(LogCapture::contains(kx::log::Level::Info, "kx_tavi3_sdk::zelko::api::factory",
                                     "Setting Tavi3 device SN: KXUTR01, addr: 121"));
}

}  // namespace
