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

// Frames by which the audio the resampler is making now was captured longer ago than the
// target: JACK's frame time now against the capture time of the resampler's input. Exact up to
// how late this reading comes, which only ever raises it.
double LiveCapture::error() noexcept {
    const auto now = static_cast<double>(timeline_.unwrap(clock_.frame_time()));
    return now - static_cast<double>(origin_) - phase_ - target_;
}

// What JACK failed to deliver since the start: its frame time moves on by every period, its
// count only by what it wrote. Each new shortfall is a gap of silence where it happened.
void LiveCapture::note_losses() noexcept {
    const Mark mark = Mark::unpack(group_.captured.load(std::memory_order_acquire));
    const std::uint64_t now = timeline_.unwrap(clock_.frame_time());
    const auto behind =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - mark.frame_time);
    const std::uint64_t at = now - static_cast<std::uint64_t>(std::max(behind, 0));
    const std::uint64_t before = count_;
    count_ += static_cast<std::uint32_t>(mark.count - static_cast<std::uint32_t>(count_));
    if (at < start_time_) return;
    const std::int64_t lost = static_cast<std::int64_t>(at - start_time_) -
                              static_cast<std::int64_t>(count_ - start_count_);
    if (lost <= static_cast<std::int64_t>(lost_)) return;
    const auto gap = static_cast<std::uint64_t>(lost) - lost_;
    lost_ = static_cast<std::uint64_t>(lost);
    figures_.frames_inserted += gap;
    const std::uint64_t where = std::max(before, taken_);
    if (gap_count_ > 0 && gaps_[gap_count_ - 1].at == where) {
        gaps_[gap_count_ - 1].frames += gap;
    } else if (gap_count_ < max_gaps) {
        gaps_[gap_count_++] = {where, gap};
    } else {
        gaps_[gap_count_ - 1].frames += gap;  // many at once: the last one takes them all
    }
}

std::size_t LiveCapture::pull(void* self, float* out, std::size_t max) noexcept {
    auto& c = *static_cast<LiveCapture*>(self);
    const auto silence = [&](std::uint64_t& owed) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(owed, max));
        std::fill(out, out + n * c.channels_, 0.0f);
        owed -= n;
        return n;
    };
    if (c.priming_ > 0) return silence(c.priming_);
    std::size_t room = max;
    if (c.gap_count_ > 0) {
        Gap& gap = c.gaps_[0];
        if (gap.at <= c.taken_) {
            const std::size_t n = silence(gap.frames);
            if (gap.frames == 0) {
                std::copy(c.gaps_.begin() + 1,
                          c.gaps_.begin() + static_cast<std::ptrdiff_t>(c.gap_count_),
                          c.gaps_.begin());
                --c.gap_count_;
            }
            return n;
        }
        room = static_cast<std::size_t>(std::min<std::uint64_t>(max, gap.at - c.taken_));
    }
    const std::size_t n = c.group_.to_instance.try_read(out, room);
    c.taken_ += n;
    return n;
}

// Throws away `frames` of the input's oldest (gaps included): what follows was captured that
// much later, so the latency comes down by as much.
void LiveCapture::drop(std::uint64_t frames) noexcept {
    std::uint64_t left = frames;
    while (left > 0) {
        if (gap_count_ > 0 && gaps_[0].at <= taken_) {
            const std::uint64_t n = std::min(left, gaps_[0].frames);
            gaps_[0].frames -= n;
            if (gaps_[0].frames == 0) {
                std::copy(gaps_.begin() + 1,
                          gaps_.begin() + static_cast<std::ptrdiff_t>(gap_count_), gaps_.begin());
                --gap_count_;
            }
            origin_ += static_cast<std::int64_t>(n);
            left -= n;
            continue;
        }
        std::uint64_t room = left;
        if (gap_count_ > 0) room = std::min(room, gaps_[0].at - taken_);
        const std::size_t n = group_.to_instance.discard(static_cast<std::size_t>(room));
        if (n == 0) break;
        taken_ += n;
        origin_ += static_cast<std::int64_t>(n);
        left -= n;
    }
    figures_.frames_dropped += frames - left;
}

// Lines the input up with the target: audio captured longer ago than that is dropped, silence
// stands in for what is not there yet.
void LiveCapture::start(std::size_t frames) noexcept {
    jack_rate_ = std::max<std::uint32_t>(clock_.sample_rate(), 1);
    block_ = frames;
    const double block = static_cast<double>(frames) / nominal_;
    // JACK hands over a period at a time, the stream takes a block at a time, and the
    // resampler reads a little ahead of what it makes.
    target_ = std::ceil(clock_.period() + block + resampler_.lookahead_frames() +
                        2.0 * Resampler::input_chunk + safety_ms * jack_rate_ / 1000.0);
    figures_.latency_frames = target_;
    figures_.latency_rate = jack_rate_;
    resampler_.reset();
    ratio_ = 0;
    phase_ = 0;
    priming_ = 0;
    gap_count_ = 0;
    const Mark mark = Mark::unpack(group_.captured.load(std::memory_order_acquire));
    const std::uint64_t now = timeline_.unwrap(clock_.frame_time());
    const auto behind =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - mark.frame_time);
    start_time_ = now - static_cast<std::uint64_t>(std::max(behind, 0));
    count_ = taken_ + static_cast<std::uint32_t>(mark.count - static_cast<std::uint32_t>(taken_));
    start_count_ = count_;
    lost_ = 0;
    // The queue's oldest frame was captured `readable` frames before the last period's end.
    const auto head =
        static_cast<std::int64_t>(start_time_) - static_cast<std::int64_t>(count_ - taken_);
    const auto want = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(target_);
    if (head < want) {
        taken_ += group_.to_instance.discard(static_cast<std::size_t>(want - head));
    } else if (head > want) {
        priming_ = static_cast<std::uint64_t>(head - want);
    }
    origin_ = static_cast<std::int64_t>(start_time_) - static_cast<std::int64_t>(count_ - taken_) -
              static_cast<std::int64_t>(priming_);
    if (!started_) {
        xruns_at_start_ = clock_.xruns();
        dropped_seen_ = group_.capture_dropped.load(std::memory_order_relaxed);
        next_second_ = now_s() + 1.0;
    }
    started_ = true;
}

void LiveCapture::relock() noexcept {
    // A new rate keeps the loop's drift (a fraction, whatever the rates); a new period moves
    // the target, and the input is lined up with it at once rather than drifted there.
    const std::uint32_t rate = std::max<std::uint32_t>(clock_.sample_rate(), 1);
    if (rate != jack_rate_) nominal_ = static_cast<double>(instance_rate_) / rate;
    const double before = error() + target_;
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

// The longer range takes the rise in silence, ahead of the queue's audio: the input comes
// that much later, as everything the link carries now does, and the loop sees no step. Taken
// from the queue instead, the rise would look like a jump to the loop, or (below half a long
// period) like drift, which it would chase for tens of seconds.
void LiveCapture::latency_rose(std::uint32_t frames) noexcept {
    if (!started_) return;  // the start lines the queue up on the stream as it then is
    const auto n = static_cast<std::uint64_t>(std::llround(frames / nominal_));
    priming_ += n;
    origin_ -= static_cast<std::int64_t>(n);
    figures_.frames_latency += n;
}

void LiveCapture::take_notes() noexcept {
    if (!started_) return;
    figures_.xruns = clock_.xruns() - xruns_at_start_;
    const std::uint64_t dropped = group_.capture_dropped.load(std::memory_order_relaxed);
    figures_.frames_overflow += dropped - dropped_seen_;  // part of the silence put in
    dropped_seen_ = dropped;
}

void LiveCapture::note_second() noexcept {
    figures_.note(static_cast<double>(timeline_.unwrap(clock_.frame_time())) / jack_rate_,
                  next_second_, loop_);
}

// Session thread: no lock, no allocation.
void LiveCapture::read(float* out, std::size_t frames) noexcept {
    // Before lock the fill still swings while the drift is found: only a larger jump is one.
    // JACK's estimate of its frame time between periods moves by more than that with a long
    // period: half a period is a jump too.
    const double step = std::max((loop_.locked() ? step_ms : 4 * step_ms) * jack_rate_ / 1000.0,
                                 0.5 * clock_.period());
    loop_.set_jump(step / jack_rate_);
    note_losses();
    const double t = now_s();
    const std::uint64_t windows = loop_.windows();
    double correction = loop_.add(t, error() / jack_rate_);
    if (windows == 0 && loop_.windows() == 1) {
        // The start was lined up on one reading, which may have come late; the first window's
        // earliest reading is where the line really stands, and the target moves there.
        const double first = loop_.error() * jack_rate_;
        if (std::fabs(first) <= step) {
            target_ += first;
            figures_.latency_frames = target_;
            loop_.shift(-first / jack_rate_);
            correction = loop_.correction();
        }
    }
    // A whole window above the line: the stream fell behind what JACK captured (the queue ran
    // dry, or the host's blocks came late). The loop leaves that window out of its line and
    // holds the ratio; the oldest audio goes, which brings the error back to the line.
    const double excess = loop_.error() * jack_rate_;
    if (loop_.windows() > 0 && std::fabs(excess) > step && loop_.windows() != corrected_at_) {
        corrected_at_ = loop_.windows();  // once a window: the next one shows what is left
        if (excess > 0) {
            drop(static_cast<std::uint64_t>(std::llround(excess)));
        } else {
            // The other way (JACK's clock estimate stepped back after a late period): the
            // stream reads ahead of what JACK has; silence puts the latency back.
            const auto ahead = static_cast<std::uint64_t>(std::llround(-excess));
            priming_ += ahead;
            origin_ -= static_cast<std::int64_t>(ahead);
            figures_.frames_inserted += ahead;
        }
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
    if (!started_ && !group_.served.load(std::memory_order_acquire)) {
        // JACK has not run this group's first period yet (a long period, a group just made):
        // its marks say nothing, and the stream plays silence until they do.
        std::fill(out.begin(), out.end(), 0.0f);
        return;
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
