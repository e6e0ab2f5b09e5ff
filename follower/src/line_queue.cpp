#include "corvellink/follower/line_queue.hpp"

#include <algorithm>

namespace corvellink::follower {

LineQueue::LineQueue(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {
    for (Slot& slot : slots_)
        slot.text.reserve(slot_bytes);
}

bool LineQueue::push(LineKind kind, std::string_view line) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // Acquire: the writer is done with the slot it last took.
    if (head - tail_.load(std::memory_order_acquire) >= slots_.size()) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Slot& slot = slots_[head % slots_.size()];
    slot.kind = kind;
    slot.text.assign(line);
    // Release: the writer sees the whole line once it sees the new head.
    head_.store(head + 1, std::memory_order_release);
    return true;
}

}  // namespace corvellink::follower
