#pragma once
// What the benchmarks that time two things in one iteration share: the median of a batch of
// per-item times, and durations in nanoseconds.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace corvellink::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double>& values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

inline double nanoseconds(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

}  // namespace corvellink::bench
