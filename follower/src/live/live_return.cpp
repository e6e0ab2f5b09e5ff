#include "corvellink/follower/live/live_return.hpp"

#include <algorithm>
#include <cmath>

namespace corvellink::follower::live {
namespace {

constexpr double step_ms = 0.5;
// A hole older than this is played as silence rather than waited for.
constexpr double hole_wait_ms = 20.0;
constexpr std::size_t made_chunk = 1024;
// How long the returned audio flows before it is played.
constexpr double settle_s = 0.5;

}  // namespace

LiveReturn::LiveReturn(JackGroup& group, const LiveClock& clock, std::uint32_t instance_rate,
                       std::uint32_t block, const RateLoopSettings& loop)
    : group_(group),
      clock_(clock),
      channels_(group.from_instance.channels()),
      instance_rate_(std::max<std::uint32_t>(instance_rate, 1)),
      jack_rate_(std::max<std::uint32_t>(clock.sample_rate(), 1)),
      block_(std::max<std::uint32_t>(block, 1)),
      nominal_(static_cast<double>(jack_rate_) / instance_rate_),
      ratio_(nominal_),
      resampler_(channels_, nominal_),
      loop_(loop),
      window_(static_cast<std::uint8_t>(channels_), std::size_t{instance_rate_}),
      scratch_(std::size_t{wire::max_datagram} * channels_),
      made_(made_chunk * channels_) {
    figures_.drift_per_second.reserve(1 << 17);
    figures_.latency_rate = jack_rate_;
    changes_seen_ = clock.changes();
    loop_.fit_window(static_cast<double>(block_) / instance_rate_);
}

// Frames by which the newest returned audio will play sooner than the target: when JACK plays
// what is written next (every frame it played, and every frame of time it played silence
// for), the returned frames already here still to be resampled (at the ratio in force, so this
// moves smoothly as the resampler works), less what is still to be thrown away. A late
// reading only ever raises it: `waited` (JACK frames) takes the reading back to when the
// packet came, if it sat in the socket while the session handled the ones that came with it.
double LiveReturn::error(double waited) noexcept {
    const auto now = static_cast<double>(timeline_.unwrap(clock_.frame_time())) - waited;
    const double coming =
        (static_cast<double>(ready_) - in_pos_) * ratio_ - static_cast<double>(drop_due_);
    return now + target_ - static_cast<double>(base_) - static_cast<double>(written_) - coming -
           static_cast<double>(missing_);
}

// The time JACK played silence for want of audio (or skipped, an xrun) since the start: its
// frame time moves on by every period, its count only by what it took. The audio after such a
// gap would come that much later; as much of what is made next is thrown away instead.
void LiveReturn::note_missing() noexcept {
    const Mark mark = Mark::unpack(group_.played.load(std::memory_order_acquire));
    const std::uint64_t now = timeline_.unwrap(clock_.frame_time());
    const auto behind =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - mark.frame_time);
    const std::uint64_t at = now - static_cast<std::uint64_t>(std::max(behind, 0));
    played_ += static_cast<std::uint32_t>(mark.count - static_cast<std::uint32_t>(played_));
    if (at < start_time_) return;
    const std::int64_t missing = static_cast<std::int64_t>(at - start_time_) -
                                 static_cast<std::int64_t>(played_ - start_count_);
    if (missing <= static_cast<std::int64_t>(missing_)) return;
    drop_due_ += static_cast<std::uint64_t>(missing) - missing_;
    missing_ = static_cast<std::uint64_t>(missing);
}

// Brings the error down by `frames`: above 0, silence ahead of what is to come, which plays
// that much later; below, what is made next is dropped. Either is counted.
void LiveReturn::line_up(double frames) noexcept {
    const auto n = static_cast<std::uint64_t>(std::llround(std::fabs(frames)));
    if (frames < 0) {
        drop_due_ += n;
        return;
    }
    std::fill(made_.begin(), made_.end(), 0.0f);
    for (auto left = n; left > 0;) {
        const std::size_t put = group_.from_instance.try_write(
            made_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, made_chunk)));
        if (put == 0) break;
        written_ += put;
        figures_.frames_inserted += put;
        left -= put;
    }
}

void LiveReturn::start() noexcept {
    jack_rate_ = std::max<std::uint32_t>(clock_.sample_rate(), 1);
    target_ = std::ceil(clock_.period() + block_ * nominal_ + resampler_.lookahead_frames() +
                        2.0 * Resampler::input_chunk + safety_ms * jack_rate_ / 1000.0);
    figures_.latency_frames = target_;
    figures_.latency_rate = jack_rate_;
    const Mark mark = Mark::unpack(group_.played.load(std::memory_order_acquire));
    const std::uint64_t now = timeline_.unwrap(clock_.frame_time());
    const auto behind =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - mark.frame_time);
    start_time_ = now - static_cast<std::uint64_t>(std::max(behind, 0));
    played_ += static_cast<std::uint32_t>(mark.count - static_cast<std::uint32_t>(played_));
    start_count_ = played_;
    missing_ = 0;
    // From here JACK takes the queue's frames one a frame of time: the one it took last (and
    // everything written and not yet taken after it) plays that much later.
    base_ = static_cast<std::int64_t>(start_time_) - static_cast<std::int64_t>(start_count_);
    // Fill the queue to its target with silence, counting what is here to be resampled and
    // the rest of the block whose first packets are here (it came with them).
    const double rest = run_first_ + block_ > top_
                            ? static_cast<double>(run_first_ + block_ - top_) * nominal_
                            : 0.0;
    const double error_now = error(waited_) - rest;
    if (error_now > 0) {
        std::fill(made_.begin(), made_.end(), 0.0f);
        for (auto left = static_cast<std::size_t>(std::llround(error_now)); left > 0;) {
            const std::size_t n =
                group_.from_instance.try_write(made_.data(), std::min(left, made_chunk));
            if (n == 0) break;
            written_ += n;
            left -= n;
        }
    }
    if (!started_) {
        xruns_at_start_ = clock_.xruns();
        next_second_ = static_cast<double>(now) / jack_rate_ + 1;
    }
    started_ = true;
    group_.back_started.store(true, std::memory_order_release);
}

std::size_t LiveReturn::pull(void* self, float* out, std::size_t max) noexcept {
    auto& back = *static_cast<LiveReturn*>(self);
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(back.ready_ - back.front_, max));
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t frame = back.front_ + i;
        float* to = out + i * back.channels_;
        if (back.window_.holds(frame)) {
            std::copy_n(back.window_.frame_samples(frame), back.channels_, to);
        } else {
            std::fill(to, to + back.channels_, 0.0f);
        }
    }
    back.front_ += n;
    back.window_.raise_floor(back.front_);
    return n;
}

// Session thread: no lock, no allocation.
void LiveReturn::on_audio(const wire::Audio& audio, std::uint64_t waited_ns) noexcept {
    const auto& h = audio.header;
    if (h.channels != channels_ || h.frames == 0) return;
    // A block's packets come together, but each is read only once the one before it was
    // handled (and the tick before them, whose rendering takes longest): the time that took
    // varies with the load, and a reading taken after it would move the line. The wait is
    // taken back, as long as it is far shorter than a block: a run of packets that lasted
    // longer was not one block's (the next block's may have joined it), and is read as late.
    const double waited = static_cast<double>(waited_ns) * jack_rate_ * 1e-9;
    waited_ = waited <= 0.25 * block_ * nominal_ ? waited : 0.0;
    // The packets of a run came together: where the run began, a block began.
    const double came = static_cast<double>(timeline_.unwrap(clock_.frame_time())) - waited_;
    if (!(std::fabs(came - run_at_) <= 0.25 * block_ * nominal_)) {
        run_at_ = came;
        run_first_ = h.first_frame;
    }
    const std::uint64_t end = h.first_frame + h.frames;
    if (!started_ && first_heard_ == 0) {
        front_ = h.first_frame;
        window_.raise_floor(front_);
    }
    // Behind what was played, or implausibly far ahead of it: not ours to play.
    if (h.first_frame < front_ || end < h.first_frame || end > front_ + window_.capacity()) return;
    if ((h.flags & wire::flag_silence) != 0) {
        (void)window_.write_silence(h.first_frame, h.frames);
    } else {
        const std::size_t samples = std::min(audio.samples.size(), scratch_.size());
        audio.samples.copy_to(std::span<float>(scratch_.data(), samples));
        (void)window_.write(h.first_frame, std::span<const float>(scratch_.data(), samples));
    }
    received_ += h.frames;
    top_ = std::max(top_, end);
    if (!started_ && !group_.served.load(std::memory_order_acquire)) return;
    if (!started_) {
        // What comes back first may come in a burst (what the instance held before the
        // stream's audio reached it): the player starts on the steady flow behind it, from the
        // newest block.
        const std::uint64_t now = timeline_.unwrap(clock_.frame_time());
        if (first_heard_ == 0) first_heard_ = now;
        if (static_cast<double>(now - first_heard_) < settle_s * jack_rate_) return;
        front_ = std::max(front_, top_ > block_ ? top_ - block_ : front_);
        ready_ = front_;
        in_pos_ = static_cast<double>(front_);
        window_.raise_floor(front_);
    }
    advance();
}

void LiveReturn::advance() noexcept {
    // In order as far as the frames are there; past a hole once it is old.
    std::uint64_t ready = front_;
    while (ready < top_ && window_.holds(ready))
        ++ready;
    const auto wait = static_cast<std::uint64_t>(hole_wait_ms * instance_rate_ / 1000.0);
    if (top_ > ready + wait) ready = top_ - wait;
    ready_ = std::max(ready_, ready);
    // The queue is filled to its target counting what is here already to be resampled.
    if (!started_) start();
    if (ready_ > front_) produce();
}

void LiveReturn::produce() noexcept {
    if (clock_.changes() != changes_seen_) {
        changes_seen_ = clock_.changes();
        nominal_ =
            static_cast<double>(std::max<std::uint32_t>(clock_.sample_rate(), 1)) / instance_rate_;
        start();
        loop_.relock(static_cast<double>(timeline_.unwrap(clock_.frame_time())) / jack_rate_);
        ++figures_.relocks;
        figures_.lock_s.reset();
        figures_.locked_second.reset();
    }
    figures_.xruns = clock_.xruns() - xruns_at_start_;
    // Before lock the fill still swings while the drift is found: only a larger jump is a loss.
    // JACK's estimate of its frame time between periods moves by more than that with a long
    // period: half a period is a jump too.
    const double step = std::max((loop_.locked() ? step_ms : 4 * step_ms) * jack_rate_ / 1000.0,
                                 0.5 * clock_.period());
    loop_.set_jump(step / jack_rate_);
    note_missing();
    double error = this->error(waited_);
    // More here than the line by far (returned audio held up and now arriving at once): the
    // next frames made are thrown away to bring it back.
    const double line = loop_.error() * jack_rate_;
    if (loop_.windows() > 0 && error < line - step) {
        drop_due_ += static_cast<std::uint64_t>(std::llround(line - error));
        error = line;
    }
    const double t =
        (static_cast<double>(timeline_.unwrap(clock_.frame_time())) - waited_) / jack_rate_;
    const std::uint64_t windows = loop_.windows();
    double correction = loop_.add(t, error / jack_rate_);
    if (windows == 0 && loop_.windows() == 1) {
        // As for the input: the first window's earliest reading is where the line stands. A
        // small offset moves the target; a burst of returned audio at the start (or a gap) is
        // dropped (or filled) instead, so the latency stays what it was set to.
        const double first = loop_.error() * jack_rate_;
        if (std::fabs(first) <= step) {
            target_ -= first;
            figures_.latency_frames = target_;
            loop_.shift(-first / jack_rate_);
            correction = loop_.correction();
        } else if (std::fabs(first) <= block_ * nominal_ + step) {
            // Off by up to a block (the start lined up on part of one, and the rest of it
            // came otherwise than it expected): put right as a burst is, and the line takes
            // the offset as moved on purpose rather than as drift, which it would chase for
            // half a minute before it could lock.
            line_up(first);
            loop_.shift(-first / jack_rate_);
            correction = loop_.correction();
            corrected_at_ = loop_.windows();
        }
    }
    // A whole window short of the line: the returned audio stopped coming while JACK played
    // on. The loop leaves that window out of its line and holds the ratio; silence brings the
    // queue back to the line before it runs dry.
    const double deficit = loop_.error() * jack_rate_;
    if (loop_.windows() > 0 && deficit < -step && loop_.windows() != corrected_at_) {
        corrected_at_ = loop_.windows();  // the other way: more here than the line
        drop_due_ += static_cast<std::uint64_t>(std::llround(-deficit));
    }
    if (loop_.windows() > 0 && deficit > step && loop_.windows() != corrected_at_) {
        corrected_at_ = loop_.windows();  // once a window: the next one shows what is left
        std::fill(made_.begin(), made_.end(), 0.0f);
        auto left = static_cast<std::size_t>(std::llround(deficit));
        while (left > 0) {
            const std::size_t n =
                group_.from_instance.try_write(made_.data(), std::min(left, made_chunk));
            if (n == 0) break;
            written_ += n;
            figures_.frames_inserted += n;
            left -= n;
        }
    }
    const double ratio = nominal_ * (1.0 + correction);
    const double glide_from = ratio_;
    ratio_ = ratio;
    for (bool first = true;; first = false) {
        double used = 0;
        const std::size_t made =
            resampler_.process_gliding(first ? glide_from : ratio, ratio, made_.data(), made_chunk,
                                       &LiveReturn::pull, this, used);
        in_pos_ += used;
        if (made == 0) break;
        std::size_t from = 0;
        if (drop_due_ > 0) {
            from = static_cast<std::size_t>(std::min<std::uint64_t>(drop_due_, made));
            drop_due_ -= from;
            figures_.frames_dropped += from;
        }
        const std::size_t n =
            group_.from_instance.try_write(made_.data() + from * channels_, made - from);
        written_ += n;
        figures_.frames_overflow += made - from - n;
        figures_.frames_dropped += made - from - n;
        if (made < made_chunk) break;
    }
    figures_.frames_short = group_.back_short.load(std::memory_order_relaxed);
    note_second();
}

void LiveReturn::note_second() noexcept {
    figures_.note(static_cast<double>(timeline_.unwrap(clock_.frame_time())) / jack_rate_,
                  next_second_, loop_);
}

LiveFigures LiveReturn::finish() {
    figures_.frames_short = group_.back_short.load(std::memory_order_relaxed);
    LiveFigures figures = figures_;
    figures.settle();
    return figures;
}

}  // namespace corvellink::follower::live
