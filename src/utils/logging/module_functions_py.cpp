#include <optional>
#include <string>

#include "python/binding/frame.hpp"
#include "python/enum_class.hpp"
#include "utils/logging/log_level.hpp"
#include "utils/logging/module_functions.hpp"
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

constexpr const char* kInitLoggingNames[] = {"level"};
constexpr py::ParamSpec kInitLoggingSpec{"init_logging", nullptr, kInitLoggingNames, 1, 0};

PyMethodDef get_sdk_version_method =
    py::function_def_noargs<&get_sdk_version>("get_sdk_version", "get_sdk_version()\n--\n\n");

PyMethodDef init_logging_method =
    py::function_def<kInitLoggingSpec, &init_logging>("init_logging(level=...)\n--\n\n");

}  // namespace

PyMethodDef* get_sdk_version_def() {
    return &get_sdk_version_method;
}
PyMethodDef* init_logging_def() {
    return &init_logging_method;
}

}  // namespace kx::log
