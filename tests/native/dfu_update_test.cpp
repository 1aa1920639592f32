// The firmware update against a scripted device: the state sequence, the adapters' DFU-mode
// flags and the slave's entry on every way an update ends (completed, failed, cancelled,
// aborted, stalled), and the pure rules of the transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can/adapter_registry.hpp"
#include "eventually.hpp"
#include "ota_peer.hpp"
#include "premise.hpp"
#include "readable_spans.hpp"
#include "transport_slots.hpp"
#include "utils/runtime/runtimes.hpp"
#include "zelko/device.hpp"
#include "zelko/device_ota.hpp"
#include "zelko/dfu_control.hpp"
#include "zelko/firmware_file.hpp"
#include "zelko/ota_protocol.hpp"
#include "zelko/slave_lock_registry.hpp"

namespace {

using kx::proto::DfuState;
using kx::proto::OtaTarget;
using kx::rt::StopToken;
using kx::test::ms;
using kx::test::OtaPeer;
using kx::test::OtaPeerScript;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- pure rules -----------------------------------------------------------------------------

TEST(OtaProtocol, StatusNames) {
    // The gaps matter as much as the names: 9, 15 and 65535 stand for codes outside the known
    // ones, which must come back as "Unknown" rather than as null or a neighbour's text.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0, "Idle"},
        {1, "Ready"},
        {3, "Write OK"},
        {4, "Finish"},
        {9, "Unknown"},
        {10, "ERR_SIZE (firmware size is 0)"},
        {12, "ERR_OVERFLOW (offset + packet > total size)"},
        {14, "ERR_WRITE (flash write failed)"},
        {15, "Unknown"},
        {65535, "Unknown"},
    };
    // The status is streamed into the failure message because every row shares this one line.
    for (const auto& [status, name] : cases) {
        EXPECT_STREQ(kx::zelko::ota_status_name(status), name) << status;
    }
}

// The two transports differ in chunk and window but share the lag limit. The chunk is what sizes
// are padded to, so the totals below depend on the transport as well as on the file.
TEST(OtaProtocol, TransportsAndPaddedTotals) {
    const auto can = kx::zelko::ota_transport(true);
    const auto rtu = kx::zelko::ota_transport(false);
    EXPECT_EQ(can.chunk, 46u);
    EXPECT_EQ(can.window, 2048u);
    EXPECT_EQ(can.lag_limit, 384u);
    EXPECT_EQ(rtu.chunk, 128u);
    EXPECT_EQ(rtu.window, 4096u);
    EXPECT_EQ(rtu.lag_limit, 384u);

    // The total is the size rounded up to whole chunks: 100 bytes need three chunks of 46, hence
    // 138; 128 bytes fill one chunk of 128 exactly and gain nothing; one byte more costs a whole
    // second chunk, 256.
    EXPECT_EQ(kx::zelko::ota_padded_total(100, 46), 138u);
    EXPECT_EQ(kx::zelko::ota_padded_total(128, 128), 128u);
    EXPECT_EQ(kx::zelko::ota_padded_total(129, 128), 256u);
    // A size whose padding would wrap the 32-bit total is no total at all.
    EXPECT_EQ(kx::zelko::ota_padded_total(0xFFFFFFFFull, 128), std::nullopt);
    // Here the size itself is already past 32 bits, before any padding is added.
    EXPECT_EQ(kx::zelko::ota_padded_total(1ull << 32, 46), std::nullopt);
    // 0xFFFFFF80 is the largest multiple of 128 that fits in 32 bits, so a file of up to that size
    // can still be padded without leaving the range.
    EXPECT_EQ(kx::zelko::ota_max_file_size(128), 0xFFFFFF80ull);
    // The limit for a chunk of 46 is itself a multiple of 46: padding it adds nothing, so the
    // largest accepted file still has a total.
    EXPECT_EQ(kx::zelko::ota_padded_total(kx::zelko::ota_max_file_size(46), 46),
              kx::zelko::ota_max_file_size(46));
}

TEST(OtaProtocol, ChunkBlocksCarryTheChunkSizeAndZerosPastTheFile) {
    std::vector<std::uint8_t> file(100);
    // Byte i holds i + 1, so a value tells its place in the file, and no file byte is zero that
    // could be mistaken for padding.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i + 1);
    // Offset 92 is the third chunk of 46, with only 8 file bytes left. The block keeps its full
    // length all the same: 4 leading words and 23 words of data, 27 in all.
    const auto last = kx::zelko::ota_chunk_block(file, 92, 46);
    ASSERT_EQ(last.size(), 27u);
    // The first word is the full chunk size, 46, and not the 8 bytes that really came from the
    // file.
    EXPECT_EQ(std::vector<std::uint16_t>(last.begin(), last.begin() + 4),
              (std::vector<std::uint16_t>{46, 0, 0, 0}));
    // Two bytes share a word, the earlier one in the high half: 93 is 0x5D and 94 is 0x5E.
    EXPECT_EQ(last[4], 0x5D5E);  // bytes 93 and 94
    EXPECT_EQ(last[7], 0x6364);  // the file's last two bytes
    EXPECT_TRUE(std::all_of(last.begin() + 8, last.end(), [](auto w) { return w == 0; }));
    // The same layout with the larger chunk: 4 leading words and 64 words of data.
    EXPECT_EQ(kx::zelko::ota_chunk_block(file, 0, 128).size(), 68u);
}

TEST(OtaProtocol, StatusBlockNeedsFiveWords) {
    EXPECT_EQ(kx::zelko::ota_status_block(std::vector<std::uint16_t>{2, 0, 0, 1}), std::nullopt);
    // Status is word 0, and the offset is words 3 and 4, high half first: 0x0001 and 0x0002 make
    // 0x10002. With four words, as above, the low half is absent, so there is no block rather than
    // a partial offset.
    const auto block =
        kx::zelko::ota_status_block(std::vector<std::uint16_t>{2, 0, 138, 0x0001, 0x0002});
    ASSERT_TRUE(block);
    EXPECT_EQ(block->status, 2);
    EXPECT_EQ(block->offset, 0x10002u);
}

// --- the firmware file ----------------------------------------------------------------------

class TempDir : public ::testing::Test {
protected:
    // The process id and the test's name go into the path so that cases running at the same time
    // in separate processes do not share or delete each other's files.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kx_dfu_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes `size` patterned bytes and returns the path. The stream closes as the function
    // returns, so the caller finds the file complete. A second call with the same name replaces
    // the first file.
    std::string file_of(std::size_t size, const char* name = "fw.bin") {
        const fs::path path = dir / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
        return path.string();
    }

    fs::path dir;
};

using FirmwareFile = TempDir;

TEST_F(FirmwareFile, RefusalsComeBeforeAnyByteIsRead) {
    const std::string missing = (dir / "missing.bin").string();
    const std::string empty = file_of(0, "empty.bin");
    const std::string huge = (dir / "huge.bin").string();
    { std::ofstream out(huge, std::ios::binary); }
    // resize_file needs a file that exists, which is why an empty one is created and closed first.
    // The size is 4294967296, 128 bytes above the limit for chunks of 128.
    fs::resize_file(huge, 1ull << 32);  // sparse: nothing of it is ever read
    const std::string fifo = (dir / "fifo").string();
    // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::pair<std::string, std::string> cases[] = {
        {"", "Firmware file not found: "},
        {missing, "Firmware file not found: " + missing},
        {empty, "Firmware file is empty"},
        {dir.string(), "Is a directory (os error 21)"},
        {huge,
         "Firmware file too large: 4294967296 bytes (the update carries at most 4294967168 "
         "bytes)"},
        {fifo, "Illegal seek (os error 29)"},  // and no wait for a writer
    };
    for (const auto& [path, message] : cases) {
        auto read = kx::zelko::read_firmware_file(path, kx::zelko::ota_max_file_size(128));
        ASSERT_FALSE(read.ok()) << path;
        EXPECT_EQ(read.error().message, message);
    }
    // The same limit lets an ordinary file through, so the refusals above come from the paths and
    // not from the limit passed in.
    auto read = kx::zelko::read_firmware_file(file_of(300), kx::zelko::ota_max_file_size(128));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 300u);
}

// --- the state record -----------------------------------------------------------------------

TEST(DfuControlRecord, SameStateIsNoChangeAndTheFirstChunkReportsTransferOnce) {
    kx::zelko::DfuControl control;
    std::vector<std::string> heard;
    kx::zelko::install_dfu_callbacks(
        control, [&](DfuState s) { heard.push_back("state " + std::to_string(int(s))); },
        [&](float p) { heard.push_back("progress " + std::to_string(p)); });
    {
        // set_dfu_state is called with the control's mutex held, report_transfer_progress without
        // it; the inner scope ends the lock before the progress reports begin.
        std::lock_guard lock(control.mutex);
        kx::zelko::set_dfu_state(control, DfuState::Started);
        kx::zelko::set_dfu_state(control, DfuState::Started);
    }
    // The first report moves the record from Started (2) to Transfer (3) and is heard after that
    // change; the second finds it in Transfer already and brings only its progress.
    kx::zelko::report_transfer_progress(control, 0.5f);
    kx::zelko::report_transfer_progress(control, 1.0f);
    EXPECT_EQ(heard, (std::vector<std::string>{"state 2", "state 3", "progress 0.500000",
                                               "progress 1.000000"}));
}

// --- whole updates --------------------------------------------------------------------------

bool dfu_modes_are(bool raised) {
    // One adapter in the other mode settles the answer. With adapters in mixed modes the result is
    // false for both values of `raised`, so asking for false is not the negation of asking for
    // true; with no adapters it is true for both.
    for (kx::can::CanFdAdapter* adapter : kx::can::canfd_adapters()) {
        if (adapter->dfu_mode() != raised) return false;
    }
    return true;
}

// Tries the entry's lock without waiting. The guard it may get is a temporary that ends with the
// return statement, so the check itself leaves the entry free.
bool slave_entry_free(std::uint8_t slave_id) {
    auto entry = kx::zelko::acquire_slave_lock(slave_id, StopToken{});
    return entry.ok() && (*entry)->try_lock().has_value();
}

// Takes only the control's mutex, not the entry's own lock, so the state can be read while
// something else holds the slave.
DfuState state_of(std::uint8_t slave_id) {
    auto entry = kx::zelko::acquire_slave_lock(slave_id, StopToken{});
    std::lock_guard lock((*entry)->control->mutex);
    return (*entry)->control->state;
}

// The outcome of an abort that holds no thread while it waits, once it comes.
struct AsyncAbort {
    // Must stay declared before `result`, whose initialiser takes the future from it.
    std::promise<kx::Status> outcome;
    std::future<kx::Status> result = outcome.get_future();

    void start(std::uint8_t slave_id, const StopToken& token) {
        // The callback keeps `this`, so the object must stay in place until the outcome has come.
        // A promise takes one value, so each object serves one start.
        kx::zelko::abort_dfu(slave_id, token, kx::rt::bridge_runtime(),
                             [this](kx::Status s) { outcome.set_value(std::move(s)); });
    }
};

// An abort, waited for.
kx::Status abort_dfu(std::uint8_t slave_id) {
    AsyncAbort abort;
    abort.start(slave_id, StopToken{});
    return abort.result.get();
}

class DfuUpdate : public TempDir {
protected:
    // This override replaces the base's, so the directory must be made by an explicit call;
    // without it `dir` would be empty and file_of would write into the working directory.
    void SetUp() override {
        TempDir::SetUp();
        kx::test::clear_transport_slots();
    }

    // An update of a CAN FD context whose link is `peer`, heard in `states` and `progress`;
    // `flags` records, at each state report, whether every adapter was in DFU mode.
    kx::Status update(OtaPeer& peer, std::uint8_t slave_id, std::size_t file_size,
                      OtaTarget target = OtaTarget::MainFw, const StopToken& token = StopToken{},
                      std::function<void(float)> on_progress = {}) {
        // The CAN FD protocol fixes the transfer's figures for the cases below: chunks of 46 bytes
        // and a window of 2048.
        auto state = kx::zelko::device_state_for_protocol(kx::proto::ZelkoProtocolType::CanFd, 1);
        state.bus.link = std::make_unique<kx::test::OtaPeerLink>(peer);
        kx::zelko::DfuReporters reporters{[this](DfuState s) {
                                              states.push_back(s);
                                              flags.push_back(dfu_modes_are(true));
                                          },
                                          [this, on_progress](float p) {
                                              progress.push_back(p);
                                              if (on_progress) on_progress(p);
                                          }};
        return kx::zelko::start_dfu_tavi3(state, slave_id, file_of(file_size), 5,
                                          std::move(reporters), target, token);
    }

    // Reports pile up over successive updates in one test; a case that looks at one update alone
    // has to clear them first.
    std::vector<DfuState> states;
    // Pushed together with `states`, so equal indexes belong to the same report.
    std::vector<bool> flags;
    std::vector<float> progress;
};

TEST_F(DfuUpdate, CompletedUpdateRaisesTheFlagsWhileItRunsOnly) {
    OtaPeer peer;
    const kx::Status done = update(peer, 40, 100);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(states, (std::vector<DfuState>{DfuState::Starting, DfuState::Started,
                                             DfuState::Transfer, DfuState::Completed}));
    EXPECT_EQ(flags, (std::vector<bool>{true, true, true, true}));
    // 100 bytes are padded to 138, and progress is counted against that total: three chunks give
    // 46, 92 and 138 of 138.
    EXPECT_EQ(progress, (std::vector<float>{46.0f / 138.0f, 92.0f / 138.0f, 1.0f}));
    // Command 1 opens the update and 3 closes a completed one; an aborted one ends with 4 instead,
    // as the cases below show.
    EXPECT_EQ(peer.commands(), (std::vector<std::uint16_t>{1, 3}));
    EXPECT_TRUE(dfu_modes_are(false));
    EXPECT_TRUE(slave_entry_free(40));
}

TEST_F(DfuUpdate, FailedSetUpLowersTheFlagsAndKeepsStartingUntilAborted) {
    OtaPeer peer(OtaPeerScript{.echoes_target = false});
    const kx::Status failed = update(peer, 41, 100, OtaTarget::MotorFw);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "Failed to confirm OTA target MotorFw. Device may not support target-based OTA "
              "(V1.1+ required).");
    // The failure leaves the record in Starting although the flags and the entry are released.
    // That state alone refuses the next update, and an abort moves it to Aborted, from which an
    // update may start again.
    EXPECT_EQ(state_of(41), DfuState::Starting);
    EXPECT_TRUE(dfu_modes_are(false));
    EXPECT_TRUE(slave_entry_free(41));
    EXPECT_TRUE(peer.commands().empty());

    OtaPeer next;
    const kx::Status refused = update(next, 41, 100);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "DFU not available, current state: Starting");
    ASSERT_TRUE(abort_dfu(41).ok());
    EXPECT_EQ(state_of(41), DfuState::Aborted);
    EXPECT_TRUE(update(next, 41, 100).ok());
}

TEST_F(DfuUpdate, CancelledTransferSendsNothingAndLowersTheFlags) {
    OtaPeer peer;
    const StopToken token = StopToken::root();
    // The stop is asked for from the progress report, so it falls inside the transfer: 1000 bytes
    // make 22 chunks, and the first report comes long before the last of them.
    const kx::Status cancelled =
        update(peer, 42, 1000, OtaTarget::MainFw, token, [&](float) { token.request_stop(); });
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is_cancelled());
    // Unlike an abort, a cancelled token neither moves the record to Aborted nor sends command 4.
    EXPECT_EQ(state_of(42), DfuState::Transfer);
    EXPECT_EQ(peer.commands(), (std::vector<std::uint16_t>{1}));
    EXPECT_TRUE(dfu_modes_are(false));
    EXPECT_TRUE(slave_entry_free(42));
}

TEST_F(DfuUpdate, AbortStopsARunningTransferAndTellsTheDevice) {
    OtaPeer peer(OtaPeerScript{.chunk_time = 2ms});
    std::thread aborter;
    const kx::Status aborted = update(peer, 43, 5000, OtaTarget::MainFw, StopToken{}, [&](float) {
        // Progress is reported repeatedly, but only the first report may start the thread:
        // assigning to a std::thread that is still joinable ends the process. The abort has a
        // thread of its own because it waits for the slave's entry, which the running update
        // holds; waiting inside the report would block the transfer it waits for.
        if (!aborter.joinable()) {
            aborter = std::thread([&peer] {
                EXPECT_TRUE(abort_dfu(43).ok());
                // The case holds as written where the abort came while the transfer ran: the
                // device had not taken the whole image by the moment it was told.
                if (const std::uint32_t taken = peer.offset(); taken >= 5000u) {
                    kx::test::premise_missed("the abort came once the device had taken " +
                                             std::to_string(taken) + " of the image's 5000 bytes");
                }
            });
        }
    });
    // Joined before the first ASSERT, which may return early: destroying a joinable thread ends
    // the process, and the thread still uses `peer`.
    aborter.join();
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error().message, "Tavi3 OTA aborted by tavi3_abort_dfu");
    EXPECT_EQ(states.back(), DfuState::Aborted);
    EXPECT_LT(peer.offset(), 5000u);
    EXPECT_EQ(peer.commands(), (std::vector<std::uint16_t>{1, 4}));
    EXPECT_EQ(state_of(43), DfuState::Aborted);
    EXPECT_TRUE(dfu_modes_are(false));
    EXPECT_TRUE(slave_entry_free(43));
}

TEST_F(DfuUpdate, FlowControlWaitIsBounded) {
    struct Case {
        std::uint8_t slave_id;
        OtaPeerScript script;
        std::string message;
    };
    // Sending goes on until the lead passes the window of 2048, which takes 45 chunks, 2070 bytes.
    // Stalled at 460, the device is left behind at 460 + 2070 = 2530. The silent one never
    // reported an offset, so the lead counts from 0 and sending stops at 2070.
    const Case cases[] = {
        {44,
         {.stall_at = 460},
         "OTA transfer stalled: device offset 460 has not advanced for 3s (offset 2530, window "
         "2048)"},
        {45,
         {.silent_from = 460},
         "Device stopped answering during OTA transfer: no status for 3s at offset 2070 (device "
         "offset 0)"},
    };
    // Each case uses its own slave id, so it starts from a record the other has not touched.
    for (const Case& c : cases) {
        OtaPeer peer(c.script);
        states.clear();
        const auto start = std::chrono::steady_clock::now();
        const kx::Status stalled = update(peer, c.slave_id, 10000);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(stalled.ok());
        EXPECT_EQ(stalled.error().message, c.message);
        // The lower bound shows that the device got its whole time to recover, the upper one that
        // the wait ends; the 5 s on top leave room for a slow machine.
        EXPECT_GE(ms(took), ms(kx::zelko::kOtaFlowControlLimit));
        EXPECT_LT(ms(took), ms(kx::zelko::kOtaFlowControlLimit + 5s));
        EXPECT_EQ(states.back(), DfuState::Aborted);
        EXPECT_EQ(peer.commands().back(), 4);
        EXPECT_TRUE(dfu_modes_are(false));
        EXPECT_TRUE(slave_entry_free(c.slave_id));
    }
}

TEST(AsyncAbortDfu, StopsTheUpdateThenWaitsInTheEntrysQueueUntilItsTokenStops) {
    auto entry = kx::zelko::acquire_slave_lock(50, StopToken{});
    ASSERT_TRUE(entry.ok());
    {
        std::lock_guard lock((*entry)->control->mutex);
        (*entry)->control->state = DfuState::Idle;  // the registry outlives a repeated run
    }
    const StopToken update_scope = StopToken::root();
    // Registers the scope in the slave's control, where an abort finds it. No transfer runs here:
    // this registration and the lock below play the running update.
    const kx::zelko::RegisteredDfuUpdate update((*entry)->control, update_scope);
    auto held = (*entry)->lock(StopToken{});
    ASSERT_TRUE(held.ok());

    const StopToken cancelled_token = StopToken::root();
    AsyncAbort kept, cancelled;
    kept.start(50, StopToken{});
    cancelled.start(50, cancelled_token);
    // Both aborts must be queued before one is cancelled; otherwise the token could stop before
    // its abort had begun to wait.
    EXPECT_TRUE(kx::test::eventually([&] { return (*entry)->queued() == 2u; }));
    EXPECT_TRUE(update_scope.stop_requested());  // told to stop before the abort waits

    cancelled_token.request_stop();
    ASSERT_EQ(cancelled.result.wait_for(5s), std::future_status::ready);
    const kx::Status left = cancelled.result.get();
    ASSERT_FALSE(left.ok());
    EXPECT_TRUE(left.error().is_cancelled());
    // Cancelling one waiter must not release the other, and the state stays Idle because an abort
    // records Aborted only once it has the entry.
    EXPECT_EQ(kept.result.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(state_of(50), DfuState::Idle);

    // Releasing the entry lets the remaining abort through; it sets the state and gives the entry
    // back in turn, which the last check confirms.
    held->unlock();
    ASSERT_EQ(kept.result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(kept.result.get().ok());
    EXPECT_EQ(state_of(50), DfuState::Aborted);
    EXPECT_TRUE(slave_entry_free(50));
}

}  // namespace
