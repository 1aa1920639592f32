// The ZQWL adapter on a pseudo-terminal: the slave side is the adapter's serial port, and a fake
// adapter on the master side answers configuration frames and data frames as scripted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can/zqwl/zqwl.hpp"
#include "can/zqwl/zqwl_frame.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "made_again.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus_fake_wire.hpp"
#include "premise.hpp"
#include "readable_spans.hpp"
#include "serial/late_replies.hpp"

namespace {

using kx::log::Level;
using kx::test::kTries;
using kx::test::LogCapture;
using kx::test::made_again_until_premise_held;
using kx::test::ms;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
namespace zqwl = kx::can::zqwl;

// The pause the fake makes after each chunk of an answer.
constexpr std::chrono::milliseconds kChunkPause{15};

constexpr const char* kTarget = "kx_tavi3_sdk::can::zqwl";

Bytes data_frame(std::uint32_t can_id, const Bytes& data) {
    return zqwl::encode_data_frame(zqwl::make_tx_frame(can_id, data));
}

// The adapter's side of the wire. A thread reads what the driver sends, records configuration
// and data frames, answers configuration frames (unless silenced) and hands each data frame to
// `respond`, whose chunks it writes with a short pause between them.
class FakeAdapter {
public:
    using Responder = std::function<std::vector<Bytes>(std::uint32_t can_id, const Bytes& data)>;

    FakeAdapter() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
        peek_ = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    // Says, for the running test, whether it kept its schedule.
    ~FakeAdapter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (peek_ >= 0) ::close(peek_);
        if (master_ >= 0) ::close(master_);
        judge();
    }

    const std::string& path() const { return path_; }
    bool ok() const { return master_ >= 0 && !path_.empty() && peek_ >= 0; }
    // The bytes that have reached the driver's side of the line and wait there unread: written
    // is not yet there, the terminal passes them on in its own time.
    std::size_t unread_by_kit() const {
        int n = 0;
        return ::ioctl(peek_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }

    void set_responder(Responder r) {
        std::lock_guard lock(mutex_);
        respond_ = std::move(r);
    }
    void answer_config(bool on) { answer_config_ = on; }
    // The answer to the next data frame waits until release_answer() (a hand that answers late);
    // the data frames after it wait behind it.
    void hold_next_answer() { hold_ = true; }
    void release_answer() { hold_ = false; }
    // When each answer to a data frame began to go on the line.
    std::vector<kx::rt::Clock::time_point> answered_at() {
        std::lock_guard lock(mutex_);
        return answered_at_;
    }

    std::vector<zqwl::ZqwlConfigFrame> configs() {
        std::lock_guard lock(mutex_);
        return configs_;
    }
    std::vector<std::pair<std::uint32_t, Bytes>> data_frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    // One answer as it went: when its data frame was read off the line, whether it was held
    // back, and when each chunk was written.
    struct Answered {
        kx::rt::Clock::time_point heard;
        bool held;
        std::vector<kx::rt::Clock::time_point> chunks;
    };

    // Each chunk of an answer went out within a slack of its moment: at once after the frame
    // was read (or released, for an answer held back), then one pause after the chunk before.
    void judge() const {
        using kx::test::since_start;
        std::string moments = "ZQWL fake:";
        for (std::size_t a = 0; a < answers_.size(); ++a) {
            const Answered& answer = answers_[a];
            moments += "\n      data frame #" + std::to_string(a) + " read " +
                       since_start(answer.heard) + (answer.held ? ", held back" : "") +
                       ", chunks written";
            for (std::size_t i = 0; i < answer.chunks.size(); ++i) {
                moments += " " + since_start(answer.chunks[i]);
                const auto due = i == 0 ? answer.heard : answer.chunks[i - 1] + kChunkPause;
                if ((i > 0 || !answer.held) && answer.chunks[i] > due + kx::test::kScheduleSlack) {
                    kx::test::premise_missed("the ZQWL fake's chunk " + std::to_string(i) +
                                             " of its answer to data " + "frame #" +
                                             std::to_string(a) + ", due at " + since_start(due) +
                                             ", was written at " + since_start(answer.chunks[i]));
                }
            }
        }
        if (!answers_.empty()) kx::test::PremiseRecord::running().moments(std::move(moments));
    }

    void write_all(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size() && !stop_) {
            const ssize_t n = ::write(master_, b.data() + off, b.size() - off);
            if (n > 0)
                off += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(1ms);
        }
    }

    void run() {
        Bytes rx;
        while (!stop_) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            std::uint8_t buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            rx.insert(rx.end(), buf, buf + n);
            for (;;) {
                if (rx.size() >= 2 && rx[0] == 'I' && rx[1] == ';') {
                    if (rx.size() < 22) break;
                    auto cfg = zqwl::decode_config_frame(Bytes(rx.begin(), rx.begin() + 22));
                    rx.erase(rx.begin(), rx.begin() + 22);
                    if (!cfg.ok()) continue;
                    {
                        std::lock_guard lock(mutex_);
                        configs_.push_back(*cfg);
                    }
                    if (answer_config_) {
                        zqwl::ZqwlConfigFrame reply = *cfg;
                        reply.data = {};
                        const auto bytes = zqwl::encode_config_frame(reply);
                        write_all(Bytes(bytes.begin(), bytes.end()));
                    }
                    continue;
                }
                if (rx.size() >= 2 && rx[0] == 0x5A) {
                    const std::size_t len = (rx[1] & 0x7F) + 8u;
                    if (rx.size() < len) break;
                    auto f = zqwl::decode_data_frame(Bytes(rx.begin(), rx.begin() + len));
                    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(len));
                    if (!f.ok()) continue;
                    Responder r;
                    {
                        std::lock_guard lock(mutex_);
                        frames_.emplace_back(f->can_id, f->data);
                        r = respond_;
                    }
                    if (r) {
                        Answered answer{kx::rt::Clock::now(), hold_.load(), {}};
                        while (hold_ && !stop_) std::this_thread::sleep_for(1ms);
                        {
                            std::lock_guard lock(mutex_);
                            answered_at_.push_back(kx::rt::Clock::now());
                        }
                        for (const Bytes& chunk : r(f->can_id, f->data)) {
                            write_all(chunk);
                            answer.chunks.push_back(kx::rt::Clock::now());
                            std::this_thread::sleep_for(kChunkPause);
                        }
                        answers_.push_back(std::move(answer));
                    }
                    continue;
                }
                if (rx.empty()) break;
                rx.erase(rx.begin());
            }
        }
    }

    int master_ = -1;
    int peek_ = -1;  // a second descriptor of the driver's side, that only looks
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answer_config_{true};
    std::atomic<bool> hold_{false};
    std::mutex mutex_;
    Responder respond_;
    std::vector<zqwl::ZqwlConfigFrame> configs_;
    std::vector<std::pair<std::uint32_t, Bytes>> frames_;
    std::vector<kx::rt::Clock::time_point> answered_at_;
    std::vector<Answered> answers_;  // the fake's thread's until it is joined
    std::thread thread_;
};

constexpr std::uint32_t kRequestId = 0x7E0508;  // slave 0x7E, master 5, 8 bytes

class ZqwlAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::install();
        ASSERT_TRUE(fake_.ok());
    }
    void TearDown() override {
        adapter_.close();
        kx::modbus::clear_can_rx_hook();
        kx::modbus::clear_can_tx_hook();
    }
    kx::Status open(const std::string& port, std::uint32_t arb, std::uint32_t data) {
        return adapter_.open({port, 0}, arb, data);
    }
    FakeAdapter fake_;
    zqwl::ZqwlAdapter adapter_{&zqwl::open_zqwl_serial_line};
};

// Each step of the configuration takes the adapter's answer if it came within the step's short
// wait, and goes on without it otherwise: whether the fake's thread answers in time is up to the
// machine's load, so either outcome passes here (the scripted line of the receive tests shows the
// answers taken).
TEST_F(ZqwlAdapter, OpenConfiguresRatesAndReusesThePort) {
    LogCapture::clear();
    ASSERT_TRUE(open(fake_.path(), 500'000, 2'000'000).ok());
    EXPECT_TRUE(adapter_.is_open());
    EXPECT_TRUE(kx::modbus::can_tx_hook_installed());
    EXPECT_TRUE(kx::modbus::can_rx_hook_installed());
    ASSERT_TRUE(kx::test::eventually([&] { return fake_.configs().size() >= 2; }));
    auto configs = fake_.configs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].func_code, 0x42);
    EXPECT_EQ(configs[0].data[2], 0x22);
    EXPECT_EQ(configs[1].func_code, 0x44);
    EXPECT_EQ(configs[1].data[0], 0x01);
    EXPECT_EQ(configs[1].data[2], 0x01);
    for (const std::string step : {"config_can_channel", "start_can"}) {
        const std::size_t outcomes =
            LogCapture::count(Level::Debug, kTarget, step + ": consumed config response") +
            LogCapture::count(Level::Debug, kTarget,
                              step + ": no config response (OK, may arrive later)");
        EXPECT_EQ(outcomes, 1u) << step;
    }

    // the same port again: no configuration, hooks installed again
    kx::modbus::clear_can_tx_hook();
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    EXPECT_EQ(fake_.configs().size(), 2u);
    EXPECT_TRUE(kx::modbus::can_tx_hook_installed());
}

TEST_F(ZqwlAdapter, SilentAdapterStillOpens) {
    fake_.answer_config(false);
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    ASSERT_TRUE(kx::test::eventually([&] { return fake_.configs().size() >= 2; }));
    ASSERT_EQ(fake_.configs().size(), 2u);
    EXPECT_EQ(fake_.configs()[0].data[2], 0x00);
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "start_can: no config response (OK, may arrive later)"));
}

TEST_F(ZqwlAdapter, OpenErrors) {
    struct Case {
        std::string port;
        std::uint32_t arb, data;
        std::string error;
    };
    const Case cases[] = {
        {fake_.path(), 1'000'000, 3'000'000, "IO error: Unsupported data baudrate: 3000000"},
        {fake_.path(), 300'000, 5'000'000, "IO error: Unsupported arbitration baudrate: 300000"},
        {"/dev/does-not-exist", 1'000'000, 5'000'000, "IO error: No such file or directory"},
    };
    for (const Case& c : cases) {
        auto st = open(c.port, c.arb, c.data);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_FALSE(adapter_.is_open());
    }
    EXPECT_TRUE(fake_.configs().empty());
}

TEST_F(ZqwlAdapter, ExchangeFindsTheReplyInANoisyStream) {
    const Bytes reply = data_frame(0x7E0107, {0x7E, 0x03, 0x02, 0x12, 0x34, 0xAA, 0xBB, 0, 0});
    fake_.set_responder([reply](std::uint32_t, const Bytes&) {
        Bytes heartbeat{0x5A, 0xFF};
        heartbeat.resize(17, 0x01);
        Bytes noise{0x00, 0x11};
        noise.insert(noise.end(), heartbeat.begin(), heartbeat.end());
        const Bytes other = data_frame(0x200107, {1, 2, 3});
        noise.insert(noise.end(), other.begin(), other.end());
        // the reply is split over two writes
        return std::vector<Bytes>{noise, Bytes(reply.begin(), reply.begin() + 6),
                                  Bytes(reply.begin() + 6, reply.end())};
    });
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    const Bytes request{0x7E, 0x03, 0x00, 0x6C, 0x00, 0x01, 0xAB, 0xCD};
    ASSERT_TRUE(kx::modbus::send_can_frame(0x7E, kRequestId, request).ok());
    EXPECT_TRUE(LogCapture::contains(
        Level::Debug, kTarget,
        "ZQWL CANFD TX: slave_id=0x7E, can_id=0x007E0508, data=[7E, 03, 00, 6C, 00, 01, AB, CD]"));
    auto got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0x7E0107u);  // master 1 is accepted by the ZQWL rule
    EXPECT_EQ(got->data.size(), 9u);
    ASSERT_EQ(fake_.data_frames().size(), 1u);
    EXPECT_EQ(fake_.data_frames()[0].first, kRequestId);
    EXPECT_EQ(fake_.data_frames()[0].second, request);
}

TEST_F(ZqwlAdapter, SilenceTimesOutAndClosedAdapterFailsAtTransmit) {
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    const auto start = std::chrono::steady_clock::now();
    auto got = adapter_.receive(0, 0x7E, kRequestId, 1);
    EXPECT_GE(ms(std::chrono::steady_clock::now() - start), ms(45ms));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0u);
    EXPECT_TRUE(got->data.empty());
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "ZQWL CANFD receive timeout after 20 attempts (~40ms) for "
                                     "slave_id=0x7E, expected_can_id=0x007E0508"));

    adapter_.close();
    EXPECT_FALSE(adapter_.is_open());
    auto sent = kx::modbus::send_can_frame(0x7E, kRequestId, {1, 2});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "ZQWL CANFD send error: Device not open");
    LogCapture::clear();
    got = adapter_.receive(0, 0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0u);
    EXPECT_TRUE(
        LogCapture::contains(Level::Warn, kTarget, "ZQWL CANFD receive error: Device not open"));
    // closing again logs nothing
    LogCapture::clear();
    adapter_.close();
    EXPECT_TRUE(LogCapture::records_for(kTarget).empty());
}

TEST_F(ZqwlAdapter, LateReplyIsNotTakenByTheNextRequest) {
    fake_.set_responder([](std::uint32_t, const Bytes& data) {
        return std::vector<Bytes>{data_frame(0x7E0509, {0xEE, data[0]})};
    });
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    // Request 3 is abandoned; its reply arrives and waits unread when request 4 goes out.
    ASSERT_TRUE(kx::modbus::send_can_frame(0x7E, kRequestId, {0x03}).ok());
    const std::size_t late_reply = data_frame(0x7E0509, {0xEE, 0x03}).size();
    ASSERT_TRUE(kx::test::eventually([&] { return fake_.unread_by_kit() >= late_reply; }));
    ASSERT_TRUE(kx::modbus::send_can_frame(0x7E, kRequestId, {0x04}).ok());
    auto got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->data, (Bytes{0xEE, 0x04}));
}

// Twenty frames of other hands on the bus ahead of the reply, all with lower identifiers.
TEST_F(ZqwlAdapter, ReplyBehindFramesOfOtherHandsIsFound) {
    fake_.set_responder([](std::uint32_t, const Bytes&) {
        Bytes burst;
        for (std::uint32_t slave = 0x10; slave < 0x10 + 20; ++slave) {
            const Bytes other =
                data_frame((slave << 16) | 0x0507, {static_cast<std::uint8_t>(slave)});
            burst.insert(burst.end(), other.begin(), other.end());
        }
        const Bytes reply = data_frame(0x7E0507, {0x7E, 0x03});
        burst.insert(burst.end(), reply.begin(), reply.end());
        return std::vector<Bytes>{burst};
    });
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    ASSERT_TRUE(kx::modbus::send_can_frame(0x7E, kRequestId, {0x7E, 0x03}).ok());
    auto got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0x7E0507u);
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "ZQWL CANFD RX: frame not matched, expected slave=0x7E/"
                                     "master=0x05, got slave=0x10/master=0x05"));
    // the other hands' frames wait for the exchanges that expect them
    auto other = adapter_.receive(0, 0x10, 0x100508, 1);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->data, Bytes{0x10});
}

// The hand answers the first read only after the receive gave up, while the second read waits;
// both replies have the same shape. The link's premise is a hand that answers, if at all, within
// a quiet time of the give-up: a try in which a loaded machine held the fake's late answer past
// it says nothing and is made again, each try with a hand of its own (no try's late frames are
// another's).
TEST_F(ZqwlAdapter, LateReplyIsDroppedBeforeTheNextExchange) {
    fake_.set_responder([](std::uint32_t can_id, const Bytes& request) {
        const Bytes reply = kx::test::read_reply(request[0], request[1], {request[3]});
        return std::vector<Bytes>{data_frame((can_id & 0xFFFF00) | reply.size(), reply)};
    });
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    std::uint8_t slave = 0x7E;
    const bool judged = made_again_until_premise_held([&] {
        --slave;
        const std::size_t answered = fake_.answered_at().size();
        LogCapture::clear();
        fake_.hold_next_answer();
        auto first = kx::modbus::canfd_read_holding_registers(5, slave, 100, 1, {});
        EXPECT_FALSE(first.ok());
        std::optional<kx::rt::Clock::time_point> gave_up;
        for (const auto& r : LogCapture::records_for(kTarget)) {
            if (r.message.rfind("ZQWL CANFD receive timeout after ", 0) == 0) gave_up = r.at;
        }
        std::thread late([&] { fake_.release_answer(); });
        auto second = kx::modbus::canfd_read_holding_registers(5, slave, 200, 1, {});
        late.join();
        const auto answers = fake_.answered_at();
        if (!gave_up || answers.size() <= answered ||
            answers[answered] - *gave_up >= kx::serial::kLineQuietTime) {
            return false;
        }
        EXPECT_EQ(first.ok() ? "" : first.error().message, "No response from slave");
        EXPECT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(second.ok() ? *second : std::vector<std::uint16_t>{},
                  std::vector<std::uint16_t>{200});
        return true;
    });
    EXPECT_TRUE(judged) << "the fake's late answer never went out within the quiet time of the "
                           "give-up in "
                        << kTries << " tries";
}

TEST_F(ZqwlAdapter, DebugDumpsHideTheFactoryKey) {
    ASSERT_TRUE(open(fake_.path(), 1'000'000, 5'000'000).ok());
    LogCapture::clear();
    const Bytes key_write{0x7E, 0x10, 0x00, 0x5A, 0x00, 0x01, 0x02, 0xC0, 0xDE, 0x11, 0x22, 0x00};
    ASSERT_TRUE(adapter_.send(0, 0x7E, 0x7E050C, key_write).ok());
    bool saw = false;
    for (const auto& r : LogCapture::records_for(kTarget)) {
        EXPECT_EQ(r.message.find("C0, DE"), std::string::npos) << r.message;
        if (r.message.find("<redacted>") != std::string::npos) saw = true;
    }
    EXPECT_TRUE(saw);
}

}  // namespace
