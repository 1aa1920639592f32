#include "serial/line_lock.hpp"

#include <sys/stat.h>

#include <algorithm>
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

// The lines of the devices open now. Leaked on purpose: openers may let go of their lines while
// static destructors run.
struct Registry {
    struct Entry {
        DeviceKey key;
        const Line* line;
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

// The last opener let go: the entry goes, unless a newer line of the same device took its place.
void forget(Line* line) {
    {
        Registry& r = registry();
        std::lock_guard g(r.mu);
        std::erase_if(r.entries, [line](const Registry::Entry& e) { return e.line == line; });
    }
    delete line;
}

}  // namespace

DeviceKey device_key(const struct stat& st) {
    if (S_ISCHR(st.st_mode)) return {true, st.st_rdev, 0};
    return {false, st.st_dev, st.st_ino};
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
    std::shared_ptr<Line> line;  // handed out after the registry's lock is released
    std::lock_guard g(r.mu);
    auto it = std::find_if(r.entries.begin(), r.entries.end(),
                           [&](const Registry::Entry& e) { return e.key == key; });
    if (it != r.entries.end()) line = it->held.lock();
    if (line) return SharedLine(std::move(line));
    line = std::shared_ptr<Line>(new Line, &forget);
    if (it != r.entries.end()) {
        // Its last opener is letting go right now: this line replaces it.
        *it = {key, line.get(), line};
    } else {
        r.entries.push_back({key, line.get(), line});
    }
    return SharedLine(std::move(line));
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

}  // namespace kx::serial
