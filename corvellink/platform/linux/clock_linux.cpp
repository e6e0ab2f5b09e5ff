// The link clock on Linux. CLOCK_MONOTONIC rather than CLOCK_MONOTONIC_RAW: both leave
// out time asleep, but only CLOCK_MONOTONIC can be waited on with an absolute deadline,
// and the tick thread must read and wait on one and the same clock.

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "corvellink/platform/clock.hpp"

namespace corvellink::platform {

namespace {

constexpr std::uint64_t ns_per_s = 1'000'000'000;

}  // namespace

// Audio thread: no locks, no allocation; one clock read (vDSO, no kernel entry).
std::uint64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * ns_per_s +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void wait_until_ns(std::uint64_t deadline_ns) noexcept {
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(deadline_ns / ns_per_s);
    deadline.tv_nsec = static_cast<long>(deadline_ns % ns_per_s);
    // A signal cuts the sleep short; the deadline is absolute, so sleeping again on the
    // same value neither drifts nor returns early.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace corvellink::platform
