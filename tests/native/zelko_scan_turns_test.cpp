// The scans of a port take turns by the device its name leads to, as its line is shared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zelko/scan_turns.hpp"

namespace {

namespace fs = std::filesystem;
using kx::zelko::scan_turn;

TEST(ScanTurnsTest, NamesOfOneDeviceShareATurnAndOthersDoNot) {
    // Pseudo-terminals give two real device names without hardware. The masters stay open until
    // the end, because a terminal's name disappears once its master is closed.
    const int one = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int other = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_TRUE(one >= 0 && other >= 0);
    char one_name[128], other_name[128];
    ASSERT_EQ(::ptsname_r(one, one_name, sizeof one_name), 0);
    ASSERT_EQ(::ptsname_r(other, other_name, sizeof other_name), 0);
    std::string templ = (fs::temp_directory_path() / "kx-turn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Must follow mkdtemp, which replaces the X's in `templ` in place.
    const fs::path dir = templ;
    const fs::path link = dir / "hand-line";
    fs::create_symlink(one_name, link);

    struct Case {
        const char* name;
        std::string a, b;
        bool shared;
    };
    // Names that lead nowhere must still compare by their own text: "gone" shares a turn with
    // itself but not with "lost". Both lie in the fresh directory, so neither exists.
    const Case cases[] = {
        {"a terminal and a link to it", one_name, link.string(), true},
        {"two terminals", one_name, other_name, false},
        {"a name that leads nowhere, twice", (dir / "gone").string(), (dir / "gone").string(),
         true},
        {"two names that lead nowhere", (dir / "gone").string(), (dir / "lost").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = scan_turn(c.a);
        const auto b = scan_turn(c.b);
        EXPECT_EQ(a == b, c.shared);
    }
    // Removes the link itself and leaves the terminal it points to alone.
    fs::remove_all(dir);
    ::close(one);
    ::close(other);
}

}  // namespace
