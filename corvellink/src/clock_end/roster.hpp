#pragma once
// The clock ends one service of the link engine runs: a fixed number of slots, each an
// atomic pointer, so that the service thread reads the list without a lock while other
// threads add and remove entries. Internal to the link library.
//
// The service brackets each pass over its entries with begin_pass and end_pass. remove
// empties the slot and then waits until no pass that may have read it is still under way:
// the removing thread waits, the service never does. Both sides use sequentially
// consistent order, so either the pass sees the empty slot or the remover sees the pass.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace corvellink::clock_end {

// What a service keeps per clock end, besides its own work: where the entry sits, and
// whether the service is done with it.
struct Entry {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    // 0 while the service runs the entry; 1 once it ran its last work (a stop, or a
    // failure). The service wakes waiters on it.
    std::atomic<std::uint32_t> ended{0};
};

// Clock ends one process can run at once.
inline constexpr std::size_t roster_slots = 1024;

template <class T>
class Roster {
  public:
    // Any thread but the service's. False when every slot is taken. `prepare` runs once the
    // entry knows its slot and generation, before the service can see it.
    template <class Prepare>
    bool add(T& entry, Prepare&& prepare) {
        std::lock_guard lock(changing_);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].load(std::memory_order_relaxed) != nullptr) continue;
            entry.slot = static_cast<std::uint32_t>(i);
            entry.generation = ++generation_;
            prepare();
            if (i + 1 > extent_.load(std::memory_order_relaxed)) {
                extent_.store(i + 1, std::memory_order_release);
            }
            slots_[i].store(&entry, std::memory_order_seq_cst);
            return true;
        }
        return false;
    }
    bool add(T& entry) {
        return add(entry, [] {});
    }

    // Any thread but the service's. On return the service no longer touches `entry`.
    void remove(T& entry) {
        {
            std::lock_guard lock(changing_);
            T* expected = &entry;
            if (!slots_[entry.slot].compare_exchange_strong(expected, nullptr,
                                                            std::memory_order_seq_cst)) {
                return;
            }
        }
        const std::uint64_t mark = pass_.load(std::memory_order_seq_cst);
        if ((mark & 1U) == 0) return;
        while (pass_.load(std::memory_order_seq_cst) == mark)
            std::this_thread::yield();
    }

    // The service's thread. [rt]
    void begin_pass() noexcept { pass_.fetch_add(1, std::memory_order_seq_cst); }
    void end_pass() noexcept { pass_.fetch_add(1, std::memory_order_seq_cst); }

    // One past the highest slot ever used. [rt]
    [[nodiscard]] std::size_t extent() const noexcept {
        return extent_.load(std::memory_order_acquire);
    }
    // The entry in slot `i`, or null. Only between begin_pass and end_pass. [rt]
    [[nodiscard]] T* at(std::size_t i) const noexcept {
        return slots_[i].load(std::memory_order_seq_cst);
    }

  private:
    std::array<std::atomic<T*>, roster_slots> slots_{};
    std::atomic<std::size_t> extent_{0};
    // Odd while a pass runs.
    std::atomic<std::uint64_t> pass_{0};
    std::mutex changing_;           // adders and removers only, never the service
    std::uint32_t generation_ = 0;  // under changing_
};

}  // namespace corvellink::clock_end
