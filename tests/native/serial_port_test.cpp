// The serial opener and the port stream, run on pseudo-terminals: the slave side is the port
// under test, the master side plays the device.
#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "serial/base.hpp"
#include "serial/os_error.hpp"
#include "serial/tty_ioctl.hpp"

namespace {

using kx::log::Level;
using kx::rt::StopToken;
using kx::serial::SerialPort;
using kx::serial::SerialSettings;
using kx::serial::Sharing;
using kx::test::LogCapture;
using Clock = SerialPort::Clock;
using namespace std::chrono_literals;

// Whether thread `tid` of this process is blocked in the poll a port's read waits in: the kernel
// shows the system call a thread waits in.
bool waits_in_poll(long tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return call >> number && number == SYS_ppoll;
}

constexpr const char* kBaseTarget = "kx_tavi3_sdk::serial::base";

int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A pseudo-terminal pair; `path()` names the slave, which the tests open as a serial port.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
    }
    ~Pty() { close_master(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && !path_.empty(); }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    void close_master() {
        if (master_ >= 0) ::close(std::exchange(master_, -1));
    }

    void send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the port sent, collected until `count` bytes came or two seconds passed.
    std::vector<std::uint8_t> receive(std::size_t count) const {
        std::vector<std::uint8_t> out;
        const auto until = Clock::now() + 2s;
        while (out.size() < count && Clock::now() < until) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            std::uint8_t buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

private:
    int master_ = -1;
    std::string path_;
};

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
        ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal available";
    }

    SerialPort open_shared(std::uint32_t baud = 1'000'000) {
        auto port =
            SerialPort::open(pty_.path(), SerialSettings{baud, Sharing::Shared}, StopToken::root());
        EXPECT_TRUE(port.ok()) << port.error().message;
        return std::move(port).value();
    }

    // Reads until `count` bytes came or the deadline passed.
    static std::vector<std::uint8_t> read_some(SerialPort& port, std::size_t count,
                                               Clock::duration within = 2s) {
        std::vector<std::uint8_t> out;
        const auto deadline = Clock::now() + within;
        std::array<std::uint8_t, 256> buf{};
        while (out.size() < count) {
            auto n = port.read(buf, deadline);
            if (!n.ok() || *n == 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        return out;
    }

    Pty pty_;
};

TEST(BaudRateText, WholeMegabitsKilobitsOrBits) {
    const struct {
        std::uint32_t rate;
        const char* text;
    } cases[] = {
        {5'000'000, "5 Mbps"},    {1'000'000, "1 Mbps"},      {500'000, "500 kbps"},
        {2'500'000, "2500 kbps"}, {1'500, "1500 bps"},        {1'000, "1 kbps"},
        {999, "999 bps"},         {1'234'567, "1234567 bps"}, {0, "0 bps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kx::serial::baud_rate_text(c.rate), c.text) << c.rate;
    }
}

// Rates beyond the classic Bxxx table must reach the terminal exactly; a pty has no
// serial_struct, so the low-latency flag fails with its Warn line and the open goes on.
TEST_F(SerialPortTest, ModbusOpenSetsAnyRateRaw8N1AndWarnsWhenLowLatencyFails) {
    for (const std::uint32_t rate : {5'000'000u, 1'234'567u, 9'600u}) {
        LogCapture::clear();
        auto port = kx::serial::open_modbus_port(pty_.path(), rate, StopToken::root());
        ASSERT_TRUE(port.ok()) << rate << ": " << port.error().message;

        auto s = kx::serial::read_tty_settings((*port)->fd());
        ASSERT_TRUE(s.ok()) << s.error().message;
        EXPECT_EQ(s->output_baud, rate);
        EXPECT_EQ(s->input_baud, rate);
        EXPECT_EQ(s->data_bits, 8);
        EXPECT_FALSE(s->parity);
        EXPECT_FALSE(s->two_stop_bits);
        EXPECT_FALSE(s->rts_cts);
        EXPECT_FALSE(s->xon_xoff);
        EXPECT_TRUE(s->receiver_enabled);
        EXPECT_TRUE(s->modem_lines_ignored);
        EXPECT_TRUE(s->raw);

        const int fl = ::fcntl((*port)->fd(), F_GETFL);
        EXPECT_NE(fl & O_NONBLOCK, 0);
        EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
        EXPECT_NE(::fcntl((*port)->fd(), F_GETFD) & FD_CLOEXEC, 0);

        const auto logs = LogCapture::records_for(kBaseTarget);
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0].level, Level::Debug);
        EXPECT_EQ(logs[0].message, "opening serial_port: " + pty_.path() +
                                       ", baudrate: " + kx::serial::baud_rate_text(rate));
        EXPECT_EQ(logs[1].level, Level::Warn);
        EXPECT_EQ(logs[1].message,
                  "enable_low_latency failed: " + kx::serial::os_error_text(ENOTTY));
    }
}

TEST_F(SerialPortTest, OpenFailuresCarryTheSystemTextAndLeaveNothingOpen) {
    const struct {
        std::string path;
        std::uint32_t rate;
        std::string message;
    } cases[] = {
        {"/dev/kx-no-such-serial-port", 1'000'000, "No such file or directory"},
        {"/dev/null", 1'000'000, "Inappropriate ioctl for device"},  // not a terminal
        {pty_.path(), 0, "Invalid argument"},                        // 0 would hang up the line
        {pty_.path() + std::string(1, '\0') + "x", 1'000'000, "Invalid argument"},
    };
    for (const auto& c : cases) {
        LogCapture::clear();
        const int fds_before = open_fd_count();
        auto port = kx::serial::open_modbus_port(c.path, c.rate, StopToken::root());
        ASSERT_FALSE(port.ok()) << c.path;
        EXPECT_EQ(port.error().message, c.message) << c.path;
        EXPECT_EQ(open_fd_count(), fds_before) << c.path;
        // The opening line comes first; there is no low-latency line for a port never opened.
        const auto logs = LogCapture::records_for(kBaseTarget);
        ASSERT_EQ(logs.size(), 1u) << c.path;
        EXPECT_EQ(logs[0].level, Level::Debug);
    }
}

TEST_F(SerialPortTest, SharedLockAdmitsSecondOpenAndKeepsExclusiveLockersOut) {
    SerialPort first = open_shared();
    SerialPort second = open_shared();
    ASSERT_GE(first.fd(), 0);
    ASSERT_GE(second.fd(), 0);

    // Another program asking for the port exclusively is turned away while we hold it.
    const int other = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    ASSERT_TRUE(first.close().ok());
    ASSERT_TRUE(second.close().ok());
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "closing must release the shared lock";
    ::close(other);
}

TEST_F(SerialPortTest, ExclusiveLockHolderMakesTheOpenFail) {
    const int holder = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    const int fds_before = open_fd_count();
    auto port = kx::serial::open_modbus_port(pty_.path(), 1'000'000, StopToken::root());
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message, "Unable to acquire shared lock on serial port");
    EXPECT_EQ(open_fd_count(), fds_before);

    ::close(holder);
    EXPECT_TRUE(kx::serial::open_modbus_port(pty_.path(), 1'000'000, StopToken::root()).ok());
}

// Every byte value must cross unchanged both ways: no CR/LF mapping, no XON/XOFF or signal
// characters swallowed, no output processing.
TEST_F(SerialPortTest, AllByteValuesPassUnchangedBothWays) {
    SerialPort port = open_shared(5'000'000);
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);

    ASSERT_TRUE(port.write_all(all, Clock::now() + 2s).ok());
    EXPECT_EQ(pty_.receive(all.size()), all);

    pty_.send(all);
    EXPECT_EQ(read_some(port, all.size()), all);
}

TEST_F(SerialPortTest, ReadWaitsForDeadlineInSilenceAndReturnsAsSoonAsBytesCome) {
    SerialPort port = open_shared();
    std::array<std::uint8_t, 16> buf{};

    auto start = Clock::now();
    auto n = port.read(buf, start + 100ms);
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 0u);
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, 2s);

    // A deadline already past still takes what is waiting.
    pty_.send({0x7E, 0x03});
    pollfd pfd{port.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1) << "the bytes never arrived";
    n = port.read(buf, Clock::now() - 1s);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);

    // Bytes that arrive mid-wait end the wait long before the deadline.
    std::thread device([&] {
        std::this_thread::sleep_for(100ms);
        pty_.send({0x01});
    });
    start = Clock::now();
    n = port.read(buf, start + 10s);
    elapsed = Clock::now() - start;
    device.join();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_LT(elapsed, 5s);
}

// Another program's VMIN above 1 keeps the port from turning readable until that many bytes
// wait: a wait for input runs out although bytes came. The read that finds them then puts the
// port's settings in doubt, so that they are checked and put back; bytes a wait reported do not.
TEST_F(SerialPortTest, BytesAWaitDidNotReportPutTheSettingsInDoubt) {
    SerialPort port = open_shared();
    std::array<std::uint8_t, 16> buf{};
    auto send_soon = [&](std::vector<std::uint8_t> bytes) {
        return std::thread([this, bytes] {
            std::this_thread::sleep_for(10ms);
            pty_.send(bytes);
        });
    };
    std::thread device = send_soon({1, 2, 3});
    auto n = port.read(buf, Clock::now() + 2s);
    device.join();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3u);
    EXPECT_FALSE(port.settings_in_doubt()) << "the wait ended at the bytes";

    const int other = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    termios left{};
    ASSERT_EQ(::tcgetattr(other, &left), 0);
    left.c_cc[VMIN] = 40;
    left.c_cc[VTIME] = 0;
    ASSERT_EQ(::tcsetattr(other, TCSANOW, &left), 0);
    ::close(other);

    // The bytes come while the read waits, not before its first look, which would find them.
    device = std::thread([this, reader = ::syscall(SYS_gettid)] {
        const auto give_up = Clock::now() + 2s;
        while (!waits_in_poll(reader) && Clock::now() < give_up) std::this_thread::sleep_for(200us);
        pty_.send({4, 5, 6});
    });
    n = port.read(buf, Clock::now() + 60ms);
    device.join();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u) << "a VMIN of 40 reports no fewer bytes";
    EXPECT_FALSE(port.settings_in_doubt());
    n = port.read(buf, Clock::now());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3u);
    EXPECT_TRUE(port.settings_in_doubt()) << "the wait ran out although the bytes had come";

    kx::serial::LineState line;
    auto changed = port.restore_settings(line);
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(*changed, "VMIN 40 / VTIME 0 instead of 1 / 0");
    EXPECT_FALSE(port.settings_in_doubt());
    EXPECT_EQ(port.restore_settings(line).value(), "") << "put back";
}

TEST_F(SerialPortTest, DiscardInputDropsStaleBytesOnly) {
    SerialPort port = open_shared();
    pty_.send({'s', 't', 'a', 'l', 'e'});
    pollfd pfd{port.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1) << "stale bytes never arrived";

    port.discard_input();
    std::array<std::uint8_t, 16> buf{};
    auto n = port.read(buf, Clock::now() + 50ms);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);

    pty_.send({'n', 'e', 'w'});
    EXPECT_EQ(read_some(port, 3), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST_F(SerialPortTest, HungUpLineFailsTheReadInsteadOfWaiting) {
    SerialPort port = open_shared();
    pty_.close_master();
    std::array<std::uint8_t, 16> buf{};
    const auto start = Clock::now();
    auto n = port.read(buf, start + 10s);
    EXPECT_FALSE(n.ok());
    EXPECT_LT(Clock::now() - start, 5s);
}

// Nobody drains the line: the write must give up at its deadline rather than block.
TEST_F(SerialPortTest, StalledLineEndsTheWriteAtItsDeadline) {
    SerialPort port = open_shared();
    const std::vector<std::uint8_t> big(1 << 20, 0x55);

    const auto start = Clock::now();
    auto taken = port.write(big, start + 200ms);
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    EXPECT_GT(*taken, 0u);
    EXPECT_LT(*taken, big.size());

    auto st = port.write_all(big, Clock::now() + 200ms);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Operation timed out");
    EXPECT_LT(Clock::now() - start, 5s);

    // A full buffer with the deadline already gone: nothing taken, no wait.
    taken = port.write(big, Clock::now());
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(*taken, 0u);
}

TEST_F(SerialPortTest, ClosedPortFailsItsOperations) {
    SerialPort port = open_shared();
    ASSERT_TRUE(port.close().ok());
    EXPECT_TRUE(port.close().ok());
    std::array<std::uint8_t, 4> buf{};
    auto r = port.read(buf, Clock::now() + 10ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Bad file descriptor");
    auto w = port.write(buf, Clock::now() + 10ms);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, "Bad file descriptor");
}

// Openers of one device at different speeds: the device changes speed only under its line's
// turn, and each user's exchange puts back its own speed, paying nothing when it is already set.
TEST_F(SerialPortTest, OpenersAtOtherSpeedsTakeTheLinesTurnAndEachSuitsTheLineToItself) {
    SerialPort slow = open_shared(1'000'000);
    const kx::serial::SharedLine& line = slow.line();
    ASSERT_TRUE(line);
    auto speed = [&] { return kx::serial::read_tty_settings(slow.fd())->output_baud; };

    // An exchange of the first opener is on the line: a second open waits for its end.
    auto turn = line.take(StopToken::root());
    ASSERT_TRUE(turn.ok());
    EXPECT_EQ((*turn)->baud_rate, 1'000'000u);
    kx::Result<SerialPort> fast = kx::Error::runtime("not opened yet");
    std::thread opener([&] {
        fast = SerialPort::open(pty_.path(), SerialSettings{2'000'000, Sharing::Shared},
                                StopToken::root());
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(speed(), 1'000'000u) << "the open changed the speed under another's exchange";
    { auto done = std::move(turn); }
    opener.join();
    ASSERT_TRUE(fast.ok()) << fast.error().message;
    EXPECT_TRUE(fast->line().shares_with(line));
    EXPECT_EQ(speed(), 2'000'000u);

    // Each user's turn sets its own speed; input that came at the other speed is stale.
    const struct {
        SerialPort* user;
        std::uint32_t speed;
    } turns[] = {{&slow, 1'000'000}, {&slow, 1'000'000}, {&*fast, 2'000'000}, {&slow, 1'000'000}};
    for (const auto& t : turns) {
        auto mine = line.take(StopToken::root());
        ASSERT_TRUE(mine.ok());
        (*mine)->flush_due = false;
        const bool was_set = (*mine)->baud_rate == t.speed;
        ASSERT_TRUE(t.user->suit_line(**mine).ok());
        EXPECT_EQ(speed(), t.speed);
        EXPECT_EQ((*mine)->baud_rate, t.speed);
        EXPECT_EQ((*mine)->flush_due, !was_set);
    }

    // A stopped opener gives up its wait for the line.
    auto held = line.take(StopToken::root());
    ASSERT_TRUE(held.ok());
    const StopToken stopped = StopToken::root();
    stopped.request_stop();
    auto given_up =
        SerialPort::open(pty_.path(), SerialSettings{3'000'000, Sharing::Shared}, stopped);
    ASSERT_FALSE(given_up.ok());
    EXPECT_TRUE(given_up.error().is_cancelled());
    EXPECT_EQ(speed(), 1'000'000u);
}

}  // namespace
