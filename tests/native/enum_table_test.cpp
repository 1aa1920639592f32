// The tables behind the enumeration classes: members, values, widths, fallbacks, registration,
// construction arithmetic and display names, for all 28 classes (the seven that the module does
// not register are reachable only here).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/zelko/enum_def.hpp"
#include "proto/zelko/enum_traits.hpp"

namespace {

using kx::proto::all_enum_defs;
using kx::proto::construct_value;
using kx::proto::EnumDef;
using kx::proto::fits_width;

// Finds a class by its Python-side name. An unknown name records a failure and yields the first
// class, so the caller still gets a valid reference and the test runs on.
const EnumDef& def_named(const std::string& name) {
    for (const EnumDef* def : all_enum_defs()) {
        // Compares the characters, as the left side is a std::string; the address of the name does
        // not matter.
        if (name == def->name) return *def;
    }
    ADD_FAILURE() << "no class " << name;
    return *all_enum_defs()[0];
}

using Members = std::vector<std::pair<std::string, int>>;

// Copies the names into strings so that two lists compare by content. The comparison also depends
// on order, so members that swap places fail a test.
Members members_of(const EnumDef& def) {
    Members out;
    for (const auto& m : def.members) out.emplace_back(m.name, m.value);
    return out;
}

// The expected facts about one class, written out by hand instead of taken from the tables under
// test.
struct ClassCase {
    const char* name;
    // In bits, 8 or 16.
    unsigned width;
    bool registered;
    int fallback;  // -1: no constructor
    Members members;
};

// Every class but RegAddrTavi3 (checked on its own below), in the module's order and then the
// unregistered ones.
const std::vector<ClassCase>& class_cases() {
    // Built once, on the first call, and then shared by reference.
    static const std::vector<ClassCase> cases = {
        {"LogLevel",
         8,
         true,
         -1,
         {{"Error", 0}, {"Warn", 1}, {"Info", 2}, {"Debug", 3}, {"Trace", 4}}},
        {"ZelkoHardwareType",
         8,
         true,
         20,
         {{"Tavi3Vexar", 20},
          {"Tavi3VexarTouch", 21},
          {"Tavi3VexarViveviRodur", 22},
          {"Tavi3Tolin", 23},
          {"Tavi3TolinTouch", 24},
          {"Tavi3Dalm", 26},
          {"Tavi3DalmTouch", 27}}},
        {"ZelkoProtocolType",
         8,
         true,
         0,
         {{"Auto", 0}, {"Modbus", 1}, {"CanFd", 3}, {"EtherCAT", 4}}},
        {"Baudrate",
         8,
         true,
         1,
         {{"Baud1Mbps", 1}, {"Baud2Mbps", 2}, {"Baud3Mbps", 3}, {"Baud5Mbps", 5}}},
        {"BaudrateCAN",
         8,
         true,
         1,
         {{"Baud1Mbps", 1}, {"Baud2Mbps", 2}, {"Baud4Mbps", 4}, {"Baud5Mbps", 5}}},
        {"ZelkoError",
         8,
         true,
         0,
         {{"Success", 0},
          {"Unknown", 1},
          {"InvalidParams", 2},
          {"InvalidData", 3},
          {"ParseFailed", 4},
          {"AllocFailed", 5},
          {"ReadFailed", 6},
          {"OperationFailed", 7},
          {"SystemIsBusy", 11}}},
        {"HandType", 8, true, 0, {{"Left", 0}, {"Right", 1}}},
        {"SkuType",
         8,
         true,
         1,
         {{"MediumRight", 1}, {"MediumLeft", 2}, {"SmallRight", 3}, {"SmallLeft", 4}}},
        {"FingerUnitMode", 8, true, 0, {{"Normalized", 0}, {"Physical", 1}}},
        {"DfuState",
         8,
         true,
         0,
         {{"Idle", 0},
          {"Starting", 1},
          {"Started", 2},
          {"Transfer", 3},
          {"Completed", 4},
          {"Aborted", 5}}},
        {"TouchVendor", 8, true, 0, {{"Unknown", 0}, {"Pressure", 1}, {"Matrix", 2}}},
        {"ControlMode",
         8,
         true,
         0,
         {{"Position", 0}, {"Speed", 1}, {"Current", 2}, {"Impedance", 4}, {"Damping", 5}}},
        {"OtaTarget", 8, true, 0, {{"MainFw", 0}, {"Image", 1}, {"MotorFw", 2}}},
        {"TouchDataMode", 8, true, 0, {{"TactileArray", 0}, {"ForceSummary", 1}}},
        {"TouchModuleValueType", 8, true, 0, {{"AdcValue", 0}, {"RawValue", 1}, {"Force", 2}}},
        {"MatrixTouchOutputMode", 8, true, 0, {{"AdcValue", 0}, {"Force", 1}}},
        {"MatrixTouchTareCommand", 8, true, 1, {{"Tare", 1}, {"Cancel", 2}}},
        {"PressureTouchForceTareCommand",
         8,
         true,
         0,
         {{"Invalid", 0}, {"Clear", 2}, {"RestoreFactory", 3}}},
        {"MatrixTouchTareStatus", 8, true, 0, {{"NotTared", 0}, {"Tared", 1}, {"BusyOrFailed", 2}}},
        {"CollisionDetectionSource",
         8,
         true,
         2,
         {{"HardwareOnly", 0}, {"SoftwareOnly", 1}, {"Hybrid", 2}}},
        {"CollisionProtectionStrategy",
         8,
         true,
         0,
         {{"SoftStop", 0}, {"ZeroForce", 1}, {"HoldActual", 2}}},
        {"DfuExitReason",
         8,
         false,
         1,
         {{"FirmwareVersionMismatch", 1},
          {"HardwareVersionMismatch", 2},
          {"FirmwareFileCorrupted", 3},
          {"Unknown", 4}}},
        {"DfuCommandType",
         8,
         false,
         240,
         {{"RequestDeviceInfo", 240},
          {"StartUpgrade", 241},
          {"TransferData", 242},
          {"TransferDone", 243},
          {"ExitUpgrade", 244}}},
        {"EtherCATAddress",
         16,
         false,
         0x6000,
         {{"TX", 0x6000}, {"RX", 0x7000}, {"Config", 0x8000}}},
        {"EtherCATConfigIndex",
         8,
         false,
         1,
         {{"SkuType", 1},
          {"LedSwitch", 2},
          {"BuzzerSwitch", 3},
          {"VibrationSwitch", 4},
          {"UnitMode", 5},
          {"ManualCalibration", 6},
          {"AutoCalibration", 7},
          {"CtrlFirmwareVersion", 17},
          {"CtrlSerialNumber", 18},
          {"FoeFileType", 21},
          {"FoeAuthCode", 22},
          {"HardwareVersion", 23}}},
        {"EtherCATFoeType", 8, false, 1, {{"Wrist", 1}, {"Control", 2}}},
        {"EcTavi3TouchSdoSubIdx", 8, false, 7, {{"SwitchBase", 7}, {"FwVersionBase", 21}}},
    };
    return cases;
}

TEST(EnumTables, EveryClassHasItsMembersWidthFallbackAndRegistration) {
    for (const ClassCase& c : class_cases()) {
        // Names the class in each failure message of this pass, since the checks below are the
        // same for all of them.
        SCOPED_TRACE(c.name);
        const EnumDef& def = def_named(c.name);
        EXPECT_EQ(members_of(def), c.members);
        EXPECT_EQ(def.width, c.width);
        EXPECT_EQ(def.registered, c.registered);
        // The -1 cannot be mistaken for a fallback, since the real ones start at 0. LogLevel is
        // the one class in the list that uses it.
        EXPECT_EQ(def.constructible, c.fallback >= 0);
        if (c.fallback >= 0) {
            EXPECT_EQ(def.fallback, c.fallback);
        }
    }
}

// Checks positions as well as names. RegAddrTavi3 stands at index 21 and so is the first of the
// unregistered classes.
TEST(EnumTables, TwentyOneRegisteredInModuleOrderThenSevenOthers) {
    const std::vector<std::string> expected = {"LogLevel",
                                               "ZelkoHardwareType",
                                               "ZelkoProtocolType",
                                               "Baudrate",
                                               "BaudrateCAN",
                                               "ZelkoError",
                                               "HandType",
                                               "SkuType",
                                               "FingerUnitMode",
                                               "DfuState",
                                               "TouchVendor",
                                               "ControlMode",
                                               "OtaTarget",
                                               "TouchDataMode",
                                               "TouchModuleValueType",
                                               "MatrixTouchOutputMode",
                                               "MatrixTouchTareCommand",
                                               "PressureTouchForceTareCommand",
                                               "MatrixTouchTareStatus",
                                               "CollisionDetectionSource",
                                               "CollisionProtectionStrategy",
                                               "RegAddrTavi3",
                                               "DfuExitReason",
                                               "DfuCommandType",
                                               "EtherCATAddress",
                                               "EtherCATConfigIndex",
                                               "EtherCATFoeType",
                                               "EcTavi3TouchSdoSubIdx"};
    std::vector<std::string> names;
    std::size_t members = 0;
    for (std::size_t i = 0; i < all_enum_defs().size(); ++i) {
        const EnumDef& def = *all_enum_defs()[i];
        names.emplace_back(def.name);
        // Indices 0 to 20 are the registered classes; a class put in the wrong group fails here
        // even if its name is in the expected place.
        EXPECT_EQ(def.registered, i < 21) << def.name;
        members += def.members.size();
    }
    EXPECT_EQ(names, expected);
    // The 121 members of RegAddrTavi3 plus the 107 of the other 27 classes. Adding a member
    // anywhere means updating this sum.
    EXPECT_EQ(members, 228u);
}

TEST(EnumTables, NamesAndValuesAreUniqueWithinAClassAndFitItsWidth) {
    for (const EnumDef* def : all_enum_defs()) {
        SCOPED_TRACE(def->name);
        std::set<std::string> names;
        std::set<int> values;
        for (const auto& m : def->members) {
            // insert() reports false in `second` when the entry was already present, which is how
            // a duplicate shows up.
            EXPECT_TRUE(names.insert(m.name).second) << m.name;
            // Two members with one value would make the lookup from value to name ambiguous.
            EXPECT_TRUE(values.insert(m.value).second) << m.value;
            EXPECT_TRUE(fits_width(*def, m.value));
            EXPECT_EQ(m.doc, nullptr);
        }
        if (def->constructible) {
            // A fallback that is not itself a member would let construction return a value without
            // a name.
            EXPECT_TRUE(kx::proto::member_index(*def, def->fallback));
        }
    }
}

// A null doc and an empty doc are different states: LogLevel has null pointers, the two collision
// classes have empty strings, and the rest share two fixed texts.
TEST(EnumTables, IntViewDocsAreEmptyOnlyForTheCollisionClasses) {
    for (const EnumDef* def : all_enum_defs()) {
        SCOPED_TRACE(def->name);
        const std::string name = def->name;
        if (name == "LogLevel") {
            EXPECT_EQ(def->int_docs.int_value, nullptr);
            EXPECT_EQ(def->int_docs.int_conversion, nullptr);
            // LogLevel has to leave the loop body here, as the null checks below would fail for
            // it.
            continue;
        }
        // Fatal, so the string comparisons below are not reached with a null pointer.
        ASSERT_NE(def->int_docs.int_value, nullptr);
        ASSERT_NE(def->int_docs.int_conversion, nullptr);
        if (name == "CollisionDetectionSource" || name == "CollisionProtectionStrategy") {
            EXPECT_STREQ(def->int_docs.int_value, "");
            EXPECT_STREQ(def->int_docs.int_conversion, "");
        } else {
            EXPECT_STREQ(def->int_docs.int_value, "Get the integer value of the enum");
            EXPECT_STREQ(def->int_docs.int_conversion, "Support int(enum) conversion");
        }
    }
}

TEST(RegAddrTavi3, HoldsTheRegisterMapInAscendingOrder) {
    const EnumDef& def = def_named("RegAddrTavi3");
    // Fatal, because front() and back() below need a list that is not empty.
    ASSERT_EQ(def.members.size(), 121u);
    EXPECT_EQ(def.width, 16u);
    EXPECT_FALSE(def.registered);
    EXPECT_STREQ(def.members.front().name, "MotorZeroOffsetBase");
    EXPECT_EQ(def.members.front().value, 60);
    EXPECT_STREQ(def.members.back().name, "TouchPinkyPadArray");
    EXPECT_EQ(def.members.back().value, 4700);
    for (std::size_t i = 1; i < def.members.size(); ++i) {
        // Strictly less, so a repeated address fails too and not just one out of order. The name
        // printed is that of the later member of the pair.
        EXPECT_LT(def.members[i - 1].value, def.members[i].value) << def.members[i].name;
    }
    // Sample addresses, in no particular order. The motor serial numbers lie 10 registers apart:
    // Motor0Sn at 3060, Motor1Sn at 3070, and Motor20Sn at 3060 + 20 * 10 = 3260.
    const std::pair<const char*, int> spots[] = {{"EnterOta", 100},
                                                 {"SlaveId", 108},
                                                 {"Rs485Baudrate", 109},
                                                 {"JointMaxSpeedBase", 321},
                                                 {"OtaCmd", 500},
                                                 {"OtaTarget", 508},
                                                 {"OtaDataBase", 510},
                                                 {"MitJointId", 1050},
                                                 {"SystemStatus", 1800},
                                                 {"SerialNumber", 3050},
                                                 {"Motor0Sn", 3060},
                                                 {"Motor1Sn", 3070},
                                                 {"Motor20Sn", 3260},
                                                 {"MotorFwVersionBase", 3300},
                                                 {"TouchVendor", 135},
                                                 {"HandType", 101},
                                                 {"TouchModuleValueType", 4024}};
    for (const auto& [name, address] : spots) {
        EXPECT_STREQ(kx::proto::member_name(def, address), name);
    }
    // Addresses inside the range of the map that have no member. The lookup gives null for them,
    // with no fallback and no nearest neighbour.
    for (int gap : {104, 115, 509, 1003, 1012})
        EXPECT_EQ(kx::proto::member_name(def, gap), nullptr);
}

// Construction keeps as many low bits as the class is wide and then looks for a member.
// ControlMode(257) is 0x101, keeps 0x01 and gives 1; ControlMode(259) keeps 3, which has no
// member, and gives the fallback 0.
TEST(EnumConstruction, KeepsTheLowBitsAndFallsBackForValuesWithoutMember) {
    // The extremes of the argument type: the low 8 bits of kMin are 0, a member of ControlMode,
    // while those of kMax are 255, which falls back to 0.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* cls;
        std::int64_t given;
        int expected;
    } cases[] = {
        {"ControlMode", 1, 1},
        {"ControlMode", 257, 1},
        {"ControlMode", 3, 0},
        {"ControlMode", -1, 0},
        {"ControlMode", 259, 0},
        {"ControlMode", 256, 0},
        {"ControlMode", 4, 4},
        {"ControlMode", kMin, 0},
        {"ControlMode", kMax, 0},
        {"HandType", -255, 1},
        {"ZelkoError", 11, 11},
        {"ZelkoError", 8, 0},
        {"CollisionDetectionSource", 7, 2},
        {"CollisionDetectionSource", 1, 1},
        {"DfuCommandType", 0, 240},
        {"DfuCommandType", 244 - 256, 244},
        {"ZelkoHardwareType", 25, 20},
        {"ZelkoHardwareType", 27, 27},
        {"EtherCATAddress", 0x18000, 0x8000},
        {"EtherCATAddress", -1, 0x6000},
        {"EtherCATAddress", 0x7000 - 0x10000, 0x7000},
        {"RegAddrTavi3", 59, 60},
        {"RegAddrTavi3", 60 + 0x10000, 60},
        {"RegAddrTavi3", 4700, 4700},
        {"SkuType", 0, 1},
        {"SkuType", 260, 4},
    };
    for (const auto& c : cases) {
        // Negative input is cut in the same way: HandType(-255) keeps 1, and EtherCATAddress(-1)
        // keeps 0xFFFF, which has no member and gives 0x6000.
        EXPECT_EQ(construct_value(def_named(c.cls), c.given), c.expected)
            << c.cls << "(" << c.given << ")";
    }
}

// Unlike construction, this check does not cut the value down. 256 does not fit ControlMode,
// although constructing from it gives 0.
TEST(EnumConstruction, WidthBoundsOfComparisons) {
    const EnumDef& narrow = def_named("ControlMode");
    const EnumDef& wide = def_named("EtherCATAddress");
    EXPECT_TRUE(fits_width(narrow, 0));
    EXPECT_TRUE(fits_width(narrow, 255));
    EXPECT_FALSE(fits_width(narrow, 256));
    EXPECT_FALSE(fits_width(narrow, -1));
    EXPECT_TRUE(fits_width(wide, 65535));
    EXPECT_FALSE(fits_width(wide, 65536));
    // The low 16 bits of -32768 are 0x8000, the value of Config, yet the number itself lies
    // outside 0 to 65535 and is refused.
    EXPECT_FALSE(fits_width(wide, -32768));
}

// Covers enums from three namespaces, as the formatter has to work for the kit's own classes, the
// collision classes and LogLevel alike.
TEST(EnumDisplayNames, LogTextsShowMemberNames) {
    using namespace kx::proto;
    EXPECT_EQ(fmt::format("{}", ZelkoProtocolType::CanFd), "CanFd");
    EXPECT_EQ(fmt::format("{}", ZelkoProtocolType::EtherCAT), "EtherCAT");
    EXPECT_EQ(fmt::format("{}", Baudrate::Baud5Mbps), "Baud5Mbps");
    EXPECT_EQ(fmt::format("{}", ZelkoHardwareType::Tavi3DalmTouch), "Tavi3DalmTouch");
    EXPECT_EQ(fmt::format("{}", TouchVendor::Unknown), "Unknown");
    EXPECT_EQ(fmt::format("{}", DfuState::Aborted), "Aborted");
    EXPECT_EQ(fmt::format("{}", OtaTarget::MotorFw), "MotorFw");
    EXPECT_EQ(fmt::format("{}", kx::zelko::CollisionProtectionStrategy::HoldActual), "HoldActual");
    EXPECT_EQ(fmt::format("{}", RegAddrTavi3::Motor20Sn), "Motor20Sn");
    EXPECT_EQ(fmt::format("{}", kx::log::LogLevel::Trace), "Trace");
    // A kit enum can stand beside ordinary arguments in one format string.
    EXPECT_EQ(fmt::format("slave {} at {}", 3, Baudrate::Baud1Mbps), "slave 3 at Baud1Mbps");
    EXPECT_EQ(display_name(ControlMode::Damping), "Damping");
    // A value that no member has (the kit never makes one) still renders, as its number.
    EXPECT_EQ(fmt::format("{}", static_cast<ZelkoHardwareType>(25)), "25");
    // display_name gives an empty text where the formatter prints the number, so a caller that
    // uses it directly has to deal with that case. 25 lies in the gap between Tavi3TolinTouch (24)
    // and Tavi3Dalm (26).
    EXPECT_EQ(display_name(static_cast<ZelkoHardwareType>(25)), "");
}

// The static_asserts tie the native enums to the class tables at compile time, so a changed width
// or value stops the build before a test runs.
TEST(EnumNativeTypes, UseTheWidthAndValuesOfTheirClass) {
    using namespace kx::proto;
    // Two bytes for the 16-bit classes and one for the 8-bit ones, in line with the `width`
    // checked above.
    static_assert(sizeof(RegAddrTavi3) == 2 && sizeof(EtherCATAddress) == 2);
    static_assert(sizeof(ControlMode) == 1 && sizeof(kx::log::LogLevel) == 1);
    // 0x8000 has to come out as a positive 32768, which needs an unsigned underlying type; a
    // signed 16-bit one could not hold it.
    static_assert(static_cast<int>(EtherCATAddress::Config) == 32768);
    static_assert(static_cast<int>(ZelkoError::SystemIsBusy) == 11);
    static_assert(static_cast<int>(ZelkoProtocolType::CanFd) == 3);
    // Compares addresses, not contents: the typed lookup and the list of all classes must lead to
    // the same EnumDef object.
    EXPECT_EQ(&enum_def<ControlMode>(), &def_named("ControlMode"));
    EXPECT_EQ(&enum_def<kx::zelko::CollisionDetectionSource>(),
              &def_named("CollisionDetectionSource"));
    EXPECT_EQ(&enum_def<kx::log::LogLevel>(), &def_named("LogLevel"));
    // The trait looks through const and reference, so it can be asked about a deduced argument
    // type as it stands, and it is false for a plain int.
    static_assert(!kIsKitEnum<int> && kIsKitEnum<const RegAddrTavi3&>);
}

}  // namespace
