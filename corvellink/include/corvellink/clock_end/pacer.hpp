#pragma once
// The clock and the wait of the link engine's service loops. The process-wide engine runs
// on the system's monotonic clock; tests hand an engine a pacer of their own and drive its
// time instead of sleeping.

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvellink::clock_end {

class Pacer {
  public:
    virtual ~Pacer() = default;
    // Monotonic nanoseconds. Any thread, real-time ones too: no lock, no allocation.
    virtual std::uint64_t now_ns() noexcept = 0;
    // Sleeps while `word` holds `seen`, until now_ns() reaches `deadline_ns`. Returns at
    // once when the word already differs. The only wait of the tick and chores services.
    virtual void wait_until(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                            std::uint64_t deadline_ns) noexcept = 0;
};

// platform::monotonic_ns and platform::wait_on_until.
[[nodiscard]] std::shared_ptr<Pacer> system_pacer();

}  // namespace corvellink::clock_end
