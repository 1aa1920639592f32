// Received frames that a receive call read but did not hand out, queued per key (a CAN
// identifier, or a channel and identifier) in arrival order. Not synchronised: the adapter's own
// lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace kx::can {

template <class Key, class Frame>
class FrameBuffer {
public:
    void push(const Key& key, Frame frame) { queues_[key].push_back(std::move(frame)); }

    // The oldest frame of the first non-empty queue whose key passes `accept` (keys in
    // ascending order), removed from the buffer.
    template <class Pred>
    std::optional<std::pair<Key, Frame>> take_first(Pred accept) {
        for (auto it = queues_.begin(); it != queues_.end(); ++it) {
            if (it->second.empty() || !accept(it->first)) continue;
            std::pair<Key, Frame> out{it->first, std::move(it->second.front())};
            it->second.pop_front();
            if (it->second.empty()) queues_.erase(it);
            return out;
        }
        return std::nullopt;
    }

    std::optional<std::pair<Key, Frame>> take_first() {
        return take_first([](const Key&) { return true; });
    }

    // Removes every frame whose key passes `drop`; returns how many went.
    template <class Pred>
    std::size_t drop_if(Pred drop) {
        std::size_t n = 0;
        for (auto it = queues_.begin(); it != queues_.end();) {
            if (drop(it->first)) {
                n += it->second.size();
                it = queues_.erase(it);
            } else {
                ++it;
            }
        }
        return n;
    }

    void clear() { queues_.clear(); }
    bool empty() const { return queues_.empty(); }

    // Frames in all queues together.
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& [key, queue] : queues_) n += queue.size();
        return n;
    }

private:
    // Empty queues are erased, so `empty()` means no frame at all.
    std::map<Key, std::deque<Frame>> queues_;
};

}  // namespace kx::can
