#pragma once
// Holds a queue between two clocks at its target fill by steering a resampler's ratio.
//
// The fill's error is sampled whenever the session reads or writes the queue. Those moments
// come late by the tick's wake-up delay and never early, so each 100 ms window keeps only its
// smallest error, the one closest to the true line. From those the loop estimates the drift
// between the clocks by a least-squares line through the error with the correction it already
// applied added back (the drift the queue would show uncorrected), so the estimate does not
// depend on its own steering; the correction is that drift plus a small pull on the remaining
// error. Before lock the pull is strong and the line short; once the drift is known to a
// fraction of a part per million and the error is within a frame or two, the loop is locked:
// the pull weakens and the line lengthens, so the ratio moves by far less than a part per
// million from then on and the latency stays where it locked.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvellink::follower::live {

struct RateLoopSettings {
    double window_s = 0.1;          // errors kept per window: the smallest
    double pull_acquire = 0.5;      // per second, before lock
    double pull_locked = 0.015;     // per second, once locked
    double line_min_s = 5.0;        // the line's least span before it can lock
    double line_max_s = 60.0;       // its longest span
    double lock_error_s = 50e-6;    // the error must be within this to lock
    double lock_spread = 1e-6;      // and the drift known to within this (standard error)
    double most_correction = 0.02;  // 2 %: more is not a drifting clock but a wrong rate
    double glide_acquire_s = 0.2;   // how fast the correction follows, before lock
    double glide_locked_s = 2.0;    // and once locked
};

class RateLoop {
  public:
    explicit RateLoop(const RateLoopSettings& settings = {}) noexcept : s_(settings) {}

    // One error sample (seconds; positive: the queue holds more than its target) taken at `t`
    // (seconds on the reading clock). Returns the correction in force: the fraction by which
    // to speed up the draining side. Real-time: no lock, no allocation.
    double add(double t, double error_s) noexcept;
    // The error moved by `step_s` at once on purpose (the target moved): the line goes on as
    // if nothing happened.
    void shift(double step_s) noexcept;
    // Readings per window matter more than the window's length: with long blocks the window
    // grows to hold `readings` of them. Before the first reading.
    void fit_window(double block_s, int readings = 24) noexcept {
        s_.window_s = std::max(s_.window_s, block_s * readings);
    }
    // A window whose error stands further than this off the line is a jump (audio lost or
    // doubled on its way, an xrun), not drift: it is left out of the line and the correction
    // holds while the caller puts the queue right. Any time.
    void set_jump(double jump_s) noexcept { jump_s_ = jump_s; }
    // Whether the last window was such a jump.
    [[nodiscard]] bool jumped() const noexcept { return jumped_; }
    // Starts acquiring again (a new rate or period) from the correction it has.
    void relock(double t) noexcept;

    [[nodiscard]] double correction() const noexcept { return correction_; }
    // Windows closed since the start (or the last relock).
    [[nodiscard]] std::uint64_t windows() const noexcept { return windows_; }
    [[nodiscard]] bool locked() const noexcept { return locked_at_.has_value(); }
    // When it locked (the `t` of add), since the last relock.
    [[nodiscard]] std::optional<double> locked_at() const noexcept { return locked_at_; }
    [[nodiscard]] std::optional<double> started_at() const noexcept { return started_at_; }
    // The last window's smallest error.
    [[nodiscard]] double error() const noexcept { return last_error_; }
    // The drift estimate's standard error (fraction), once there is a line.
    [[nodiscard]] double drift_spread() const noexcept { return spread_; }

  private:
    void update(double t, double z) noexcept;
    void fit(double t, double z, double span) noexcept;

    RateLoopSettings s_;
    std::optional<double> started_at_;
    std::optional<double> locked_at_;
    double window_start_ = 0;
    double window_min_ = 0;
    bool window_open_ = false;
    double last_t_ = 0;
    double last_error_ = 0;
    std::uint64_t windows_ = 0;
    double jump_s_ = 1e9;
    bool jumped_ = false;
    int jumps_ = 0;       // windows in a row that were jumps
    double applied_ = 0;  // the correction integrated over time: seconds of queue it drained
    double correction_ = 0;
    double drift_ = 0;
    double prior_drift_ = 0;  // used until the line has a second of points
    double spread_ = 1;
    // How the last window steered: the correction before it, the drift and the pull it
    // steered by, and the share of the way it glided (until the next window or a jump).
    struct Steer {
        double before = 0, drift = 0, pull = 0, share = 0;
    };
    Steer steer_;
    bool steered_ = false;
    // The line through (t, error + applied), exponentially weighted; t from `origin_`.
    double origin_ = 0;
    double w_ = 0, wt_ = 0, wtt_ = 0, wz_ = 0, wtz_ = 0, wzz_ = 0;
};

}  // namespace corvellink::follower::live
