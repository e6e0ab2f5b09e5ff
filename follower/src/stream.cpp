#include "corvellink/follower/stream.hpp"

#include <algorithm>
#include <limits>

#include "corvellink/units.hpp"

namespace corvellink::follower {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

SendPlanner::SendPlanner(std::uint32_t margin, std::uint32_t max_ahead,
                         std::uint64_t limit) noexcept
    : margin_(margin), max_ahead_(std::max<std::uint32_t>(max_ahead, 1)), limit_(limit) {}

std::optional<std::uint64_t> SendPlanner::end_frame() const noexcept {
    if (!first_ || limit_ == 0) return std::nullopt;
    return saturating_add(*first_, limit_);
}

bool SendPlanner::finished() const noexcept {
    const auto end = end_frame();
    return end && next_ >= *end;
}

PlanRange SendPlanner::on_tick(const TickInfo& tick) noexcept {
    // Frames below `due` belong to blocks that have begun: too late to send.
    const std::uint64_t due = saturating_add(tick.position, tick.period);
    // The tick's block is under way; the next one plays [due, due + period) about a
    // period from now, so its frames, the latency after them and the margin go now.
    // However large a latency a tick claims, the stream never leads by more than max_ahead.
    const std::uint64_t period = std::min<std::uint64_t>(tick.period, max_ahead_ / 2);
    const std::uint64_t latency = std::min<std::uint64_t>(tick.latency, max_ahead_ - 2 * period);
    const std::uint64_t lead = std::min<std::uint64_t>(2 * period + latency + margin_, max_ahead_);
    PlanRange range;
    // The stream starts (and, after falling behind, resumes) the latency and the margin
    // after the next block: a first tick that waited in a queue leaves it time enough.
    const std::uint64_t start = saturating_add(tick.position, lead - period);
    if (!first_) {
        first_ = start;
        next_ = start;
    } else if (next_ < due && !finished()) {
        // Behind: these frames would arrive after their block. A block longer than the
        // lead allows puts the resume point below what was sent: never go back over it.
        const std::uint64_t resume =
            std::max(next_, std::min(start, end_frame().value_or(max_u64)));
        range.skipped = resume - next_;
        next_ = resume;
    }
    std::uint64_t to = saturating_add(tick.position, lead);
    if (const auto end = end_frame()) to = std::min(to, *end);
    range.from = next_;
    range.to = std::max(to, next_);
    next_ = range.to;
    return range;
}

FrameHistory::FrameHistory(std::uint8_t channels, std::size_t min_frames)
    : ring_(channels, min_frames) {}

void FrameHistory::keep(std::uint64_t first, std::span<const float> samples) noexcept {
    const std::size_t frames = samples.size() / ring_.channels();
    if (frames == 0) return;
    // The ring stores only inside [floor, floor + capacity): move the floor up so that
    // the newest frames fit, which gives up the oldest.
    const std::uint64_t end = saturating_add(first, frames);
    if (end > ring_.capacity()) ring_.raise_floor(end - ring_.capacity());
    (void)ring_.write(first, samples);
}

std::size_t FrameHistory::take(std::uint64_t from, std::size_t max,
                               std::span<float> out) const noexcept {
    const std::size_t channels = ring_.channels();
    std::size_t n = 0;
    while (n < max && (n + 1) * channels <= out.size() && from + n >= from &&
           ring_.holds(from + n)) {
        const float* samples = ring_.frame_samples(from + n);
        std::copy_n(samples, channels, out.data() + n * channels);
        ++n;
    }
    return n;
}

Streamer::Streamer(const StreamOptions& options, Source& source, SendFn send)
    : channels_(std::max<std::uint8_t>(options.channels, 1)),
      source_(source),
      send_(std::move(send)),
      planner_(options.margin, options.max_ahead, options.limit),
      history_(channels_, std::max<std::size_t>(options.history, history::max_taken_frames)),
      sender_(channels_, options.claim, max_bytes),
      drop_fraction_(std::clamp(options.drop_percent, 0.0, 100.0) / 100.0),
      random_(options.seed),
      scratch_(history::max_taken_frames * channels_),
      sent_ns_(history_.capacity(), 0) {
    sender_.set_twice(options.twice);
}

// The history's capacity is a power of two: a frame's slot is its number modulo it.
void Streamer::mark_sent(std::uint64_t first, std::size_t frames, std::uint64_t now_ns) noexcept {
    const std::uint64_t mask = sent_ns_.size() - 1;
    for (std::size_t i = 0; i < frames; ++i)
        sent_ns_[(first + i) & mask] = now_ns;
}

bool Streamer::recently_sent(std::uint64_t frame, std::uint64_t now_ns,
                             std::uint64_t hold_back_ns) const noexcept {
    if (hold_back_ns == 0 || !history_.holds(frame)) return false;
    const std::uint64_t sent = sent_ns_[frame & (sent_ns_.size() - 1)];
    return now_ns < sent || now_ns - sent < hold_back_ns;
}

void Streamer::send_frames(std::uint64_t first, std::span<const float> samples, bool repeat) {
    const std::uint16_t flags = repeat ? wire::flag_repeat : std::uint16_t{0};
    // A packet withheld on purpose is withheld whole: with `twice`, its copy goes too.
    std::optional<std::uint32_t> decided;
    bool withhold = false;
    sender_.send(
        first, samples, sender_counts_,
        [&](std::span<const std::uint8_t> bytes) {
            const std::uint32_t sequence = sender_.next_sequence() - 1;
            if (decided != sequence) {
                decided = sequence;
                withhold = !repeat && drop_fraction_ > 0 && uniform_(random_) < drop_fraction_;
            }
            if (withhold) {
                ++counts_.packets_dropped;
                return;
            }
            ++counts_.packets_sent;
            send_(bytes);
        },
        flags);
}

PlanRange Streamer::on_tick(const TickInfo& tick, std::uint64_t now_ns) {
    const PlanRange range = planner_.on_tick(tick);
    counts_.frames_skipped += range.skipped;
    for (std::uint64_t from = range.from; from < range.to;) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(range.to - from, history::max_taken_frames));
        const std::span<float> samples(scratch_.data(), n * channels_);
        source_.render(from, *planner_.first_frame(), samples);
        history_.keep(from, samples);
        mark_sent(from, n, now_ns);
        send_frames(from, samples, false);
        counts_.frames_sent += n;
        from += n;
    }
    return range;
}

std::uint64_t Streamer::on_resend(std::uint64_t from, std::uint64_t to, std::uint64_t now_ns,
                                  std::uint64_t hold_back_ns) {
    if (to <= from) return 0;
    ++counts_.resend_requests;
    // Only frames of the stream so far can be sent (again): those still kept, and those
    // skipped after a stall, which are made afresh.
    // A clock end also asks for the frames between its floor and the first frame of a
    // stream; only frames of the stream that were sent count as asked for.
    const auto first = planner_.first_frame();
    if (!first) return 0;
    const std::uint64_t lo = std::max(from, *first);
    const std::uint64_t hi = std::min(to, planner_.next_frame());
    if (hi > lo) counts_.resends_asked += hi - lo;
    // Everything kept lies in [oldest, oldest + capacity).
    from = std::max({from, history_.oldest(), *first});
    to = std::min(
        {to, planner_.next_frame(), saturating_add(history_.oldest(), history_.capacity())});
    std::uint64_t answered = 0;
    while (from < to) {
        if (recently_sent(from, now_ns, hold_back_ns)) {
            ++counts_.resends_held_back;
            ++from;
            continue;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(to - from, history::max_taken_frames));
        std::size_t n = 0;
        if (history_.holds(from)) {
            while (n < want && history_.holds(from + n) &&
                   !recently_sent(from + n, now_ns, hold_back_ns))
                ++n;
            n = history_.take(from, n, scratch_);
        } else {
            // Skipped after a stall: the clock end still has room for them, so they are made
            // now. The source renders by frame number, so they are the frames they would
            // have been.
            while (n < want && !history_.holds(from + n))
                ++n;
            const std::span<float> samples(scratch_.data(), n * channels_);
            source_.render(from, *first, samples);
            history_.keep(from, samples);
        }
        mark_sent(from, n, now_ns);
        send_frames(from, std::span<const float>(scratch_.data(), n * channels_), true);
        answered += n;
        from += n;
    }
    counts_.resends_answered += answered;
    return answered;
}

}  // namespace corvellink::follower
