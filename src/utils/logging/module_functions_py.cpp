#include <optional>
#include <string>

#include "python/binding/function_frame.hpp"
#include "python/blocks.hpp"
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
void init_logging(py::NoneOrDefault<LogLevel, LogLevel::Info> level) {
    apply_log_level(level);
}

constexpr py::RowSection kVersionAndLogging{py::blocks::kPyMod,
                                            py::blocks::PyModSection::VersionAndLogging};

KX_ROW(kGetSdkVersionRow, kVersionAndLogging,
       py::module_function<&get_sdk_version>("get_sdk_version", ""));
KX_ROW(kInitLoggingRow, kVersionAndLogging,
       py::module_function<&init_logging>("init_logging", {"level"}, ""));

}  // namespace

}  // namespace kx::log
