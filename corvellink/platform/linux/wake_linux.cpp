// The wake-able wait on Linux: a private futex on the word, with an absolute deadline on
// CLOCK_MONOTONIC, the link clock (FUTEX_WAIT_BITSET takes its timeout as absolute).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "corvellink/platform/clock.hpp"
#include "corvellink/platform/wake.hpp"

namespace corvellink::platform {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

constexpr std::uint64_t ns_per_s = 1'000'000'000;

// The kernel reads the word itself; the atomic's object representation is the plain word.
auto* address_of(const std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

}  // namespace

void wait_on_until(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                   std::uint64_t deadline_ns) noexcept {
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(deadline_ns / ns_per_s);
    deadline.tv_nsec = static_cast<long>(deadline_ns % ns_per_s);
    // A signal or a spurious wake-up with the word unchanged sleeps again on the same
    // absolute deadline, so it neither drifts nor returns early.
    while (word.load(std::memory_order_acquire) == expected && monotonic_ns() < deadline_ns) {
        const long result =
            ::syscall(SYS_futex, address_of(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                      &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (result != 0 && errno != EINTR) return;  // timed out, or the word moved
    }
}

void wake_all(const std::atomic<std::uint32_t>& word) noexcept {
    (void)::syscall(SYS_futex, address_of(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
                    nullptr, 0);
}

}  // namespace corvellink::platform
