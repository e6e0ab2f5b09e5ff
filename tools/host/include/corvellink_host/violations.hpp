#pragma once
// Breaches of the plug-in standard's contract seen by the host, kept for the end of a run.
// Recording is lock-free and allocation-free, so the audio thread and the plug-in's own
// threads may record too; the texts must be string literals (they are kept by pointer).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvellink::host {

struct Violation {
    const char* what = nullptr;
    const char* a_name = nullptr;  // null: no first detail
    std::uint64_t a = 0;
    const char* b_name = nullptr;  // null: no second detail
    std::uint64_t b = 0;
    std::uint64_t count = 0;  // how often it was seen; the details are those of the first time

    [[nodiscard]] std::string describe() const;
};

class Violations {
  public:
    static constexpr std::size_t capacity = 64;

    Violations() = default;
    Violations(const Violations&) = delete;
    Violations& operator=(const Violations&) = delete;

    // Any thread: no locks, no allocation. A breach already recorded with the same text is
    // counted again; beyond `capacity` distinct texts only the total grows.
    void record(const char* what, const char* a_name = nullptr, std::uint64_t a = 0,
                const char* b_name = nullptr, std::uint64_t b = 0) noexcept;

    [[nodiscard]] std::uint64_t total() const noexcept {
        return total_.load(std::memory_order_acquire);
    }
    [[nodiscard]] bool empty() const noexcept { return total() == 0; }
    // The distinct breaches recorded so far, in the order first seen.
    [[nodiscard]] std::vector<Violation> list() const;
    // True when a recorded text contains `part`.
    [[nodiscard]] bool contains(std::string_view part) const;
    // One line per distinct breach.
    [[nodiscard]] std::string describe() const;
    // Forgets everything. Only while nothing else records.
    void clear() noexcept;

  private:
    struct Slot {
        std::atomic<bool> ready{false};
        const char* what = nullptr;
        const char* a_name = nullptr;
        std::uint64_t a = 0;
        const char* b_name = nullptr;
        std::uint64_t b = 0;
        std::atomic<std::uint64_t> count{0};
    };
    std::array<Slot, capacity> slots_{};
    std::atomic<std::size_t> used_{0};
    std::atomic<std::uint64_t> total_{0};
};

}  // namespace corvellink::host
