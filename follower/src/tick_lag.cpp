#include "corvellink/follower/tick_lag.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvellink::follower {

TickLag::TickLag(std::uint32_t rate) : rate_(rate == 0 ? 1 : rate) {
    x_.reserve(max_points);
    y_.reserve(max_points);
    at_.reserve(max_points);
}

void TickLag::add(std::uint64_t arrival_ns, std::uint64_t position) noexcept {
    if (x_.size() >= max_points) return;
    if (x_.empty()) {
        first_arrival_ = arrival_ns;
        first_position_ = position;
    }
    // Differences from the first tick keep the doubles small and exact enough (ns).
    const double t =
        static_cast<double>(static_cast<std::int64_t>(arrival_ns - first_arrival_)) / 1e9;
    const double p = static_cast<double>(static_cast<std::int64_t>(position - first_position_)) /
                     static_cast<double>(rate_);
    x_.push_back(p);
    y_.push_back(t - p);
    at_.push_back(arrival_ns);
}

namespace {

// A host that misses its blocks and carries on at its own pace (as a sound card does) moves
// every later tick up by the time it lost: a step, not lag. A rise of more than this from
// one tick to the next starts a new stretch with a line of its own; a tick that was merely
// held up still shows its lag against the on-time ticks after it.
constexpr double step_s = 0.002;
// A stretch this short has too few points for a slope; its lowest point is the line.
constexpr std::size_t min_fit_points = 100;

}  // namespace

// The lags of the ticks [from, to) against their own lower envelope.
void TickLag::stretch_lags(std::size_t from, std::size_t to, std::vector<double>& lag) const {
    const std::size_t n = to - from;
    double slope = 0;
    double at_x = x_[from];
    double at_y = y_[from];
    for (std::size_t i = from; i < to; ++i) {
        if (y_[i] < at_y) {
            at_x = x_[i];
            at_y = y_[i];
        }
    }
    if (n >= min_fit_points) {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), from);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return x_[a] != x_[b] ? x_[a] < x_[b] : y_[a] < y_[b];
        });
        // Lower convex hull (monotone chain), left to right.
        std::vector<std::size_t> hull;
        const auto cross = [&](std::size_t o, std::size_t a, std::size_t b) {
            return (x_[a] - x_[o]) * (y_[b] - y_[o]) - (y_[a] - y_[o]) * (x_[b] - x_[o]);
        };
        for (const std::size_t i : order) {
            if (!hull.empty() && x_[hull.back()] == x_[i]) continue;  // keep the lowest per x
            while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), i) <= 0)
                hull.pop_back();
            hull.push_back(i);
        }
        if (hull.size() >= 2) {
            const double mean = std::accumulate(x_.begin() + static_cast<std::ptrdiff_t>(from),
                                                x_.begin() + static_cast<std::ptrdiff_t>(to), 0.0) /
                                static_cast<double>(n);
            std::size_t edge = 0;
            while (edge + 2 < hull.size() && x_[hull[edge + 1]] < mean)
                ++edge;
            const std::size_t a = hull[edge];
            const std::size_t b = hull[edge + 1];
            slope = (y_[b] - y_[a]) / (x_[b] - x_[a]);
            at_x = x_[a];
            at_y = y_[a];
        }
    }
    for (std::size_t i = from; i < to; ++i) {
        lag.push_back(std::max(0.0, (y_[i] - (at_y + slope * (x_[i] - at_x))) * 1e6));
    }
}

LagFigures TickLag::figures() const {
    LagFigures out;
    out.ticks = x_.size();
    if (x_.empty()) return out;
    std::vector<double> lag;
    lag.reserve(x_.size());
    std::size_t from = 0;
    for (std::size_t i = 1; i <= x_.size(); ++i) {
        if (i == x_.size() || y_[i] - y_[i - 1] > step_s) {
            stretch_lags(from, i, lag);
            from = i;
        }
    }
    const auto latest = std::max_element(lag.begin(), lag.end());
    out.max_at_ns = at_[static_cast<std::size_t>(latest - lag.begin())];
    std::sort(lag.begin(), lag.end());
    const auto quantile = [&](double q) {
        const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(lag.size())));
        return lag[std::min(lag.size() - 1, k == 0 ? 0 : k - 1)];
    };
    out.p50_us = quantile(0.5);
    out.p99_us = quantile(0.99);
    out.max_us = lag.back();
    return out;
}

}  // namespace corvellink::follower
