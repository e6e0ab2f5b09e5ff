#include "corvellink/follower/live/live_figures.hpp"

#include <algorithm>
#include <cmath>

namespace corvellink::follower::live {

// Session thread: no lock, no allocation.
void LiveFigures::note(double t, double& next_second, const RateLoop& loop) noexcept {
    if (t >= next_second) {
        // Counted, not stepped through: a clock that leapt (a server that started its count
        // again, read as a wrap of days) would hold the session here for as many seconds.
        const double passed = std::floor(t - next_second) + 1.0;
        const std::size_t room = drift_per_second.capacity() - drift_per_second.size();
        const std::size_t n =
            passed < static_cast<double>(room) ? static_cast<std::size_t>(passed) : room;
        drift_per_second.insert(drift_per_second.end(), n, live::drift_ppm(loop.correction()));
        next_second += passed;
    }
    if (loop.locked() && !locked_second) {
        locked_second = drift_per_second.size();
        lost_before_lock = frames_lost();
        lock_s = *loop.locked_at() - *loop.started_at();
    }
}

void LiveFigures::settle() {
    if (!locked_second || *locked_second + 1 >= drift_per_second.size()) return;
    const auto begin = drift_per_second.begin() + static_cast<std::ptrdiff_t>(*locked_second + 1);
    const auto n = static_cast<double>(drift_per_second.end() - begin);
    double sum = 0;
    for (auto it = begin; it != drift_per_second.end(); ++it)
        sum += *it;
    drift_ppm = sum / n;
    std::vector<double> deviation;
    deviation.reserve(static_cast<std::size_t>(n));
    for (auto it = begin; it != drift_per_second.end(); ++it)
        deviation.push_back(std::fabs(*it - drift_ppm));
    std::sort(deviation.begin(), deviation.end());
    const auto at = static_cast<std::size_t>(std::ceil(0.99 * n)) - 1;
    drift_spread_ppm = deviation[std::min(at, deviation.size() - 1)];
}

}  // namespace corvellink::follower::live
