/*
 * Runs a slave's firmware update and reports its course, first as lines on standard output and
 * then to the host's notifiers. start_dfu wraps the notifiers in reporters, fills in the wait and
 * passes everything to start_dfu_tavi3, whose status it returns unchanged.
 */
#include "zelko/api/dfu/dfu.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "proto/zelko/enum_traits.hpp"
#include "utils/text_render.hpp"

namespace kx::zelko {

namespace {

// Straight to descriptor 1, so that the line goes out whole at once, whatever buffers the
// interpreter keeps for its own standard output.
void write_stdout(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each round goes on from the bytes already
        // written.
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Giving up quietly keeps a closed output from failing the update, and a return of 0 from
        // looping forever.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string dfu_state_line(std::uint8_t slave_id, proto::DfuState state) {
    return fmt::format("\n[DFU] slave_id={} state={}\n", slave_id, state);
}

std::string dfu_progress_line(std::uint8_t slave_id, float progress) {
    // The carriage return redraws the same line, and the trailing blanks cover what a longer
    // earlier one left; 0.5 shows as 50.0%.
    return fmt::format("\r[DFU] slave_id={} progress={}%      ", slave_id,
                       text::fixed_f32(100.0f * progress, 1));
}

DfuReporters dfu_reporters(std::uint8_t slave_id, DfuStateNotifier on_state,
                           DfuProgressNotifier on_progress) {
    // The closures outlive this call, so they own the notifiers and a copy of the slave id.
    return {
        [slave_id, notify = std::move(on_state)](proto::DfuState state) {
            write_stdout(dfu_state_line(slave_id, state));
            // Calling an empty std::function would throw.
            if (notify) notify(slave_id, state);
        },
        [slave_id, notify = std::move(on_progress)](float progress) {
            write_stdout(dfu_progress_line(slave_id, progress));
            if (notify) notify(slave_id, progress);
        },
    };
}

proto::OtaTarget ota_target_from_number(std::uint8_t number) {
    switch (number) {
        case 2:
            return proto::OtaTarget::MotorFw;
        case 1:
            return proto::OtaTarget::Image;
        default:
            return proto::OtaTarget::MainFw;
    }
}

Status start_dfu(DeviceState& state, std::uint8_t slave_id, const std::string& file_path,
                 std::optional<std::uint64_t> wait_secs, DfuStateNotifier on_state,
                 DfuProgressNotifier on_progress, proto::OtaTarget target,
                 const rt::StopToken& token) {
    // Only an absent wait becomes the default; an explicit 0 is passed on as 0.
    return start_dfu_tavi3(state, slave_id, file_path, wait_secs.value_or(kDefaultDfuWaitSecs),
                           dfu_reporters(slave_id, std::move(on_state), std::move(on_progress)),
                           target, token);
}

}  // namespace kx::zelko
