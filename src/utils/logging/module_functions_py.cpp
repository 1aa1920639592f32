#include <optional>
#include <string>

#include "python/binding/function_frame.hpp"
#include "python/enum_class.hpp"
#include "utils/logging/log_level.hpp"
#include "utils/version.hpp"

namespace kx::log {

namespace {

std::string get_sdk_version() {
    return kSdkVersion;
}

// None and a missing argument both mean Info. A level that is not a LogLevel member fails in
// the argument conversion, before the maximum level is touched.
void init_logging(std::optional<LogLevel> level) {
    apply_log_level(level.value_or(LogLevel::Info));
}

constexpr auto kGetSdkVersionRow = py::module_function<&get_sdk_version>("get_sdk_version", "");
constexpr auto kInitLoggingRow =
    py::module_function<&init_logging>("init_logging", {{"level", "...", "LogLevel.Info"}}, "");

[[maybe_unused]] const bool functions_registered =
    py::register_module_functions<kGetSdkVersionRow, kInitLoggingRow>("src/python/py_mod");

}  // namespace

}  // namespace kx::log
