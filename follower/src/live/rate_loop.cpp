#include "corvellink/follower/live/rate_loop.hpp"

#include <algorithm>
#include <cmath>

namespace corvellink::follower::live {

// Real-time (session thread): arithmetic only.
double RateLoop::add(double t, double error_s) noexcept {
    if (!started_at_) {
        started_at_ = t;
        origin_ = t;
        last_t_ = t;
    }
    if (!window_open_) {
        window_open_ = true;
        window_start_ = t;
    }
    // Kept as the error with the correction's effect added back, less the drift known so far:
    // level within the window even while the correction is still far from the drift, so its
    // earliest reading is not always one at the window's end.
    const double level = error_s + applied_ + (correction_ - drift_) * (t - last_t_);
    window_min_ = t == window_start_ ? level : std::min(window_min_, level);
    if (t - window_start_ >= s_.window_s) {
        update(t, window_min_ + drift_ * (t - last_t_));
        window_open_ = false;
    }
    return correction_;
}

void RateLoop::update(double t, double z) noexcept {
    const double dt = std::max(t - last_t_, 0.0);
    last_t_ = t;
    ++windows_;
    // What the correction in force drained since the last window.
    applied_ += correction_ * dt;
    const double error_s = z - applied_;
    last_error_ = error_s;
    jumped_ = windows_ > 1 && std::fabs(error_s) > jump_s_;
    steered_ = false;
    if (jumped_) {
        // Nobody put it right for a second and a half: the error's new level is the line's.
        if (++jumps_ < 15) return;
        applied_ += error_s;
        last_error_ = 0;
        jumped_ = false;
        jumps_ = 0;
        return;
    }
    jumps_ = 0;
    const double since = t - *started_at_;
    // Clocks drift slowly: the line spans all there is, up to a minute, so the drift comes out
    // the more exact the longer the loop runs.
    const double span = std::clamp(since, 0.5, s_.line_max_s);
    fit(t, z, span);
    const double pull = locked_at_ ? s_.pull_locked : s_.pull_acquire;
    // A line of a few points, or one bent by a jump, says little: until it is good to 100 ppm
    // the drift known before stands.
    const double drift = since >= 0.3 && spread_ <= 100e-6 ? drift_ : prior_drift_;
    const double wanted =
        std::clamp(drift + pull * error_s, -s_.most_correction, s_.most_correction);
    // The ratio glides to what is wanted rather than stepping there: a step of a part per
    // million is a kink in the sine's phase, heard as a faint click in a very quiet passage.
    const double glide = locked_at_ ? s_.glide_locked_s : s_.glide_acquire_s;
    steer_ = {correction_, drift, pull, 1.0 - std::exp(-dt / glide)};
    steered_ = true;
    correction_ += (wanted - correction_) * steer_.share;
    // Locked: the error small, the drift known, and the ratio there (not still gliding to it).
    if (!locked_at_ && since >= s_.line_min_s && std::fabs(error_s) <= s_.lock_error_s &&
        spread_ <= s_.lock_spread && std::fabs(correction_ - drift) <= s_.lock_spread) {
        locked_at_ = t;
    }
}

void RateLoop::fit(double t, double z, double span) noexcept {
    const double decay = std::exp(-s_.window_s / span);
    const double x = t - origin_;
    w_ = w_ * decay + 1;
    wt_ = wt_ * decay + x;
    wtt_ = wtt_ * decay + x * x;
    wz_ = wz_ * decay + z;
    wtz_ = wtz_ * decay + x * z;
    wzz_ = wzz_ * decay + z * z;
    if (w_ < 3) return;
    const double mt = wt_ / w_;
    const double mz = wz_ / w_;
    const double stt = wtt_ - w_ * mt * mt;
    const double stz = wtz_ - w_ * mt * mz;
    const double szz = wzz_ - w_ * mz * mz;
    if (!(stt > 0)) return;
    drift_ = stz / stt;
    const double residual = std::max(szz - drift_ * stz, 0.0) / std::max(w_ - 2, 1.0);
    spread_ = std::sqrt(residual / stt);
    // Keep the sums' times small: move the origin to the weighted mean now and then.
    if (x > 4 * span) {
        const double shift_by = mt;
        origin_ += shift_by;
        wtt_ = stt + w_ * (mt - shift_by) * (mt - shift_by);
        wtz_ = stz + w_ * (mt - shift_by) * mz;
        wt_ = w_ * (mt - shift_by);
    }
}

void RateLoop::shift(double step_s) noexcept {
    jumped_ = false;
    jumps_ = 0;
    // The errors to come are `step_s` off the line; count it as drained so the line holds.
    applied_ -= step_s;
    last_error_ += step_s;
    // Nor is the move an error to pull in: the last window steers as if it had been made
    // before it (a start lined up on part of a block is a whole block off, and pulled on, the
    // ratio would swing by thousands of ppm and take seconds to come back).
    if (steered_) {
        const double wanted = std::clamp(steer_.drift + steer_.pull * last_error_,
                                         -s_.most_correction, s_.most_correction);
        correction_ = steer_.before + (wanted - steer_.before) * steer_.share;
    }
}

void RateLoop::relock(double t) noexcept {
    locked_at_.reset();
    started_at_ = t;
    origin_ = t;
    last_t_ = t;
    applied_ = 0;
    windows_ = 0;
    window_open_ = false;
    w_ = wt_ = wtt_ = wz_ = wtz_ = wzz_ = 0;
    spread_ = 1;
    prior_drift_ = drift_;
}

}  // namespace corvellink::follower::live
