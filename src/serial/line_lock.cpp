#include "serial/line_lock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/runtime/fork.hpp"

namespace kx::serial {

class Line {
public:
    rt::FifoMutex<LineState> mutex;
};

namespace {

// The lines the process knows: each while an opener or exchange holds it, or a mark on it stands.
// Leaked on purpose: openers may let go of their lines while static destructors run.
struct Registry {
    struct Entry {
        DeviceKey key;
        std::shared_ptr<Line> line;
        // What openers and exchanges share: expired while nobody holds the line.
        std::weak_ptr<Line> held;
    };
    std::mutex mu;
    std::vector<Entry> entries;
};

// A child process has a registry of its own: the lines it inherited may be held by threads that
// did not come along, and its own openers must never wait for them.
Registry& registry() {
    static constinit rt::PerProcess<Registry> made;
    return *made.get([](Registry*) { return new Registry; });
}

// Whether a line that nobody holds may be forgotten with its marks: none of them still owes a
// quiet time (late_replies.hpp says why that is enough).
bool forgettable(Line& line, rt::Clock::time_point now) {
    auto state = line.mutex.try_lock();
    return state && (*state)->late_replies.all_quiet(now);
}

// Under the registry's lock: forgets the lines that nobody holds and that keep no mark.
void forget_unheld(Registry& r) {
    const auto now = rt::Clock::now();
    std::erase_if(r.entries, [now](const Registry::Entry& e) {
        return e.held.expired() && forgettable(*e.line, now);
    });
}

// The last holder of a line let go of it.
void let_go() {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    forget_unheld(r);
}

// The handle that openers and exchanges of a line share: the line is let go with its last one.
struct LetGo {
    std::shared_ptr<Line> line;  // kept alive while the handle lives
    void operator()(Line* /*held*/) const { let_go(); }
};

}  // namespace

void LineState::changing_speed() {
    baud_rate = 0;
    flush_due = true;
}

DeviceKey device_key(const struct stat& st) {
    if (S_ISCHR(st.st_mode)) return {true, st.st_rdev, 0};
    return {false, st.st_dev, st.st_ino};
}

std::optional<DeviceKey> device_key_of_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return device_key(st);
}

LineTurn::LineTurn(std::shared_ptr<Line> line, rt::FifoMutex<LineState>::Guard guard)
    : line_(std::move(line)), guard_(std::move(guard)) {}

SharedLine SharedLine::of_descriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unshared();
    return of_device(device_key(st));
}

SharedLine SharedLine::of_device(const DeviceKey& key) {
    Registry& r = registry();
    std::shared_ptr<Line> held;  // handed out after the registry's lock is released
    std::lock_guard g(r.mu);
    forget_unheld(r);
    auto it = std::find_if(r.entries.begin(), r.entries.end(),
                           [&](const Registry::Entry& e) { return e.key == key; });
    if (it == r.entries.end()) {
        r.entries.push_back({key, std::make_shared<Line>(), {}});
        it = std::prev(r.entries.end());
    }
    held = it->held.lock();
    if (!held) {
        // Nobody holds the line (a new one, or one kept for its marks): a new handle on it.
        held = std::shared_ptr<Line>(it->line.get(), LetGo{it->line});
        it->held = held;
    }
    return SharedLine(std::move(held));
}

SharedLine SharedLine::unshared() {
    return SharedLine(std::make_shared<Line>());
}

Result<LineTurn> SharedLine::take(const rt::StopToken& token) const {
    if (!line_) return Error::runtime("the serial port is closed");
    auto guard = line_->mutex.lock(token);
    if (!guard) return std::move(guard).error();
    return LineTurn(line_, std::move(guard).value());
}

std::optional<LineTurn> SharedLine::try_take() const {
    if (!line_) return std::nullopt;
    auto guard = line_->mutex.try_lock();
    if (!guard) return std::nullopt;
    return LineTurn(line_, std::move(*guard));
}

std::size_t shared_line_count() {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    return static_cast<std::size_t>(std::count_if(r.entries.begin(), r.entries.end(),
                                                  [](const auto& e) { return !e.held.expired(); }));
}

std::size_t known_line_count() {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    forget_unheld(r);
    return r.entries.size();
}

}  // namespace kx::serial
