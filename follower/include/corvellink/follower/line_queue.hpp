#pragma once
// The lines one session's thread hands to the thread that writes them. A session streams at
// real-time priority; a write to the terminal or a file can wait on the disk, the terminal or
// a lock of the program's output for as long as those take. Through this queue the session
// only copies its line into a slot it owns and moves on; when the writer has fallen so far
// behind that every slot is taken, the line is counted as lost rather than waited for.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvellink::follower {

enum class LineKind : std::uint8_t { log, status };

// One writer thread (the session) and one reader thread (the writer of the lines).
class LineQueue {
  public:
    static constexpr std::size_t default_slots = 64;
    // Each slot's room, reserved at once: a line longer than this grows its slot when pushed.
    static constexpr std::size_t slot_bytes = 256;

    explicit LineQueue(std::size_t slots = default_slots);

    // The session's side: false, and the line counted in lost(), when every slot is taken.
    bool push(LineKind kind, std::string_view line);

    // The writer's side: hands each waiting line to `take(kind, line)`, oldest first.
    template <class Take>
    std::size_t drain(Take&& take) {
        std::size_t n = 0;
        std::size_t tail = tail_.load(std::memory_order_relaxed);
        // Acquire: the slot's text, written before the head moved past it, is complete.
        const std::size_t head = head_.load(std::memory_order_acquire);
        for (; tail != head; ++tail, ++n) {
            const Slot& slot = slots_[tail % slots_.size()];
            take(slot.kind, std::string_view(slot.text));
            // Release: the session may reuse the slot only once it has been read.
            tail_.store(tail + 1, std::memory_order_release);
        }
        return n;
    }

    // Lines not queued because every slot was taken, so far.
    [[nodiscard]] std::uint64_t lost() const noexcept {
        return lost_.load(std::memory_order_relaxed);
    }

  private:
    struct Slot {
        LineKind kind = LineKind::log;
        std::string text;
    };
    std::vector<Slot> slots_;
    std::atomic<std::size_t> head_{0};  // lines pushed; only the session writes it
    std::atomic<std::size_t> tail_{0};  // lines taken; only the writer writes it
    std::atomic<std::uint64_t> lost_{0};
};

}  // namespace corvellink::follower
