// The registry of lines: every opener of one device shares one line, whatever path named the
// device, and the line goes when its last opener lets go, unless a mark on it stands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "eventually.hpp"
#include "serial/line_lock.hpp"

namespace {

using kx::rt::StopToken;
using kx::serial::Question;
using kx::serial::SharedLine;
using kx::test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An open descriptor, closed at the end of the test.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

Fd open_path(const std::string& path) {
    return Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// A pseudo-terminal; `path` names its terminal end, a character device like a serial port.
struct Pty {
    Pty() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        char name[128];
        if (master.get() >= 0 && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0 &&
            ::ptsname_r(master.get(), name, sizeof name) == 0) {
            path = name;
        }
    }
    Fd master;
    std::string path;
};

struct TempDir {
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "kx-line-XXXXXX").string();
        path = ::mkdtemp(templ.data()) ? templ : "";
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// A pseudo-terminal that a second name (a symbolic link) also names.
struct PtyWithLink : Pty {
    PtyWithLink() {
        if (path.empty() || dir.path.empty()) return;
        link = dir.path / "hand-line";
        std::error_code failed;
        fs::create_symlink(path, link, failed);
        if (failed) path.clear();
    }
    TempDir dir;
    fs::path link;
};

// Two lines are one when a turn on the first keeps the second from being taken.
bool same_line(const SharedLine& a, const SharedLine& b) {
    auto turn = a.try_take();
    return turn && !b.try_take();
}

TEST(LineLockTest, OpenersOfOneDeviceShareALineWhateverNamesIt) {
    PtyWithLink pty;
    ASSERT_FALSE(pty.path.empty());
    const fs::path& link = pty.link;
    Fd first = open_path(pty.path);
    Fd again = open_path(pty.path);
    Fd by_link = open_path(link.string());
    ASSERT_TRUE(first.get() >= 0 && again.get() >= 0 && by_link.get() >= 0);

    const SharedLine a = SharedLine::of_descriptor(first.get());
    const SharedLine b = SharedLine::of_descriptor(again.get());
    const SharedLine c = SharedLine::of_descriptor(by_link.get());
    EXPECT_TRUE(a.shares_with(b));
    EXPECT_TRUE(a.shares_with(c));
    EXPECT_TRUE(same_line(a, c));
    // What one exchange leaves on the line, the next one of any opener finds.
    {
        auto turn = b.try_take();
        ASSERT_TRUE(turn);
        (*turn)->late_replies.expect({7}, kx::rt::Clock::now());
    }
    auto turn = c.try_take();
    ASSERT_TRUE(turn);
    EXPECT_TRUE((*turn)->late_replies.owed(7, Question::Other).has_value());
}

TEST(LineLockTest, DevicesAndFilesAreKnownByWhatTheyAre) {
    Pty one, other;
    ASSERT_FALSE(one.path.empty() || other.path.empty());
    TempDir dir;
    const fs::path file = dir.path / "file";
    const fs::path hard_link = dir.path / "same-file";
    const fs::path different = dir.path / "another-file";
    for (const auto& p : {file, different}) Fd(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    fs::create_hard_link(file, hard_link);

    struct Case {
        const char* name;
        std::string a, b;
        bool shared;
    };
    const Case cases[] = {
        {"two terminals", one.path, other.path, false},
        {"a file under two names", file.string(), hard_link.string(), true},
        {"two files", file.string(), different.string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fd fa = open_path(c.a), fb = open_path(c.b);
        ASSERT_TRUE(fa.get() >= 0 && fb.get() >= 0);
        const SharedLine a = SharedLine::of_descriptor(fa.get());
        const SharedLine b = SharedLine::of_descriptor(fb.get());
        EXPECT_EQ(a.shares_with(b), c.shared);
        EXPECT_EQ(same_line(a, b), c.shared);
    }
}

TEST(LineLockTest, TheLineGoesWithItsLastOpener) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Fd fd = open_path(pty.path);
    const std::size_t before = kx::serial::shared_line_count();
    // Handles let go of by taking none's place.
    SharedLine a = SharedLine::of_descriptor(fd.get());
    SharedLine b = SharedLine::of_descriptor(fd.get());
    EXPECT_EQ(kx::serial::shared_line_count(), before + 1);
    a = SharedLine();
    EXPECT_EQ(kx::serial::shared_line_count(), before + 1);
    // A turn outlives its opener's handle: the line stays while the turn holds it.
    auto turn = b.try_take();
    b = SharedLine();
    EXPECT_EQ(kx::serial::shared_line_count(), before + 1);
    turn.reset();
    EXPECT_EQ(kx::serial::shared_line_count(), before);
    // Opened again, the device gets a fresh line.
    const SharedLine again = SharedLine::of_descriptor(fd.get());
    EXPECT_EQ(kx::serial::shared_line_count(), before + 1);
    EXPECT_TRUE(again.try_take());
}

// A mark on a line outlives the line's openers: whoever opens the device again, by any name,
// finds it until its quiet time has passed. A line that nobody holds and that keeps no mark that
// still owes a quiet time is forgotten.
TEST(LineLockTest, AMarkOutlivesTheLinesOpenersUntilItsQuietTimeHasPassed) {
    PtyWithLink pty;
    ASSERT_FALSE(pty.path.empty());
    const fs::path& link = pty.link;
    Fd fd = open_path(pty.path);
    // The lines that earlier tests marked have been forgotten by now.
    std::this_thread::sleep_for(kx::serial::kLineQuietTime);
    const std::size_t known = kx::serial::known_line_count();
    const auto marked_at = kx::rt::Clock::now();
    {
        const SharedLine only = SharedLine::of_descriptor(fd.get());
        auto turn = only.try_take();
        ASSERT_TRUE(turn);
        (*turn)->late_replies.expect({7}, marked_at);
    }
    EXPECT_EQ(kx::serial::known_line_count(), known + 1) << "kept for its mark";
    {
        Fd by_link = open_path(link.string());
        const SharedLine again = SharedLine::of_descriptor(by_link.get());
        auto turn = again.try_take();
        ASSERT_TRUE(turn);
        EXPECT_EQ((*turn)->late_replies.owed(7, Question::Other), marked_at);
    }
    std::this_thread::sleep_until(marked_at + kx::serial::kLineQuietTime);
    // Forgotten at the registry's next look, such as another opening.
    {
        const SharedLine unmarked = SharedLine::of_descriptor(fd.get());
        auto turn = unmarked.try_take();
        ASSERT_TRUE(turn);
        EXPECT_FALSE((*turn)->late_replies.any());
    }
    EXPECT_EQ(kx::serial::known_line_count(), known);
}

// A line whose speed is not physical (a pseudo-terminal, a USB CDC-ACM device, a network serial
// bridge) carries a late reply whole whatever speed it stands at: a mark holds across every
// change of speed, and a change only makes the next request flush the input.
TEST(LineLockTest, AMarkHoldsWhateverSpeedTheLineStandsAt) {
    constexpr char kRule[] = "a request takes only the answer to itself, at any speed";
    const auto now = kx::rt::Clock::now();
    kx::serial::LineState line;
    line.speed_set(5'000'000);
    line.flush_due = false;
    line.late_replies.expect({0x7F}, now);

    for (std::uint32_t baud : {1'000'000u, 5'000'000u}) {
        line.changing_speed();
        EXPECT_TRUE(line.flush_due);
        line.speed_set(baud);
        EXPECT_EQ(line.late_replies.owed(0x7F, Question::Other), now) << kRule << " " << baud;
        EXPECT_FALSE(line.late_replies.all_quiet(now)) << kRule << " " << baud;
    }
    EXPECT_TRUE(line.late_replies.all_quiet(now + kx::serial::kLineQuietTime));
}

// Which marks a request waits for: a presence probe need not wait for the marks of other
// probes (their late replies are true answers to it), but for every other mark; any other
// request waits for every mark whose reply could pass for its answer.
TEST(LineLockTest, APresenceProbeWaitsForEveryMarkButAProbesOwn) {
    using kx::serial::LateReply;
    using kx::serial::ReplyAddress;
    struct Case {
        const char* name;
        LateReply mark;
        ReplyAddress accepted;
        Question asked;
        bool waits;
    };
    const Case cases[] = {
        {"a probe after a probe of its slave",
         {0x7E, Question::Presence},
         0x7E,
         Question::Presence,
         false},
        {"a probe after a broadcast probe",
         {{}, Question::Presence},
         0x7E,
         Question::Presence,
         false},
        {"a broadcast probe after a probe",
         {0x7F, Question::Presence},
         {},
         Question::Presence,
         false},
        {"a read after a probe", {0x7E, Question::Presence}, 0x7E, Question::Other, true},
        {"a read after a broadcast probe", {{}, Question::Presence}, 0x7E, Question::Other, true},
        {"a probe after a read", {0x7E, Question::Other}, 0x7E, Question::Presence, true},
        {"a probe after stale bytes", kx::serial::kStaleBytes, 0x7E, Question::Presence, true},
        {"a probe of another slave after a read",
         {0x7F, Question::Other},
         0x7E,
         Question::Presence,
         false},
        {"a broadcast probe after a read", {0x7F, Question::Other}, {}, Question::Presence, true},
    };
    const auto now = kx::rt::Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx::serial::LateReplies marks;
        marks.expect(c.mark, now);
        EXPECT_EQ(marks.quiet_for(c.accepted, c.asked, now), !c.waits);
        EXPECT_TRUE(marks.quiet_for(c.accepted, c.asked, now + kx::serial::kLineQuietTime));
        EXPECT_FALSE(marks.all_quiet(now)) << "the line keeps every mark";
    }
}

// A mark whose moment is still ahead (a probe's, from its bound): it holds back the requests it
// could pass for until a quiet time after that moment, and a look at an empty line before then
// does not let it go.
TEST(LineLockTest, AMarkDatedAheadHoldsUntilAQuietTimeAfterItsMoment) {
    const auto now = kx::rt::Clock::now();
    const auto bound = now + 100ms;
    kx::serial::LateReplies marks;
    marks.expect({0x7E, Question::Presence}, bound);
    marks.found_empty(now);
    marks.found_empty(bound + kx::serial::kLineQuietTime - 1ms);
    EXPECT_TRUE(marks.any());
    EXPECT_EQ(marks.owed(0x7E, Question::Other), bound);
    EXPECT_FALSE(marks.quiet_for(0x7E, Question::Other, bound + kx::serial::kLineQuietTime - 1ms));
    EXPECT_TRUE(marks.quiet_for(0x7E, Question::Other, bound + kx::serial::kLineQuietTime));
    EXPECT_FALSE(marks.all_quiet(now + kx::serial::kLineQuietTime));
    marks.found_empty(bound + kx::serial::kLineQuietTime);
    EXPECT_FALSE(marks.any());
}

TEST(LineLockTest, WaitingForTheLineIsAStopPoint) {
    const SharedLine line = SharedLine::unshared();
    const SharedLine other = SharedLine::unshared();
    EXPECT_FALSE(line.shares_with(other));
    auto held = line.try_take();
    ASSERT_TRUE(held);

    const StopToken stop = StopToken::root();
    std::atomic<bool> cancelled{false};
    std::thread gives_up([&] {
        auto turn = line.take(stop);
        cancelled = !turn.ok() && turn.error().is_cancelled();
    });
    bool second_got_it = false;
    std::thread waits([&] { second_got_it = line.take(StopToken()).ok(); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    gives_up.join();
    EXPECT_TRUE(cancelled.load());
    held.reset();
    waits.join();
    EXPECT_TRUE(second_got_it);
    // Without a line (a closed port's), no turn is given.
    EXPECT_FALSE(SharedLine().try_take());
    EXPECT_FALSE(SharedLine().take(StopToken()).ok());
}

}  // namespace
