#pragma once
// What the receive and tick threads have to say, handed to the chores thread to say it:
// they never log, format or allocate themselves. A note is a fixed-size record in a small
// single-producer, single-consumer queue; when the chores thread falls behind, the newest
// notes are dropped and counted, never waited for.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvellink/name.hpp"
#include "corvellink/net.hpp"

namespace corvellink::clock_end {

struct Note {
    enum class Kind : std::uint8_t { claimed, released };
    Kind kind = Kind::claimed;
    net::Endpoint address;
    wire::Name name;  // claimed only
};

// One producer thread and one consumer thread; neither waits for the other.
template <class T, std::size_t Capacity>
class NoteQueue {
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0);

  public:
    // Producer (real-time): false, and the note counted as dropped, when the queue is full.
    bool push(const T& note) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= Capacity) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        slots_[tail % Capacity] = note;
        // Release: the slot is written before the consumer may see it.
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer.
    std::optional<T> pop() noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
        T note = slots_[head % Capacity];
        // Release: the slot is read before the producer may reuse it.
        head_.store(head + 1, std::memory_order_release);
        return note;
    }

    // Consumer: the notes dropped since the last call.
    std::uint64_t take_dropped() noexcept {
        return dropped_.exchange(0, std::memory_order_relaxed);
    }

  private:
    std::array<T, Capacity> slots_{};
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> tail_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace corvellink::clock_end
