#pragma once
// What one direction of a live link did: when it locked, the drift it found between the two
// clocks and how steady it held, the latency it added, and what faults cost.

#include <cstdint>
#include <optional>
#include <vector>

#include "corvellink/follower/live/rate_loop.hpp"

namespace corvellink::follower::live {

// A loop's correction as the drift of the instance's clock against JACK's, in ppm.
[[nodiscard]] inline double drift_ppm(double correction) noexcept {
    return (1.0 / (1.0 + correction) - 1.0) * 1e6;
}

struct LiveFigures {
    std::optional<double> lock_s;    // from the stream's start (or the last re-lock) to lock
    double drift_ppm = 0;            // the instance's clock against JACK's, mean after lock
    double drift_spread_ppm = 0;     // p99 of the per-second drift's distance from that mean
    double latency_frames = 0;       // added: the queue's target, the resampler's lookahead in it
    std::uint32_t latency_rate = 0;  // the rate `latency_frames` counts at (JACK's)
    std::uint64_t relocks = 0;       // after a change of JACK's rate or period
    std::uint64_t xruns = 0;         // JACK's, while this stream ran
    std::uint64_t frames_inserted = 0;  // silence put in for audio lost before it reached us
    std::uint64_t frames_dropped = 0;   // audio taken out after a jump the other way
    std::uint64_t frames_short = 0;     // frames the queue could not fill in time (silence)
    std::uint64_t frames_overflow = 0;  // of those put in: audio the full queue had no room for
    std::uint64_t frames_latency = 0;   // silence for a rise of the link's latency (no loss)
    // The correction each second (ppm), from the start, for figures.
    std::vector<double> drift_per_second;
    std::optional<std::size_t> locked_second;  // the index in drift_per_second of the lock
    std::uint64_t lost_before_lock = 0;         // of frames_lost(), those before the lock

    [[nodiscard]] double latency_ms() const noexcept {
        return latency_rate ? latency_frames * 1000.0 / latency_rate : 0.0;
    }
    // Frames a fault cost: silence inserted or played short, audio dropped.
    [[nodiscard]] std::uint64_t frames_lost() const noexcept {
        return frames_inserted + frames_dropped + frames_short;
    }
    // At `t` (seconds of JACK's clock): the loop's drift for every second passed since
    // `next_second`, and the lock once it came. Real-time: no allocation (the seconds go into
    // storage reserved at the start, as far as it reaches).
    void note(double t, double& next_second, const RateLoop& loop) noexcept;
    // Computes drift_ppm and drift_spread_ppm from drift_per_second after the lock.
    void settle();
};

}  // namespace corvellink::follower::live
