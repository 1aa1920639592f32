// The one interface of the CAN FD adapters, whatever device lies behind them: the channels it
// offers, opening one of them as the CAN FD transport, closing, sending and receiving a frame,
// and the firmware-update flag. Each kind has one process-wide instance (adapter_registry.hpp);
// a test makes its own on a scripted transport.
//
// Every kind the kit drives is a PollingCanFdAdapter: the transmit and receive hooks, with the
// receive loop, are that class's, and the kind supplies one write, one bounded read and what it
// says and decides on its own (CanFdKindRules).
//
// Opening a channel makes the adapter the CAN FD transport of the whole process: its send and
// receive, bound to that channel, go into the hook slots of the register framing and replace
// whatever was there, so the adapter opened last carries the traffic. Every operation of an
// adapter takes its own lock; the hooks are installed after that lock is released, because the
// lock order is hook slot first, adapter second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can/adapter_time.hpp"
#include "can/reply_matching.hpp"
#include "modbus/can_frame.hpp"
#include "modbus/reply_marks.hpp"
#include "utils/result.hpp"
#include "utils/runtime/arrival_order_mutex.hpp"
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
    CanFdAdapter(AdapterTime time, modbus::MasterBytes masters)
        : time_(std::move(time)), marks_(masters) {}

    // The device's share of open(), which installs the hooks once it succeeded.
    virtual Status open_device(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                               std::uint32_t data_baudrate) = 0;

    // One look of the wait for a quiet link on `channel` (modbus::DropReplyFrames): takes the
    // adapter lock, drops the held-back frames that would answer `expected_can_id` and those of
    // a look that reads until the device brings nothing (ending by `until`), keeps every other
    // frame as a receive would, and gives the identifiers of those that went. A closed adapter
    // brings nothing.
    virtual Result<std::vector<modbus::CanFrame>> drop_reply_frames(
        std::uint8_t channel, std::uint32_t expected_can_id, rt::Clock::time_point until) = 0;
    // The longest a receive takes when nothing comes (modbus/reply_marks.hpp).
    virtual rt::Clock::duration receive_limit() const = 0;

    rt::Clock::time_point now() const { return time_.now(); }
    void sleep(rt::Clock::duration d) const { time_.sleep(d); }
    const AdapterTime& time() const { return time_; }

private:
    class ReplyLink;

    AdapterTime time_;
    // The replies owed, and the turns, belong to the adapter, not to one opening: a device
    // opened again on the same bus hears a late reply just as well.
    modbus::ReplyMarks marks_;
    std::atomic<bool> dfu_mode_{false};
};

// What one kind says and decides on its own; the rest of its hooks is PollingCanFdAdapter's.
//
// The Debug lines of a receive are format texts over named fields. Each may name the fields of
// the call: {slave_id} (the hook's argument), {expected_can_id}, {expected_slave},
// {expected_master}, {dfu}, {attempts} and {ms} (twice the attempts, the figure the time-out
// line gives); the received line also those of the frame: {can_id}, {slave}, {master},
// {payload_len} (identifier bits 0..7) and {data} (the loggable form). A text is read when its
// line is made, not when it is compiled, so each kind's tests show every one of its lines.
struct CanFdKindRules {
    std::string_view kind_name;  // see CanFdAdapter::kind_name
    const char* log_target;
    // Whether a frame with identifier `got` answers a request with identifier `expected`, and
    // so which master bytes the kind tells apart.
    bool (*is_reply)(std::uint32_t expected, std::uint32_t got);
    modbus::MasterBytes masters;
    int rx_attempts;  // attempts of a receive while no firmware transfer runs
    // The longest one bounded read of an attempt waits.
    std::chrono::milliseconds read_bound;
    // Whether a failed read is logged (Warn) as "{kind} CANFD receive error: {}" before the
    // receive gives up.
    bool warns_on_read_error;
    std::string_view waiting_text;   // when a receive starts
    std::string_view received_text;  // for each candidate frame
    std::string_view matched_text;   // when the candidate is the reply; none when empty
    std::string_view timeout_text;   // when the attempts are used up
};

// A kind whose hooks poll its device on the thread of the exchange. Transmit: the
// "{kind} CANFD TX" line, then one write under the adapter lock. Receive: up to rx_attempts
// attempts (200 during a firmware transfer), each taking the adapter lock for one fetch_frame
// only; an attempt that brings nothing sleeps (rx_backoff) without the lock, a candidate that is
// not the reply is dropped and the next attempt follows at once, and a failed read ends the call.
// The hook never fails: no reply is (0, no data).
class PollingCanFdAdapter : public CanFdAdapter {
public:
    std::string_view kind_name() const final { return rules_.kind_name; }
    Status send(std::uint8_t channel, std::uint8_t slave_id, std::uint32_t can_id,
                std::vector<std::uint8_t> data) final;
    Result<modbus::CanFrame> receive(std::uint8_t channel, std::uint8_t slave_id,
                                     std::uint32_t expected_can_id, std::uint32_t flag) final;

protected:
    // Every attempt's bounded read and the longest back-off.
    rt::Clock::duration receive_limit() const final;

    PollingCanFdAdapter(AdapterTime time, const CanFdKindRules& rules);

    // What a kind supplies; the first two are called with the adapter lock held.
    //
    // One attempt of a receive: at most one candidate (a data frame, never an error frame),
    // nothing when the attempt brought none, or an error (also for a closed device) that ends
    // the call at once. `attempt` counts from 0.
    virtual Result<std::optional<RxFrame>> fetch_frame(std::uint8_t channel,
                                                       std::uint32_t expected_can_id,
                                                       int attempt) = 0;
    // Writes one frame; an error carries the hook's whole text (send_error wraps a kind's own).
    virtual Status transmit(std::uint8_t channel, std::uint32_t can_id,
                            std::vector<std::uint8_t> data) = 0;
    // A receive used up its attempts: a kind that holds frames back takes the adapter lock and
    // forgets all of them (a kind that holds none does not wait for the lock).
    virtual void forget_held_frames() = 0;

    bool is_reply(std::uint32_t expected_can_id, std::uint32_t got_can_id) const {
        return rules_.is_reply(expected_can_id, got_can_id);
    }
    // "{kind} CANFD send error: {}" around a kind's own error.
    Error send_error(const Error& e) const;

    // The adapter lock: guards the kind's device and the frames it holds back. A hook holds it
    // for one write or one fetch, never while it sleeps; a send waiting for it is served before
    // a receive loop that takes it again.
    rt::ArrivalOrderMutex mutex_;

private:
    const CanFdKindRules rules_;
};

}  // namespace kx::can
