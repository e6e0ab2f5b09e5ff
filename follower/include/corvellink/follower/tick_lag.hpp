#pragma once
// How late ticks arrive: each tick's arrival time against the ideal line on which
// arrivals would lie if every tick came at once. The line is the lower envelope of
// (position / rate, arrival − position / rate): a line below every point, through the
// edge of their lower convex hull that spans the mean position, so a small difference
// between the host's rate and the follower's clock does not show up as lag. A host that
// loses time (misses blocks and carries on) starts a new stretch with a line of its own.

#include <cstdint>
#include <vector>

namespace corvellink::follower {

struct LagFigures {
    double p50_us = 0;
    double p99_us = 0;
    double max_us = 0;
    // When the latest tick arrived (the follower's monotonic clock, ns): sessions of one
    // follower that were held up together show the same moment.
    std::uint64_t max_at_ns = 0;
    std::size_t ticks = 0;
};

class TickLag {
  public:
    // Keeps at most this many ticks (about an hour of 128-frame blocks at 48 kHz).
    static constexpr std::size_t max_points = 1 << 20;

    // Reserves room for max_points ticks at once: the pages are touched only as ticks come,
    // while growing on demand would copy (and map afresh) every tick kept so far whenever the
    // count passed a power of two, in every session at about the same moment.
    explicit TickLag(std::uint32_t rate);
    // Sending path: never allocates.
    void add(std::uint64_t arrival_ns, std::uint64_t position) noexcept;
    [[nodiscard]] LagFigures figures() const;

  private:
    void stretch_lags(std::size_t from, std::size_t to, std::vector<double>& lag) const;

    std::uint32_t rate_;
    std::vector<double> x_;          // position in seconds from the first tick
    std::vector<double> y_;          // arrival − position, seconds from the first tick
    std::vector<std::uint64_t> at_;  // arrival
    std::uint64_t first_arrival_ = 0;
    std::uint64_t first_position_ = 0;
};

}  // namespace corvellink::follower
