#include "corvellink/follower/live/live_figures.hpp"

#include <algorithm>
#include <cmath>

namespace corvellink::follower::live {

// Session thread: no lock, no allocation.
void LiveFigures::note(double t, double& next_second, const RateLoop& loop) noexcept {
    while (t >= next_second) {
        if (drift_per_second.size() < drift_per_second.capacity())
            drift_per_second.push_back(live::drift_ppm(loop.correction()));
        next_second += 1.0;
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
