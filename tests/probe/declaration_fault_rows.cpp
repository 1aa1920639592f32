// Declarations that break a rule of the row registry, each made only when the environment names
// it in KX_PROBE_DECLARATION_FAULT, so that a test can watch the import of the test copy fail. A
// run that names none declares nothing here.
#include <cstdlib>
#include <string>
#include <string_view>

#include "python/binding/function_frame.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "python/device_handle.hpp"

namespace kx::py {

namespace {

// The whole text must match, so one run can name one fault at most. An unset variable gives a null
// pointer, which has to be ruled out before the comparison.
bool fault_named(std::string_view fault) {
    const char* named = std::getenv("KX_PROBE_DECLARATION_FAULT");
    return named && fault == named;
}

// Stands behind every faulty method row, since only the declaration matters and the body need not
// do anything.
Status nothing(zelko::DeviceState&, const rt::StopToken&) {
    return {};
}

std::string no_text() {
    return {};
}

// The faults declare rows in Second alone, which leaves First, section 0, without any row from
// here.
enum class FaultSection { First, Second };

constexpr RowBlock kFaultRows{.label = "tests/probe/declaration_fault_rows",
                              .owner = &device_context_cell,
                              .class_rank = 103,
                              .stub_rank = 103};
// Borrows the control block's class rank and keeps a stub rank of its own, so the clash lies in
// the class rank.
constexpr RowBlock kTakenRank{.label = "tests/probe/declaration_fault_rows/taken_rank",
                              .owner = &device_context_cell,
                              .class_rank = blocks::kControl.class_rank,
                              .stub_rank = 104};
constexpr RowBlock kUnlistedFunctions{.label = "tests/probe/declaration_fault_rows/functions",
                                      .kind = RowBlock::Kind::Functions};

// The fault is in the Python name "close", not in the function behind it.
constexpr auto kCloseAgain = device_method<&nothing>("close", "A second close.");
constexpr auto kAfterAGap = device_method<&nothing>("probe_after_a_gap", "Section 1 alone.");
constexpr auto kRankClash = device_method<&nothing>("probe_rank_clash", "The control's rank.");
constexpr auto kUnlisted = module_function<&no_text>("probe_unlisted", "");
constexpr auto kVersionAgain = module_function<&no_text>("get_sdk_version", "");
constexpr auto kSecondUnitRow = module_function<&no_text>("probe_second_unit", "");

// Evaluated during static initialization. Each && calls declare_row only for the named fault, and
// the || chain ends at the first call that returns true. Every declare_row is still instantiated
// in every build, so each faulty row has to compile and can fail only when it runs.
[[maybe_unused]] const bool faults_declared =
    (fault_named("method declared twice") &&
     declare_row<kCloseAgain, kFaultRows>(&detail::kThisUnit)) ||
    (fault_named("section left empty") &&
     declare_row<kAfterAGap, RowSection(kFaultRows, FaultSection::Second)>(&detail::kThisUnit)) ||
    (fault_named("blocks of one rank") &&
     declare_row<kRankClash, kTakenRank>(&detail::kThisUnit)) ||
    (fault_named("functions in no listed block") &&
     declare_row<kUnlisted, kUnlistedFunctions>(&detail::kThisUnit)) ||
    (fault_named("function declared twice") &&
     declare_row<kVersionAgain, RowSection(blocks::kPyZqwl, FaultSection::Second)>(
         &detail::kThisUnit)) ||
    (fault_named("section declared in two units") &&
     declare_row<kSecondUnitRow, RowSection(blocks::kPyMod, blocks::PyModSection::PortList)>(
         &detail::kThisUnit));

}  // namespace

}  // namespace kx::py
