#pragma once
// Socket options whose names and availability differ between systems.

namespace corvellink::platform {

// Marks a UDP socket's traffic as interactive voice where the system has such a
// notion (best effort: failures are ignored).
void set_voice_priority(int fd) noexcept;

// Turns on receive timestamps on the monotonic clock where the system offers them.
// Returns 0, or the errno of a failure. Systems without the option return 0.
[[nodiscard]] int enable_monotonic_rx_timestamps(int fd) noexcept;

}  // namespace corvellink::platform
