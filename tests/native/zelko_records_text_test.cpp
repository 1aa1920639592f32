// The text form of a tactile sample. Python cannot construct a Tavi3TouchData, so its text is
// checked here on the native record.
#include <gtest/gtest.h>

#include <string>

#include "zelko/records.hpp"

namespace {

using kx::zelko::format_tavi3_touch_data;
using kx::zelko::Tavi3TouchData;

struct TouchTextCase {
    const char* label;
    Tavi3TouchData data;
    std::string text;
};

TEST(Tavi3TouchDataText, NamesModulesByIndexAndWritesListsInBrackets) {
    // Twelve entries, one more than the named modules. Index 10 is the last with a name, PinkyPad,
    // and index 11 must come out as Unknown; the ten before them stay empty but are still written.
    Tavi3TouchData beyond_the_eleven;
    beyond_the_eleven.modules.resize(12);
    beyond_the_eleven.modules[10] = {7};
    beyond_the_eleven.modules[11] = {65535, 0};

    // In each record the first list is the summary and the second the modules. The number after a
    // name is that module's entry count, as in Palm[3]. The summary line is written even when both
    // lists are empty.
    const TouchTextCase cases[] = {
        {"two modules",
         {{5, 0}, {{1, 2, 3}, {}}},
         "Tavi3TouchData {\n  summary: [5, 0]\n  Palm[3]: [1, 2, 3]\n  ThumbTip[0]: []\n}"},
        {"no module entries", {{}, {}}, "Tavi3TouchData {\n  summary: []\n}"},
        {"entries past the last module are Unknown", beyond_the_eleven,
         "Tavi3TouchData {\n  summary: []\n  Palm[0]: []\n  ThumbTip[0]: []\n  ThumbPad[0]: []\n"
         "  IndexTip[0]: []\n  IndexPad[0]: []\n  MiddleTip[0]: []\n  MiddlePad[0]: []\n"
         "  RingTip[0]: []\n  RingPad[0]: []\n  PinkyTip[0]: []\n  PinkyPad[1]: [7]\n"
         "  Unknown[2]: [65535, 0]\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_tavi3_touch_data(c.data), c.text) << c.label;
    }
}

}  // namespace
