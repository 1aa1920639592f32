/*
 * Discovers ttys by reading the sysfs tree. enumerate_ports lists class/tty, resolves each entry's
 * device link, takes the port name from device_name and lets classify climb the device's parent
 * directories to find the bus. The root and the device path are both made canonical first, because
 * classify compares them component by component. An attribute that cannot be read counts as
 * absent; the whole call fails only when the root cannot be resolved or class/tty cannot be
 * listed.
 */
#include "serial/sysfs_ports.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/sysfs_file.hpp"

namespace kx::serial {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute without its trailing line break; nothing when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::optional<std::string> text = read_sysfs_file(file);
    if (!text) return std::nullopt;
    // Only the end is trimmed. Line breaks inside the text stay, and device_name splits the uevent
    // at them.
    while (!text->empty() &&
           (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) {
        text->pop_back();
    }
    return text;
}

// The whole text must be bare hex digits that fit T: "10c4" gives 0x10C4, while "0x10c4" stops at
// the x and "1ff" overflows a uint8_t, so both give nothing.
template <class T>
std::optional<T> read_hex(const fs::path& file) {
    auto text = read_attribute(file);
    if (!text || text->empty()) return std::nullopt;
    T value{};
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value, 16);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The error_code overload does not throw for a file system error; such an error reads as "not
// there".
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Name of the bus a sysfs device belongs to ("usb", "pci", ...), empty when unknown.
std::string subsystem_of(const fs::path& device_dir) {
    // The link is read, not followed: a target of "../../../bus/usb" gives "usb".
    std::error_code ec;
    const fs::path target = fs::read_symlink(device_dir / "subsystem", ec);
    return ec ? std::string() : target.filename().string();
}

// The kernel's device name: DEVNAME of the uevent, else the entry name ('!' stands for '/').
std::string device_name(const fs::path& class_entry) {
    if (auto uevent = read_attribute(class_entry / "uevent")) {
        std::string_view rest = *uevent;
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            // On a last line without a break eol is npos, and substr then takes all that is left.
            // An empty DEVNAME value is passed over, so the entry name is used.
            std::string_view line = rest.substr(0, eol);
            constexpr std::string_view kKey = "DEVNAME=";
            if (line.starts_with(kKey) && line.size() > kKey.size()) {
                return std::string(line.substr(kKey.size()));
            }
            if (eol == std::string_view::npos) break;
            rest.remove_prefix(eol + 1);
        }
    }
    std::string name = class_entry.filename().string();
    std::replace(name.begin(), name.end(), '!', '/');
    return name;
}

// Compares whole components, so "/sys2/x" is not inside "/sys". The root itself gives false, which
// ends the climb in classify.
bool strictly_inside(const fs::path& dir, const fs::path& root) {
    auto [root_end, dir_pos] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
    return root_end == root.end() && dir_pos != dir.end();
}

// Walks from the tty's device towards the root until a USB device, a PCI device or a Bluetooth
// device is found; the interface number comes from the USB interface passed on the way.
void classify(const fs::path& device_dir, const fs::path& root, PortInfo& port) {
    std::optional<std::uint8_t> interface;
    fs::path dir = device_dir;
    // sysfs trees are shallow; the bound only guards against a malformed one.
    for (int depth = 0; depth < 64; ++depth) {
        if (!strictly_inside(dir, root)) break;

        // The interface directory lies below the directory with the vendor and product ids, so its
        // number has to be picked up before they are found. The first number read is kept on the
        // way up.
        if (!interface && exists_quietly(dir / "bInterfaceNumber")) {
            interface = read_hex<std::uint8_t>(dir / "bInterfaceNumber");
        }
        if (exists_quietly(dir / "idVendor") && exists_quietly(dir / "idProduct")) {
            auto vid = read_hex<std::uint16_t>(dir / "idVendor");
            auto pid = read_hex<std::uint16_t>(dir / "idProduct");
            if (vid && pid) {
                port.port_type = PortType::Usb;
                port.usb.vid = *vid;
                port.usb.pid = *pid;
                port.usb.serial_number = read_attribute(dir / "serial");
                port.usb.manufacturer = read_attribute(dir / "manufacturer");
                port.usb.product = read_attribute(dir / "product");
                port.usb.interface = interface;
                return;
            }
        }
        // The nearest match wins. A USB converter's own directory is reached before the PCI host
        // controller above it, so it is classed as Usb; a UART on a PCI card meets "pci" first.
        const std::string subsystem = subsystem_of(dir);
        if (subsystem == "pci") {
            port.port_type = PortType::Pci;
            return;
        }
        if (subsystem == "bluetooth") {
            port.port_type = PortType::Bluetooth;
            return;
        }
        dir = dir.parent_path();
    }
    port.port_type = PortType::Unknown;
}

}  // namespace

Result<std::vector<PortInfo>> enumerate_ports(const fs::path& sysfs_root) {
    std::error_code ec;
    // A root that does not exist passes here; the directory iterator below reports it.
    const fs::path root = fs::weakly_canonical(sysfs_root, ec);
    if (ec) return Error::runtime(ec.message());

    std::vector<fs::path> entries;
    fs::directory_iterator it(root / "class" / "tty", ec);
    if (ec) return Error::runtime(ec.message());
    // When increment fails, the iterator becomes the end iterator, so the loop stops and ec is
    // checked after it.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return Error::runtime(ec.message());
    // Names sort as text, not by number: ttyS10 comes before ttyS2.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });

    std::vector<PortInfo> ports;
    for (const fs::path& entry : entries) {
        // A separate error code for each entry, so a device that fails to resolve skips that entry
        // and not the listing.
        std::error_code entry_ec;
        const fs::path device = fs::canonical(entry / "device", entry_ec);
        if (entry_ec || !fs::is_directory(device, entry_ec)) continue;  // virtual terminal
        // A tty without a type attribute is kept; only the text "0" drops it.
        if (auto type = read_attribute(entry / "type"); type && *type == "0") continue;

        PortInfo port;
        port.port_name = "/dev/" + device_name(entry);
        classify(device, root, port);
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace kx::serial
