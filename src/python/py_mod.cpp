// The module's own functions: the kit's version, the level of its log records and the listing of
// the serial ports. The module lists the serial port function of py_serial.cpp between the first
// two and the listing.
#include <optional>
#include <string>

#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/blocks.hpp"
#include "python/enum_class.hpp"
#include "serial/serialport.hpp"
#include "utils/logging/log_level.hpp"
#include "utils/version.hpp"

namespace kx::py {

namespace {

std::string get_sdk_version() {
    return kSdkVersion;
}

// None and a missing argument both mean Info. A level that is not a LogLevel member fails in
// the argument conversion, before the maximum level is touched.
void init_logging(NoneOrDefault<log::LogLevel, log::LogLevel::Info> level) {
    log::apply_log_level(level);
}

Bytes list_available_ports() {
    GilRelease unlocked;  // walks sysfs
    return Bytes{serial::list_available_ports()};
}

constexpr RowSection kVersionAndLogging{blocks::kPyMod, blocks::PyModSection::VersionAndLogging};
constexpr RowSection kPortList{blocks::kPyMod, blocks::PyModSection::PortList};

KX_ROW(kGetSdkVersionRow, kVersionAndLogging,
       module_function<&get_sdk_version>("get_sdk_version", ""));
KX_ROW(kInitLoggingRow, kVersionAndLogging,
       module_function<&init_logging>("init_logging", {"level"}, ""));
KX_ROW(kListAvailablePortsRow, kPortList,
       module_function<&list_available_ports>("list_available_ports", ""));

}  // namespace

}  // namespace kx::py
