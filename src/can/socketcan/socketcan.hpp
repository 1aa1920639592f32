// The SocketCAN adapter: one raw CAN FD socket on a Linux CAN network interface. The interface's
// bit rates are set up outside the kit, so an open configures none; every open makes a new
// socket and closes the one before, on whatever interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can/canfd_adapter.hpp"
#include "can/socketcan/can_interfaces.hpp"
#include "can/socketcan/can_socket.hpp"

namespace kx::can::socketcan {

// `iface`, else ZELKO_SOCKETCAN_IFACE when set and valid UTF-8, else "can0".
std::string resolve_interface_name(const std::optional<std::string>& iface);

class SocketCanAdapter final : public PollingCanFdAdapter {
public:
    explicit SocketCanAdapter(CanSocketOpener open_socket, AdapterTime time = system_adapter_time(),
                              std::filesystem::path net_root = kSysClassNet);
    ~SocketCanAdapter() override;

    // `port` alone when given, whatever it names; else the interfaces that are up and carry
    // CAN FD frames.
    Result<std::vector<CanFdChannel>> list(const std::optional<std::string>& port) override;
    // A name of an existing CAN interface, up or down.
    std::optional<CanFdChannel> channel_named(std::string_view port_name) override;
    // Closes the socket, if any; the hooks stay installed and fail with "SocketCAN device not
    // open".
    void close() override;
    bool is_open() override;
    std::string opening_text(const CanFdChannel& channel,
                             std::uint32_t data_baudrate) const override;

protected:
    // The bit rates play no part.
    Status open_device(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                       std::uint32_t data_baudrate) override;
    Result<std::vector<modbus::CanFrame>> drop_reply_frames(std::uint8_t channel,
                                                            std::uint32_t expected_can_id,
                                                            rt::Clock::time_point until) override;
    // One poll and read of the socket; a closed socket is an error, which the receive does not
    // log.
    Result<std::optional<RxFrame>> fetch_frame(std::uint8_t channel, std::uint32_t expected_can_id,
                                               int attempt) override;
    // A closed socket fails with "SocketCAN device not open", without the send error's wrapper.
    Status transmit(std::uint8_t channel, std::uint32_t can_id,
                    std::vector<std::uint8_t> data) override;
    // No frame is held back: one that is not the reply is lost.
    void forget_held_frames() override {}

private:
    // The open socket; destroying it closes the descriptor with a Debug line.
    struct Socket;

    const CanSocketOpener open_socket_;
    const std::filesystem::path net_root_;
    std::unique_ptr<Socket> socket_;  // guarded by the adapter lock
};

// The process-wide instance, on the system's CAN sockets.
SocketCanAdapter& socketcan_adapter();

}  // namespace kx::can::socketcan
