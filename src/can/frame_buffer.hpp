// Received frames that a receive call read but did not hand out, queued per key (a CAN
// identifier, or a channel and identifier) in arrival order. Not synchronised: the adapter's own
// lock guards it.
//
// Frames wait here for the exchange that expects them; frames that nobody asks for (other hands
// on the bus) would pile up, so the buffer holds at most kMaxFrames and drops the oldest frame
// beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace kx::can {

template <class Key, class Frame>
class FrameBuffer {
public:
    static constexpr std::size_t kMaxFrames = 1024;

    void push(const Key& key, Frame frame) {
        queues_[key].push_back({next_seq_++, std::move(frame)});
        if (++size_ > kMaxFrames) drop_oldest();
    }

    // The oldest frame of the first non-empty queue whose key passes `accept` (keys in
    // ascending order), removed from the buffer.
    template <class Pred>
    std::optional<std::pair<Key, Frame>> take_first(Pred accept) {
        for (auto it = queues_.begin(); it != queues_.end(); ++it) {
            if (!accept(it->first)) continue;
            std::pair<Key, Frame> out{it->first, std::move(it->second.front().frame)};
            pop_front(it);
            return out;
        }
        return std::nullopt;
    }

    std::optional<std::pair<Key, Frame>> take_first() {
        return take_first([](const Key&) { return true; });
    }

    // Removes every frame whose key passes `drop`, handing `gone` the key and the frame of each
    // in arrival order within its key; returns how many went.
    template <class Pred, class Gone>
    std::size_t drop_if(Pred drop, Gone gone) {
        std::size_t n = 0;
        for (auto it = queues_.begin(); it != queues_.end();) {
            if (drop(it->first)) {
                n += it->second.size();
                for (Entry& entry : it->second) gone(it->first, std::move(entry.frame));
                it = queues_.erase(it);
            } else {
                ++it;
            }
        }
        size_ -= n;
        return n;
    }
    template <class Pred>
    std::size_t drop_if(Pred drop) {
        return drop_if(drop, [](const Key&, Frame&&) {});
    }

    void clear() {
        queues_.clear();
        size_ = 0;
    }
    bool empty() const { return size_ == 0; }

    // Frames in all queues together.
    std::size_t size() const { return size_; }

private:
    struct Entry {
        std::uint64_t seq;  // arrival order across all queues
        Frame frame;
    };
    using Queues = std::map<Key, std::deque<Entry>>;

    void pop_front(typename Queues::iterator it) {
        it->second.pop_front();
        --size_;
        if (it->second.empty()) queues_.erase(it);
    }

    void drop_oldest() {
        auto oldest = queues_.end();
        for (auto it = queues_.begin(); it != queues_.end(); ++it) {
            if (oldest == queues_.end() || it->second.front().seq < oldest->second.front().seq) {
                oldest = it;
            }
        }
        if (oldest != queues_.end()) pop_front(oldest);
    }

    // Empty queues are erased, so every queue has a front.
    Queues queues_;
    std::size_t size_ = 0;
    std::uint64_t next_seq_ = 0;
};

}  // namespace kx::can
