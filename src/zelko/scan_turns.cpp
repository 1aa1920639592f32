#include "zelko/scan_turns.hpp"

#include <mutex>
#include <unordered_map>

#include "utils/runtime/fork.hpp"

namespace kx::zelko {

namespace {

struct Turns {
    std::mutex mu;  // leaf: its holder only looks up and prunes entries
    std::unordered_map<std::string, std::weak_ptr<ScanTurn>> by_port;
};

Turns& turns() {
    static constinit rt::PerProcess<Turns> made;
    return *made.get([](Turns*) { return new Turns; });
}

}  // namespace

std::shared_ptr<ScanTurn> scan_turn(const std::string& port) {
    Turns& all = turns();
    std::lock_guard g(all.mu);
    std::weak_ptr<ScanTurn>& entry = all.by_port[port];
    if (std::shared_ptr<ScanTurn> turn = entry.lock()) return turn;
    // Ports that nobody scans any more go as new ones come.
    std::erase_if(all.by_port,
                  [&](const auto& e) { return e.first != port && e.second.expired(); });
    auto turn = std::make_shared<ScanTurn>();
    all.by_port[port] = turn;
    return turn;
}

}  // namespace kx::zelko
