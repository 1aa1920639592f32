#include "zelko/scan_turns.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "serial/line_lock.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::zelko {

namespace {

// The device a port's name leads to, or the name itself when it leads to none.
using PortKey = std::variant<serial::DeviceKey, std::string>;

PortKey port_key(const std::string& port) {
    if (std::optional<serial::DeviceKey> device = serial::device_key_of_path(port)) return *device;
    return port;
}

struct Turns {
    struct Entry {
        PortKey key;
        std::weak_ptr<ScanTurn> turn;
    };
    std::mutex mu;  // leaf: its holder only looks up and prunes entries
    std::vector<Entry> entries;
};

Turns& turns() {
    static constinit rt::PerProcess<Turns> made;
    return *made.get([](Turns*) { return new Turns; });
}

}  // namespace

std::shared_ptr<ScanTurn> scan_turn(const std::string& port) {
    const PortKey key = port_key(port);  // before the lock: a look at the file system
    Turns& all = turns();
    std::lock_guard g(all.mu);
    auto it = std::find_if(all.entries.begin(), all.entries.end(),
                           [&](const Turns::Entry& e) { return e.key == key; });
    if (it != all.entries.end()) {
        if (std::shared_ptr<ScanTurn> turn = it->turn.lock()) return turn;
    }
    // Ports that nobody scans any more go as new ones come.
    std::erase_if(all.entries, [](const Turns::Entry& e) { return e.turn.expired(); });
    auto turn = std::make_shared<ScanTurn>();
    all.entries.push_back({key, turn});
    return turn;
}

}  // namespace kx::zelko
