// The tactile module table and register map, the decoding of touch register words, and the
// planning of a full matrix read: which requests a mask and point counts make, and where the
// values of a merged reply go.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/api/touch/tavi3_touch_plan.hpp"

namespace {

using namespace kx::zelko;
using kx::proto::MatrixTouchOutputMode;
using kx::proto::MatrixTouchTareStatus;
using kx::proto::TouchDataMode;
using kx::proto::TouchModuleValueType;
using Words = std::vector<std::uint16_t>;

TEST(TouchModuleTable, BasesCountsAndNames) {
    const std::uint16_t pressure_total =
        std::accumulate(kTouchModules.begin(), kTouchModules.end(), std::uint16_t{0},
                        [](std::uint16_t sum, const TouchModuleRow& row) {
                            // Adding two 16-bit values promotes them to int, so the sum is
                            // narrowed back explicitly to the accumulator's type.
                            return static_cast<std::uint16_t>(sum + row.pressure_count);
                        });
    EXPECT_EQ(pressure_total, 416);
    for (std::uint8_t m = 0; m < kTouchModuleCount; ++m) {
        SCOPED_TRACE(int{m});
        // The matrix data blocks lie 60 registers apart whatever a module's own point count is.
        // Module 10 starts at 5240 + 600 = 5840, the address the read plans below expect.
        EXPECT_EQ(touch_module(m).matrix_data_base, 5240 + 60 * m);
        // The last module has no successor, so the comparison with the next row has to stop one id
        // earlier.
        if (m < kMaxTouchModuleId) {
            const TouchModuleRow& next = touch_module(static_cast<std::uint8_t>(m + 1));
            // Gaps between the arrays are allowed, overlaps are not: module 2 takes 57 registers
            // from 4290, so module 3 may start at 4347 or later.
            EXPECT_LE(touch_module(m).pressure_base + touch_module(m).pressure_count,
                      next.pressure_base)
                << "pressure arrays do not overlap";
        }
    }
    EXPECT_EQ(touch_module(2).pressure_base, 4290);
    EXPECT_EQ(touch_module(2).pressure_count, 57);
    EXPECT_EQ(touch_module(3).name, "IndexTip");
    EXPECT_EQ(touch_module(10).name, "PinkyPad");
    EXPECT_EQ(touch_module(10).pressure_base, 4700);
}

TEST(TouchModuleTable, ModuleIdsAboveTenAreRefused) {
    EXPECT_TRUE(check_module_id(0).ok());
    EXPECT_TRUE(check_module_id(10).ok());
    // 11 is the first id refused and 255 the largest a byte can hold.
    for (int id : {11, 255}) {
        kx::Status s = check_module_id(static_cast<std::uint8_t>(id));
        // Must end the test on failure, because the next line reads the error that only a refused
        // status carries.
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, "module_id must be 0..10, got " + std::to_string(id));
    }
}

TEST(TouchRegisters, ModuleTenSitsAtTheEndOfEveryMatrixRow) {
    EXPECT_EQ(matrix_serial_number_register(10), 5163);
    // The serial number of module 10 runs from 5163 to 5178, which is 16 registers with both ends
    // counted.
    EXPECT_EQ(matrix_serial_number_register(10) + kMatrixTouchSerialNumberLength - 1, 5178);
    EXPECT_EQ(module_register(kMatrixTouchRestartBase, 10), 5190);
    EXPECT_EQ(module_register(kMatrixTouchPointCountBase, 10), 5201);
    EXPECT_EQ(module_register(kMatrixTouchOutputModeBase, 10), 5213);
    EXPECT_EQ(module_register(kMatrixTouchTareBase, 10), 5225);
    EXPECT_EQ(module_register(kMatrixTouchTareStatusBase, 10), 5237);
    // The flag selects one of two separate enable rows. The same module id lands at 5910 with true
    // and at 4010 with false.
    EXPECT_EQ(module_register(touch_enable_base(true), 10), 5910);
    EXPECT_EQ(module_register(touch_enable_base(false), 10), 4010);
    EXPECT_EQ(module_register(kTouchClearBase, 10), 4022);
    EXPECT_EQ(module_register(kPressureTouchForceTareBase, 10), 4036);
}

// Register word, and what each decoder makes of it: only the low byte counts.
struct DecodeCase {
    // Words from 256 up test that the high byte is dropped: 257 is 0x0101, its low byte is 1, and
    // so its row equals the row for 1.
    std::uint16_t word;
    TouchDataMode data_mode;
    TouchModuleValueType value_type;
    MatrixTouchOutputMode output_mode;
    MatrixTouchTareStatus tare_status;
};

TEST(TouchDecoding, LowByteDecidesEveryEnumeration) {
    using enum TouchDataMode;
    // A low byte that an enumeration does not know falls back to the same result as 0 instead of
    // failing. Word 2 shows the difference between the decoders: it means Force and BusyOrFailed
    // for two of them, but is unknown to the data mode and the output mode, which return their
    // fallback.
    const DecodeCase cases[] = {
        {0, TactileArray, TouchModuleValueType::AdcValue, MatrixTouchOutputMode::AdcValue,
         MatrixTouchTareStatus::NotTared},
        {1, ForceSummary, TouchModuleValueType::RawValue, MatrixTouchOutputMode::Force,
         MatrixTouchTareStatus::Tared},
        {2, TactileArray, TouchModuleValueType::Force, MatrixTouchOutputMode::AdcValue,
         MatrixTouchTareStatus::BusyOrFailed},
        {3, TactileArray, TouchModuleValueType::AdcValue, MatrixTouchOutputMode::AdcValue,
         MatrixTouchTareStatus::NotTared},
        {255, TactileArray, TouchModuleValueType::AdcValue, MatrixTouchOutputMode::AdcValue,
         MatrixTouchTareStatus::NotTared},
        {256, TactileArray, TouchModuleValueType::AdcValue, MatrixTouchOutputMode::AdcValue,
         MatrixTouchTareStatus::NotTared},
        {257, ForceSummary, TouchModuleValueType::RawValue, MatrixTouchOutputMode::Force,
         MatrixTouchTareStatus::Tared},
        {258, TactileArray, TouchModuleValueType::Force, MatrixTouchOutputMode::AdcValue,
         MatrixTouchTareStatus::BusyOrFailed},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(decode_touch_data_mode(c.word), c.data_mode);
        EXPECT_EQ(decode_touch_module_value_type(c.word), c.value_type);
        EXPECT_EQ(decode_matrix_output_mode(c.word), c.output_mode);
        EXPECT_EQ(decode_matrix_tare_status(c.word), c.tare_status);
    }
}

TEST(TouchDecoding, ModuleValueTypeOnAMatrixHand) {
    EXPECT_EQ(output_mode_of(TouchModuleValueType::Force), MatrixTouchOutputMode::Force);
    // Three value types map onto two output modes, so the conversion loses information: RawValue
    // becomes AdcValue and comes back as AdcValue, not as RawValue.
    EXPECT_EQ(output_mode_of(TouchModuleValueType::RawValue), MatrixTouchOutputMode::AdcValue);
    EXPECT_EQ(output_mode_of(TouchModuleValueType::AdcValue), MatrixTouchOutputMode::AdcValue);
    EXPECT_EQ(value_type_of(MatrixTouchOutputMode::Force), TouchModuleValueType::Force);
    EXPECT_EQ(value_type_of(MatrixTouchOutputMode::AdcValue), TouchModuleValueType::AdcValue);
}

TEST(TouchEnableMask, WordsAndMasks) {
    // 0x0405 has bits 0, 2 and 10 set, and word i of the result is bit i, so the ones stand at
    // indexes 0, 2 and 10.
    EXPECT_EQ(enable_words(0x0405), (Words{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(enable_words(0xF801), (Words{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "bits 11..15 go nowhere";
    EXPECT_EQ(enable_words(0xFFFF), Words(11, 1));
    // Any non-zero word is on, 256 included; missing words and words past the 11th count not.
    EXPECT_EQ(enabled_mask(Words{1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}), 0x405);
    // Here the whole word counts, unlike in the decoders above: 256 has a low byte of 0 and still
    // switches module 0 on.
    EXPECT_EQ(enabled_mask(Words{256, 0, 1}), 0x005);
    // Fourteen words yield only the eleven module bits, 0x7FF, so surplus words cannot set bits 11
    // to 13.
    EXPECT_EQ(enabled_mask(Words(14, 1)), 0x7FF);
    EXPECT_EQ(enabled_mask(Words{}), 0);
    // Clearing bit 4 takes 0x10 away from 0x7FF and leaves 0x7EF.
    EXPECT_EQ(with_module_bit(0x7FF, 4, false), 0x7EF);
    EXPECT_EQ(with_module_bit(0x000, 10, true), 0x400);
    EXPECT_EQ(with_module_bit(0xF800, 0, true), 0xF801) << "the upper bits stay";
}

// --- planning a full matrix read -------------------------------------------------------------

TouchModuleCounts counts_of(std::initializer_list<std::uint16_t> values) {
    // Zero-initialised, so modules beyond a shorter list count no points; the wrap test below
    // passes only four values.
    TouchModuleCounts counts{};
    // The copy does not check the size, so the list must not hold more values than there are
    // modules.
    std::copy(values.begin(), values.end(), counts.begin());
    return counts;
}

// A flat copy of a request that can be written as a plain list in the tables. The defaulted
// comparison lets whole plans be compared in one EXPECT_EQ, including the order of the requests.
struct Planned {
    int first;
    int second;  // -1: a request of one module
    std::uint16_t address;
    std::uint32_t count;
    bool operator==(const Planned&) const = default;
};

std::vector<Planned> planned(std::uint16_t mask, const TouchModuleCounts& counts) {
    std::vector<Planned> out;
    for (const MatrixTouchRequest& r : plan_matrix_touch_read(mask, counts)) {
        out.push_back({r.first, r.second ? int{*r.second} : -1, r.address, r.count});
    }
    return out;
}

TEST(MatrixReadPlan, RequestsByMaskAndCounts) {
    // A merged request starts at the even module's block and must reach across its full 60
    // registers to the odd one. Its size is therefore 60 plus the second count, and the first
    // count plays no part: modules 0 and 1 ask for 60 + 20 = 80, modules 4 and 5 for 60 + 0 = 60.
    // A module read alone asks for just its own count.
    const TouchModuleCounts counts = counts_of({16, 20, 57, 21, 60, 0, 52, 61, 52, 21, 52});
    TouchModuleCounts sixty;
    sixty.fill(60);
    struct Case {
        const char* what;
        std::uint16_t mask;
        TouchModuleCounts counts;
        std::vector<Planned> requests;
    };
    const Case cases[] = {
        {"all modules: five merged pairs and module 10 alone",
         0x7FF,
         counts,
         {{0, 1, 5240, 80},
          {2, 3, 5360, 81},
          {4, 5, 5480, 60},
          {6, 7, 5600, 121},
          {8, 9, 5720, 81},
          {10, -1, 5840, 52}}},
        {"fallback counts of 60 ask for 120 per pair",
         0x7FF,
         sixty,
         {{0, 1, 5240, 120},
          {2, 3, 5360, 120},
          {4, 5, 5480, 120},
          {6, 7, 5600, 120},
          {8, 9, 5720, 120},
          {10, -1, 5840, 60}}},
        {"modules 0 and 1 only", 0x003, counts, {{0, 1, 5240, 80}}},
        {"the odd module alone reads from its own block", 0x002, counts, {{1, -1, 5300, 20}}},
        {"the even module alone", 0x004, counts, {{2, -1, 5360, 57}}},
        {"bits 11..15 play no part", 0xF801, counts, {{0, -1, 5240, 16}}},
        {"nothing enabled, nothing read", 0x000, counts, {}},
        {"module 10 alone", 0x400, counts, {{10, -1, 5840, 52}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(planned(c.mask, c.counts), c.requests);
    }
}

TEST(MatrixReadPlan, MergedSizeDoesNotWrapIn16Bits) {
    // The sizes are 60 + 65535 = 65595 and 60 + 65476 = 65536. Cut to 16 bits they would become 59
    // and 0, and the requests would look small and valid.
    const TouchModuleCounts counts = counts_of({1, 65535, 0, 65476});
    const std::vector<Planned> plan = planned(0x00F, counts);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].count, 65595u);
    EXPECT_EQ(plan[1].count, 65536u);
}

TEST(MatrixReadPlan, MergedReplySplitsAtTheSecondBlock) {
    Words reply(80);
    // Each word equals its own index, so the values in the two parts show where in the reply they
    // were taken from.
    std::iota(reply.begin(), reply.end(), 0);
    auto split = split_merged_reply(reply, 16, 20);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first.size(), 16u);
    EXPECT_EQ(split->first.front(), 0);
    EXPECT_EQ(split->first.back(), 15);
    EXPECT_EQ(split->second.size(), 20u);
    // The second part starts at index 60, not directly after the 16 values of the first. Words 16
    // to 59 belong to the unused rest of the first block and are skipped.
    EXPECT_EQ(split->second.front(), 60);
    EXPECT_EQ(split->second.back(), 79);

    // A first module counting more than 60 takes values from the second block too.
    auto wide = split_merged_reply(reply, 70, 20);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->first.back(), 69);
}

TEST(MatrixReadPlan, ShortMergedRepliesGiveNothing) {
    struct Case {
        std::size_t reply;
        std::uint16_t first;
        std::uint16_t second;
    };
    // A reply must cover the first count and also 60 plus the second count. 79 words are one short
    // of 60 + 20, 80 words cannot hold a first part of 81, and 59 words do not reach the second
    // block even when both counts are 0. The last row guards the sum: 60 + 65535 wrapped to 16
    // bits would be 59 and would wrongly fit into 80.
    for (const Case c : {Case{70, 16, 20}, Case{79, 16, 20}, Case{80, 81, 20}, Case{0, 0, 0},
                         Case{59, 0, 0}, Case{80, 0, 65535}}) {
        SCOPED_TRACE(testing::Message() << c.reply << " " << c.first << " " << c.second);
        EXPECT_FALSE(split_merged_reply(Words(c.reply, 7), c.first, c.second).has_value());
    }
    // Exactly 60 words are enough when the second module counts nothing, so its part is present
    // but empty.
    auto empty_second = split_merged_reply(Words(60, 7), 3, 0);
    ASSERT_TRUE(empty_second.has_value());
    EXPECT_TRUE(empty_second->second.empty());
}

TEST(MatrixReadPlan, PointCountReplies) {
    Words eleven(11);
    // The values run from 50 to 60, which makes the eleventh one 60 and tells it apart from the 99
    // appended below.
    std::iota(eleven.begin(), eleven.end(), 50);
    Words twelve = eleven;
    twelve.push_back(99);
    EXPECT_TRUE(point_counts_storable(eleven));
    // Storing requires exactly eleven counts, whereas reading them out accepts a longer reply and
    // uses its first eleven. Ten are too few for both.
    EXPECT_FALSE(point_counts_storable(twelve));
    EXPECT_FALSE(point_counts_storable(Words(10)));
    ASSERT_TRUE(point_counts_of(twelve).has_value());
    EXPECT_EQ((*point_counts_of(twelve))[10], 60);
    EXPECT_FALSE(point_counts_of(Words(10)).has_value());
}

}  // namespace
