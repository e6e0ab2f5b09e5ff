#pragma once
// Raising a worker thread to real-time scheduling.

#include <cstdint>

namespace corvellink::platform {

// Asks the scheduler to run the calling thread as a periodic real-time thread that
// needs `computation_ns` of every `period_ns`. False when the system refuses; never aborts.
[[nodiscard]] bool make_realtime(std::uint64_t period_ns, std::uint64_t computation_ns) noexcept;

// Returns the calling thread to the ordinary time-shared scheduling that threads start with.
// False when the system refuses.
[[nodiscard]] bool make_ordinary() noexcept;

}  // namespace corvellink::platform
