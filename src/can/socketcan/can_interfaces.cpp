/*
 * Finds the machine's CAN interfaces by reading small sysfs files below a given root. Names from
 * callers are validated before they become part of a path, while the listing takes its names from
 * the directory itself. Both ways use the same type check, and a file that cannot be read or
 * parsed counts as "not CAN", "not up" or "no FD" instead of raising an error.
 */
#include "can/socketcan/can_interfaces.hpp"

#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "can/socketcan/socketcan_error.hpp"
#include "serial/os_error.hpp"
#include "utils/string_utils.hpp"
#include "utils/sysfs_file.hpp"

namespace kx::can::socketcan {

namespace {

// A number of an interface (its type, its MTU): decimal text around white space.
std::optional<std::uint32_t> read_number(const std::filesystem::path& file) {
    const auto text = read_sysfs_file(file);
    if (!text) return std::nullopt;
    return parse_decimal_u32(trim_ascii_whitespace(*text));
}

bool is_can_type(const std::filesystem::path& iface_dir) {
    // An empty optional never equals a number, so a missing or unreadable type file gives false.
    return read_number(iface_dir / "type") == kArphrdCan;
}

}  // namespace

bool is_valid_interface_name(std::string_view name) {
    // IFNAMSIZ counts the closing NUL, which leaves 15 bytes for the name.
    if (name.empty() || name.size() > IFNAMSIZ - 1) return false;
    if (name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool socketcan_interface_available(std::string_view iface, const std::filesystem::path& net_root) {
    if (!is_valid_interface_name(iface)) return false;
    return is_can_type(net_root / std::string(iface));
}

Result<std::vector<SocketCanInterface>> socketcan_list_interfaces(
    const std::filesystem::path& net_root) {
    std::error_code ec;
    (void)std::filesystem::status(net_root, ec);
    // A root that cannot be examined gives an empty list; only one that exists but cannot be
    // opened as a directory is an error.
    if (ec || !std::filesystem::exists(net_root, ec)) return std::vector<SocketCanInterface>{};
    std::filesystem::directory_iterator it(net_root, ec);
    if (ec) {
        return open_failed(fmt::format("Failed to read {}: {}", net_root.string(),
                                       serial::os_error_text(ec.value())));
    }
    std::vector<SocketCanInterface> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path dir = it->path();
        if (!is_can_type(dir)) continue;
        SocketCanInterface entry;
        entry.name = utf8_lossy(dir.filename().string());
        if (const auto state = read_sysfs_file(dir / "operstate")) {
            entry.is_up = trim_ascii_whitespace(*state) == "up";
        }
        const auto mtu = read_number(dir / "mtu");
        entry.supports_fd = mtu && *mtu >= kCanFdMtu;
        out.push_back(std::move(entry));
    }
    // Directory order is unspecified, so sorting gives callers a repeatable list.
    std::stable_sort(
        out.begin(), out.end(),
        [](const SocketCanInterface& a, const SocketCanInterface& b) { return a.name < b.name; });
    return out;
}

}  // namespace kx::can::socketcan
