#pragma once
// Time units and the small arithmetic that holds at a type's limits instead of wrapping.
// Everything here is pure, constexpr and noexcept: safe on every thread, the audio thread
// too. Frame numbers, clocks and counters come from senders and hosts, so any distance
// between two of them is possible.

#include <cstdint>
#include <limits>

namespace corvellink {

inline constexpr std::uint64_t ns_per_us = 1'000;
inline constexpr std::uint64_t ns_per_ms = 1'000'000;
inline constexpr std::uint64_t ns_per_s = 1'000'000'000;

// How far `now` lies past `from`, in whatever unit both are: a `now` before `from` (a clock
// read on another thread, a counter reset meanwhile) counts as none.
[[nodiscard]] constexpr std::uint64_t since(std::uint64_t now, std::uint64_t from) noexcept {
    return now > from ? now - from : 0;
}

// Whole seconds from `from` to `now` on a nanosecond clock, never negative.
[[nodiscard]] constexpr std::uint64_t whole_seconds_since(std::uint64_t now,
                                                          std::uint64_t from) noexcept {
    return since(now, from) / ns_per_s;
}

// `value` held to the largest value of the narrower unsigned type `To`. `From` may be any
// unsigned type at least as wide, a 128-bit product too.
template <class To, class From>
[[nodiscard]] constexpr To held(From value) noexcept {
    constexpr auto top = std::numeric_limits<To>::max();
    return value > From{top} ? top : static_cast<To>(value);
}

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

[[nodiscard]] constexpr std::int64_t saturating_add_signed(std::int64_t a,
                                                           std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// A sample rate to divide by: a rate of 0 (a host that never said) is taken as 1.
[[nodiscard]] constexpr std::uint64_t rate_or_one(std::uint32_t rate) noexcept {
    return rate == 0 ? 1 : rate;
}

}  // namespace corvellink
