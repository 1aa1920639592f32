// The ZQWL serial framing: encoders and the stream parser on hand-made byte streams.
#include <gtest/gtest.h>

#include <vector>

#include "can/zqwl/zqwl_frame.hpp"
#include "log_capture.hpp"

namespace {

using kx::can::zqwl::ZqwlCanFrame;
using kx::can::zqwl::ZqwlConfigFrame;
using kx::can::zqwl::ZqwlStream;
using kx::log::Level;
using kx::test::LogCapture;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTarget = "kx_tavi3_sdk::can::zqwl";

// Built with the project's own encoder, so the parser tests below rest on EncodesTheDataFrame,
// which pins that encoder to literal bytes.
Bytes data_frame(std::uint32_t can_id, const Bytes& data) {
    return kx::can::zqwl::encode_data_frame(kx::can::zqwl::make_tx_frame(can_id, data));
}

// Builds a 22-byte configuration frame by hand, without the encoder: four header bytes, zeros up
// to byte 19, then the two trailer bytes. An `rw` of 'R' decodes to is_write 0, 'W' to 1.
Bytes config_reply(std::uint8_t func, char rw = 'W') {
    Bytes b{'I', ';', func, static_cast<std::uint8_t>(rw)};
    b.resize(20, 0);
    b.push_back('E');
    b.push_back('.');
    return b;
}

// Joins the parts in order, so that one feed can carry several frames back to back.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Appends before parsing and leaves in `rx` whatever the parser could not finish, so repeated
// calls on the same stream act like successive reads from a line.
void feed(ZqwlStream& s, const Bytes& b) {
    s.rx.insert(s.rx.end(), b.begin(), b.end());
    s.parse();
}

TEST(ZqwlFrame, EncodesTheDataFrame) {
    Bytes data(12);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes got = data_frame(0x7E0108, data);
    // Seven header bytes: start byte, length (0x0C for 12 data bytes), flags with 0x04 marking the
    // extended identifier, then 0x80 for CAN FD and the identifier, high byte first. With the data
    // and the trailer the frame is 7 + 12 + 1 = 20 bytes.
    Bytes want{0x5A, 0x0C, 0x05, 0x80, 0x7E, 0x01, 0x08};
    want.insert(want.end(), data.begin(), data.end());
    want.push_back(0xA5);
    EXPECT_EQ(got, want);
    // a standard identifier has no extended bit
    EXPECT_EQ(data_frame(0x123, {1})[2], 0x01);

    // what decodes comes back whole, channel bits included
    ZqwlCanFrame f = kx::can::zqwl::make_tx_frame(0x7E0108, data);
    // 5 is 101 in binary, so a codec that kept just the lowest channel bit would give back 1 and
    // fail here.
    f.channel = 5;
    auto back = kx::can::zqwl::decode_data_frame(kx::can::zqwl::encode_data_frame(f));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->can_id, 0x7E0108u);
    EXPECT_EQ(back->channel, 5);
    EXPECT_TRUE(back->extended);
    EXPECT_EQ(back->data, data);
}

TEST(ZqwlFrame, EncodesTheConfigFrame) {
    ZqwlConfigFrame f;
    f.is_write = 1;
    f.func_code = 0x42;
    // Four bytes precede the data, so data[2] must appear at byte 6 of the encoded frame.
    f.data[2] = 0x22;
    const auto bytes = kx::can::zqwl::encode_config_frame(f);
    EXPECT_EQ(bytes[0], 'I');
    EXPECT_EQ(bytes[2], 0x42);
    EXPECT_EQ(bytes[3], 'W');
    EXPECT_EQ(bytes[6], 0x22);
    EXPECT_EQ(bytes[20], 'E');
    EXPECT_EQ(bytes[21], '.');
}

TEST(ZqwlFrame, ParserSkipsGarbageHeartbeatsAndBrokenFrames) {
    LogCapture::install();
    // Records left by an earlier test could otherwise satisfy the log checks below.
    LogCapture::clear();
    ZqwlStream s;
    Bytes broken = data_frame(0x010203, {9, 9});
    // Start byte and length stay valid, so the parser gets as far as the trailer check. The frame
    // has 2 + 8 = 10 bytes, which puts the trailer at position 9, counted after the two garbage
    // bytes are gone.
    broken.back() = 0x00;  // wrong trailer
    Bytes heartbeat{0x5A, 0xFF};
    heartbeat.resize(17, 0x33);
    feed(s, concat({{0x00, 0x11}, broken, heartbeat, data_frame(0x7E0108, {1, 2, 3})}));
    EXPECT_TRUE(s.rx.empty());
    auto f = s.frames.take_first();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0x7E0108u);
    EXPECT_EQ(f->second.data, (Bytes{1, 2, 3}));
    // A second frame here would mean that the broken frame or the heartbeat had been taken for
    // data.
    EXPECT_FALSE(s.frames.take_first());
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "Skipping 2 bytes before frame header: [00, 11]"));
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "Invalid frame footer at position 9: 0x00, expected 0xA5"));

    // nothing but garbage: the buffer is cleared
    feed(s, {0x01, 0x02});
    EXPECT_TRUE(s.rx.empty());
    EXPECT_TRUE(
        LogCapture::contains(Level::Warn, kTarget,
                             "No frame header (0x5A) found in buffer, clearing 2 bytes: [01, 02]"));
}

TEST(ZqwlFrame, ParserWaitsForTheRestOfSplitInput) {
    ZqwlStream s;
    Bytes quad{0x5A, 0xFE};
    quad.resize(32, 0x44);
    // The frame is 4 + 8 = 12 bytes and follows a 32-byte heartbeat, 44 in all. The cut at 20
    // falls inside the heartbeat, the one at 36 leaves 36 - 32 = 4 bytes of the frame.
    const Bytes frame = data_frame(0x7E0108, {1, 2, 3, 4});
    const Bytes stream = concat({quad, frame});
    feed(s, Bytes(stream.begin(), stream.begin() + 20));
    EXPECT_EQ(s.rx.size(), 20u);  // the heartbeat is incomplete and stays
    feed(s, Bytes(stream.begin() + 20, stream.begin() + 36));
    EXPECT_EQ(s.rx.size(), 4u);  // heartbeat skipped, frame incomplete
    EXPECT_TRUE(s.frames.empty());
    feed(s, Bytes(stream.begin() + 36, stream.end()));
    EXPECT_TRUE(s.rx.empty());
    EXPECT_EQ(s.frames.size(), 1u);

    const Bytes cfg = config_reply(0x44);
    feed(s, Bytes(cfg.begin(), cfg.begin() + 10));
    EXPECT_TRUE(s.configs.empty());
    feed(s, Bytes(cfg.begin() + 10, cfg.end()));
    ASSERT_EQ(s.configs.size(), 1u);
    EXPECT_EQ(s.configs.front().func_code, 0x44);
    EXPECT_EQ(s.configs.front().is_write, 1);
}

TEST(ZqwlFrame, ParserDropsUndecodableFrames) {
    LogCapture::install();
    LogCapture::clear();
    ZqwlStream s;
    Bytes classic = data_frame(0x100, {1});
    classic[3] &= 0x7F;  // no CAN FD bit
    Bytes bad_footer = config_reply(0x42);
    bad_footer[21] = 'X';
    // The good frame comes last, so it is found only if the parser gets past both rejected ones.
    feed(s, concat({config_reply(0x45), classic, config_reply(0x42, 'R')}));
    EXPECT_TRUE(s.frames.empty());
    ASSERT_EQ(s.configs.size(), 1u);
    EXPECT_EQ(s.configs.front().is_write, 0);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "Failed to decode config frame: Invalid function code: 0x45"));
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "Failed to parse CAN frame: Unsupported protocol: CANFD "
                                     "required"));
    // a config frame with a bad trailer costs one byte, then the rest is garbage
    feed(s, bad_footer);
    EXPECT_TRUE(s.rx.empty());
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "Invalid config frame footer, skipping first byte"));
}

}  // namespace
