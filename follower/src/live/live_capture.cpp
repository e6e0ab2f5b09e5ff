#include "corvellink/follower/live/live_capture.hpp"

#include <algorithm>
#include <cmath>

namespace corvellink::follower::live {
namespace {

// A jump of the fill by more than this is audio lost or doubled on its way, not drift: it is
// put right by silence or by dropping audio, never by the ratio, which would bend the pitch.
constexpr double step_ms = 0.5;
// A skipped stretch longer than this is not read through but started afresh.
constexpr double longest_skip_s = 2.0;
constexpr std::size_t skip_chunk = 1024;

}  // namespace

std::uint64_t FrameTimeline::unwrap(std::uint32_t frame_time) noexcept {
    if (!started_) {
        started_ = true;
        high_ = frame_time;
    } else {
        high_ += static_cast<std::uint64_t>(
            static_cast<std::int64_t>(static_cast<std::int32_t>(frame_time - last_)));
    }
    last_ = frame_time;
    return high_;
}

LiveCapture::LiveCapture(JackGroup& group, const LiveClock& clock, std::uint32_t instance_rate,
                         const RateLoopSettings& loop)
    : group_(group),
      clock_(clock),
      channels_(group.to_instance.channels()),
      instance_rate_(std::max<std::uint32_t>(instance_rate, 1)),
      jack_rate_(std::max<std::uint32_t>(clock.sample_rate(), 1)),
      nominal_(static_cast<double>(instance_rate_) / jack_rate_),
      resampler_(channels_, nominal_),
      loop_(loop),
      scratch_(skip_chunk * channels_) {
    figures_.drift_per_second.reserve(1 << 17);
    figures_.latency_rate = jack_rate_;
    changes_seen_ = clock.changes();
}

double LiveCapture::now_s() noexcept {
    return static_cast<double>(timeline_.unwrap(clock_.frame_time())) / jack_rate_;
}

// Frames by which the fill stands above its target on the ideal line: what JACK has captured
// by now (counting the frames of the period under way), with silence put in and audio taken
// out, less what the resampler's output has used.
double LiveCapture::ideal_error() noexcept {
    const Mark mark = Mark::unpack(group_.captured.load(std::memory_order_acquire));
    const std::uint32_t now = clock_.frame_time();
    const auto since = static_cast<std::int32_t>(now - mark.frame_time);
    const std::uint64_t written =
        taken_ + static_cast<std::uint32_t>(mark.count - static_cast<std::uint32_t>(taken_));
    const double ideal = static_cast<double>(written) + static_cast<double>(virtual_offset_) +
                         static_cast<double>(since);
    return ideal - phase_ - target_;
}

std::size_t LiveCapture::pull(void* self, float* out, std::size_t max) noexcept {
    auto& capture = *static_cast<LiveCapture*>(self);
    if (capture.zeros_due_ > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capture.zeros_due_, max));
        std::fill(out, out + n * capture.channels_, 0.0f);
        capture.zeros_due_ -= n;
        return n;
    }
    const std::size_t n = capture.group_.to_instance.try_read(out, max);
    capture.taken_ += n;
    return n;
}

// Lines the queue up so that the fill stands at its target: audio beyond it is dropped,
// silence makes up for what is not there yet.
void LiveCapture::start(std::size_t frames) noexcept {
    jack_rate_ = std::max<std::uint32_t>(clock_.sample_rate(), 1);
    block_ = frames;
    const double block = static_cast<double>(frames) / nominal_;
    // JACK hands over a period at a time, the stream takes a block at a time, and the
    // resampler reads a little ahead of what it makes.
    target_ = clock_.period() + std::ceil(block) + resampler_.lookahead_frames() +
              2.0 * Resampler::input_chunk + safety_ms * jack_rate_ / 1000.0;
    figures_.latency_frames = target_;
    figures_.latency_rate = jack_rate_;
    resampler_.reset();
    // Silence still owed is not owed any more: the stream starts from the queue as it is.
    virtual_offset_ -= static_cast<std::int64_t>(zeros_due_);
    zeros_due_ = 0;
    phase_ = 0;
    const double error = ideal_error();  // with phase 0: where the stream's start stands
    const auto want = static_cast<std::int64_t>(std::llround(error));
    const auto head = static_cast<std::int64_t>(taken_) + virtual_offset_;
    if (want > head) {
        taken_ += group_.to_instance.discard(static_cast<std::size_t>(want - head));
    } else if (want < head) {
        zeros_due_ = static_cast<std::uint64_t>(head - want);
    }
    phase_ = static_cast<double>(want);
    if (!started_) {
        xruns_at_start_ = clock_.xruns();
        dropped_seen_ = group_.capture_dropped.load(std::memory_order_relaxed);
        next_second_ = now_s() + 1.0;
    }
    started_ = true;
}

void LiveCapture::relock() noexcept {
    // A new rate keeps the loop's drift (a fraction, whatever the rates); a new period moves
    // the target, and the queue is lined up with it at once rather than drifted there.
    const std::uint32_t rate = std::max<std::uint32_t>(clock_.sample_rate(), 1);
    if (rate != jack_rate_) nominal_ = static_cast<double>(instance_rate_) / rate;
    const double before = ideal_error() + target_;
    start(block_);
    const double moved = before - target_;
    if (moved > 0) {
        figures_.frames_dropped += static_cast<std::uint64_t>(std::llround(moved));
    } else {
        figures_.frames_inserted += static_cast<std::uint64_t>(std::llround(-moved));
    }
    loop_.relock(now_s());
    ++figures_.relocks;
    figures_.lock_s.reset();
    figures_.locked_second.reset();
}

void LiveCapture::take_notes() noexcept {
    if (!started_) return;
    figures_.xruns = clock_.xruns() - xruns_at_start_;
    const std::uint64_t dropped = group_.capture_dropped.load(std::memory_order_relaxed);
    figures_.frames_overflow += dropped - dropped_seen_;
    dropped_seen_ = dropped;
}

void LiveCapture::note_second() noexcept {
    const double t = static_cast<double>(timeline_.unwrap(clock_.frame_time())) / jack_rate_;
    while (t >= next_second_) {
        if (figures_.drift_per_second.size() < figures_.drift_per_second.capacity())
            figures_.drift_per_second.push_back(drift_ppm(loop_.correction()));
        next_second_ += 1.0;
    }
    if (loop_.locked() && !figures_.locked_second) {
        figures_.locked_second = figures_.drift_per_second.size();
        figures_.lock_s = *loop_.locked_at() - *loop_.started_at();
    }
}

// Session thread: no lock, no allocation.
void LiveCapture::read(float* out, std::size_t frames) noexcept {
    // Before lock the fill still swings while the drift is found: only a larger jump is a loss.
    const double step = (loop_.locked() ? step_ms : 4 * step_ms) * jack_rate_ / 1000.0;
    double error = ideal_error();
    // Audio lost before it reached the queue (an xrun) drops the line at once; a late reading
    // only ever raises it.
    const double line = loop_.error() * jack_rate_;
    if (loop_.windows() > 0 && error < line - step) {
        const auto lost = static_cast<std::uint64_t>(std::llround(line - error));
        zeros_due_ += lost;
        virtual_offset_ += static_cast<std::int64_t>(lost);
        figures_.frames_inserted += lost;
        error += static_cast<double>(lost);
    }
    const double t = now_s();
    const std::uint64_t windows = loop_.windows();
    double correction = loop_.add(t, error / jack_rate_);
    if (windows == 0 && loop_.windows() == 1) {
        // The start was lined up on one reading, which may have come late; the first window's
        // earliest reading is where the line really stands. A small offset moves the target;
        // a large one is audio lost or to spare, and the window check below puts it right.
        const double first = loop_.error() * jack_rate_;
        if (std::fabs(first) <= step) {
            target_ += first;
            figures_.latency_frames = target_;
            loop_.shift(-first / jack_rate_);
        } else if (first < -step) {
            const auto lost = static_cast<std::uint64_t>(std::llround(-first));
            zeros_due_ += lost;
            virtual_offset_ += static_cast<std::int64_t>(lost);
            figures_.frames_inserted += lost;
            loop_.shift(-first / jack_rate_);
        }
        correction = loop_.correction();
    }
    // A whole window above the line: audio to spare (the queue filled while the stream could
    // not read it). Dropped from the oldest, and the loop told, so its line holds.
    const double excess = loop_.error() * jack_rate_;
    if (loop_.windows() > 0 && excess > step) {
        const std::size_t drop =
            group_.to_instance.discard(static_cast<std::size_t>(std::llround(excess)));
        taken_ += drop;
        virtual_offset_ -= static_cast<std::int64_t>(drop);
        figures_.frames_dropped += drop;
        loop_.shift(-static_cast<double>(drop) / jack_rate_);
    }
    const double ratio = nominal_ / (1.0 + correction);
    if (ratio_ == 0) ratio_ = ratio;
    double used = 0;
    const std::size_t made =
        resampler_.process_gliding(ratio_, ratio, out, frames, &LiveCapture::pull, this, used);
    ratio_ = ratio;
    phase_ += used;
    if (made < frames) {
        std::fill(out + made * channels_, out + frames * channels_, 0.0f);
        figures_.frames_short += frames - made;
    }
    note_second();
}

// Session thread: no lock, no allocation.
void LiveCapture::render(std::uint64_t frame, std::uint64_t /*start*/,
                         std::span<float> out) noexcept {
    const std::size_t frames = out.size() / channels_;
    if (started_ && frame < next_frame_) {
        // A stretch sent again after a stall: its moment has passed, and the queue has moved on.
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    take_notes();
    if (started_ && clock_.changes() != changes_seen_) {
        changes_seen_ = clock_.changes();
        relock();
    }
    if (!started_) {
        loop_.fit_window(static_cast<double>(frames) / instance_rate_);
        start(frames);
    } else if (frame > next_frame_) {
        const std::uint64_t gap = frame - next_frame_;
        if (static_cast<double>(gap) > longest_skip_s * instance_rate_) {
            start(frames);  // no ratio change: the loop keeps what it knows
        } else {
            for (std::uint64_t left = gap; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip_chunk));
                read(scratch_.data(), n);
                left -= n;
            }
        }
    }
    read(out.data(), frames);
    next_frame_ = frame + frames;
}

LiveFigures LiveCapture::finish() {
    take_notes();
    LiveFigures figures = figures_;
    figures.settle();
    return figures;
}

}  // namespace corvellink::follower::live
