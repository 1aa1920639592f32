// The one interface of the CAN FD adapters, whatever device lies behind them: the channels it
// offers, opening one of them as the CAN FD transport, closing, sending and receiving a frame,
// and the firmware-update flag. Each kind has one process-wide instance (adapter_registry.hpp);
// a test makes its own on a scripted transport.
//
// Opening a channel makes the adapter the CAN FD transport of the whole process: its send and
// receive, bound to that channel, go into the hook slots of the register framing and replace
// whatever was there, so the adapter opened last carries the traffic. Every operation of an
// adapter takes its own lock; the hooks are installed after that lock is released, because the
// lock order is hook slot first, adapter second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can/adapter_time.hpp"
#include "modbus/can_frame.hpp"
#include "modbus/reply_marks.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::can {

// One channel an adapter can open: the port name that a found hand's record carries ("can0",
// "kestrix:1", "/dev/ttyACM0") and the adapter's own number for the channel.
struct CanFdChannel {
    std::string port_name;
    std::uint8_t number = 0;
};

class CanFdAdapter {
public:
    CanFdAdapter(const CanFdAdapter&) = delete;
    CanFdAdapter& operator=(const CanFdAdapter&) = delete;
    virtual ~CanFdAdapter() = default;

    // How log lines name the kind: "SocketCAN", "Kestrix", "ZQWL".
    virtual std::string_view kind_name() const = 0;

    // The channels discovery probes, in order; `port` (the one a scan was asked for) narrows
    // them as the kind understands a port name.
    virtual Result<std::vector<CanFdChannel>> list(const std::optional<std::string>& port) = 0;

    // The channel that a found hand's port name stands for, when it names one of this kind's.
    virtual std::optional<CanFdChannel> channel_named(std::string_view port_name) = 0;

    // Opens the device (or reuses it, as the kind does), sets `channel` up at the two bit rates
    // and installs the hooks bound to that channel.
    Status open(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                std::uint32_t data_baudrate);

    // Never fails, and closing a closed adapter is harmless. Only the kinds whose hooks would
    // reach a released device take them out again.
    virtual void close() = 0;
    virtual bool is_open() = 0;

    // The transmit hook of `channel`; an error carries the kind's "... send error: {}" text.
    virtual Status send(std::uint8_t channel, std::uint8_t slave_id, std::uint32_t can_id,
                        std::vector<std::uint8_t> data) = 0;
    // The receive hook of `channel`: the frame accepted as the reply to `expected_can_id`, or
    // (0, no data) when none came. It never fails; `flag` is not read.
    virtual Result<modbus::CanFrame> receive(std::uint8_t channel, std::uint8_t slave_id,
                                             std::uint32_t expected_can_id, std::uint32_t flag) = 0;

    // Raised while a firmware transfer runs, so that a receive keeps polling far longer; a
    // receive reads it once, when it starts.
    bool dfu_mode() const { return dfu_mode_.load(std::memory_order_acquire); }
    void set_dfu_mode(bool raised) { dfu_mode_.store(raised, std::memory_order_release); }

    // What discovery's Debug line says it failed to open: "SocketCAN CANFD can0", "Kestrix
    // CANFD channel 1 at 5000000 bps".
    virtual std::string opening_text(const CanFdChannel& channel,
                                     std::uint32_t data_baudrate) const = 0;

    // Whether discovery closes the adapter after a failed opening and once more after each
    // channel: set where the channels share one device that a failed opening leaves open.
    virtual bool closes_between_channels() const { return false; }

protected:
    explicit CanFdAdapter(AdapterTime time) : time_(std::move(time)) {}

    // The device's share of open(), which installs the hooks once it succeeded.
    virtual Status open_device(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                               std::uint32_t data_baudrate) = 0;

    // One look of the drain of a dirty reply identifier on `channel` (see DropReplyFrames).
    virtual Result<std::size_t> drop_reply_frames(std::uint8_t channel,
                                                  std::uint32_t expected_can_id,
                                                  rt::Clock::time_point until) = 0;

    rt::Clock::time_point now() const { return time_.now(); }
    void sleep(rt::Clock::duration d) const { time_.sleep(d); }
    const AdapterTime& time() const { return time_; }

private:
    AdapterTime time_;
    // The marks of abandoned exchanges belong to the adapter, not to one opening: a device
    // opened again on the same bus hears a late reply just as well.
    modbus::ReplyMarks marks_;
    std::atomic<bool> dfu_mode_{false};
};

}  // namespace kx::can
