#pragma once
// The clock all link timing is measured on, and an absolute-deadline wait on the same clock.

#include <cstdint>

namespace corvellink::platform {

// Monotonic nanoseconds that do not count time asleep. Any thread, no allocation;
// the only system call the audio thread is allowed.
[[nodiscard]] std::uint64_t monotonic_ns() noexcept;

// Sleeps until monotonic_ns() reaches deadline_ns (returns at once if it has).
// Absolute, so a late wake-up does not push later deadlines back.
void wait_until_ns(std::uint64_t deadline_ns) noexcept;

}  // namespace corvellink::platform
