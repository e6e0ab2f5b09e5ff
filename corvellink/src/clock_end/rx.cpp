// The receive work of one clock end, run by the engine's receive service: the only reader
// of the clock end's receiving socket and the only writer of the incoming ring. It stores the
// holder's audio by frame number, measures packet gaps and arrival margins, and hands control
// messages to the claim desk.

#include "clock_end/rx.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include "clock_end/loops.hpp"
#include "corvellink/atomic_ops.hpp"
#include "corvellink/units.hpp"

namespace corvellink::clock_end {

namespace {

constexpr auto ns_per_s_signed = static_cast<std::int64_t>(ns_per_s);
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

}  // namespace

// [rx rt]
std::int64_t due_ns(std::uint64_t first_frame, std::uint64_t block_start, std::uint64_t block_ns,
                    std::uint32_t rate) noexcept {
    // Frame numbers are the sender's: any distance is possible, so the product is split
    // to stay within 64 bits and saturates instead of overflowing.
    const auto frames = static_cast<std::int64_t>(first_frame - block_start);
    const std::int64_t per_s = rate == 0 ? 1 : std::int64_t{rate};
    const std::int64_t whole_s = frames / per_s;
    const std::int64_t rest = frames % per_s;  // |rest| < 2^32: rest * 10^9 fits
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(whole_s, ns_per_s_signed, &offset)) {
        offset = whole_s > 0 ? i64_max : i64_min;
    }
    offset = saturating_add_signed(offset, rest * ns_per_s_signed / per_s);
    const auto block = held<std::int64_t>(block_ns);
    return std::max<std::int64_t>(saturating_add_signed(block, offset), 0);
}

// [rx rt]
std::int64_t margin_us(std::int64_t due, std::uint64_t now_ns) noexcept {
    const auto now = held<std::int64_t>(now_ns);
    // Both lie in 0 ... 2^63 - 1, so the difference cannot overflow; / truncates toward 0.
    return (std::max<std::int64_t>(due, 0) - now) / 1000;
}

RxState::RxState() : samples(rx_sample_capacity, 0.0f) {}

namespace {

// The steps of one audio packet from the holder, in the order handle_audio takes them.
// rx thread (real-time): atomics only, no locks, no allocation.

// The time since the holder's previous audio packet, into the gap statistics.
// [rx rt]
void measure_gap(ClockEndState& dev, std::uint64_t now) noexcept {
    const std::uint64_t previous = dev.gap_start.exchange(now, std::memory_order_acq_rel);
    if (previous != 0) dev.record_gap(since(now, previous));
}

// Copies the packet into the ring. decode guarantees channels * frames samples, at most
// 2240, which the sample buffer holds.
// [rx rt]
ring::Tally store(ring::Ring& ring, RxState& state, const wire::Audio& audio) noexcept {
    const wire::DataHeader& header = audio.header;
    if ((header.flags & wire::flag_silence) != 0) {
        return ring.write_silence(header.first_frame, header.frames);
    }
    const std::size_t count = std::min(audio.samples.size(), state.samples.size());
    const std::span<float> samples = std::span<float>(state.samples).first(count);
    audio.samples.copy_to(samples);
    return ring.write(header.first_frame, samples);
}

// How far the holder's data reaches; the tick thread compares it between iterations.
// [rx rt]
void note_reach(ClockEndState& dev, const wire::DataHeader& header,
                const ring::Tally& tally) noexcept {
    atomic_max(dev.arrival_pos, dev.counted->play_pos.load(std::memory_order_acquire));
    if (tally.ahead >= header.frames) return;
    const std::uint64_t reach = std::uint64_t{header.frames} - tally.ahead;
    atomic_max(dev.arrival_pos, saturating_add(header.first_frame, reach));
}

// Tags the stream with fresh data and marks its start: the first packet with fresh frames
// inside the window sets both marks. Returns whether the packet continues a stream.
// [rx rt]
bool mark_stream(ClockEndState& dev, const wire::DataHeader& header,
                 const ring::Tally& tally) noexcept {
    // Fresh data: not every frame was a repeat.
    const bool fresh = tally.written + tally.late != 0 || tally.ahead != 0;
    if (fresh) {
        dev.stream_tag.store(std::uint64_t{header.claim} | stream_tag_present,
                             std::memory_order_release);
    }
    const bool all_ahead = tally.ahead >= header.frames;
    if (all_ahead || !fresh) return true;
    AudioRecord& counted = *dev.counted;
    std::uint64_t expected = unset;
    (void)counted.total_from.compare_exchange_strong(expected, header.first_frame,
                                                     std::memory_order_acq_rel);
    expected = unset;
    return !counted.count_from.compare_exchange_strong(expected, header.first_frame,
                                                       std::memory_order_acq_rel);
}

// [rx rt]
void count_frames(ClockEndState& dev, const ring::Tally& tally, bool continues,
                  bool repeat) noexcept {
    Status& status = *dev.status;
    // Statistics only summed and reported: relaxed.
    dev.stats.packets_in.fetch_add(1, std::memory_order_relaxed);
    dev.stats.frames_written.fetch_add(tally.written, std::memory_order_relaxed);
    dev.stats.frames_repeated.fetch_add(tally.repeated, std::memory_order_relaxed);
    dev.stats.frames_ahead.fetch_add(tally.ahead, std::memory_order_relaxed);
    // The first packet of a stream is late by the sender's choice of start, not by delay.
    if (continues) status.late.fetch_add(tally.late, std::memory_order_relaxed);
    if (repeat) status.repaired.fetch_add(tally.written, std::memory_order_relaxed);
}

// How long before its due time on the host clock the packet arrived; none while the host
// has not processed.
// [rx rt]
std::int64_t measure_margin(ClockEndState& dev, const wire::DataHeader& header,
                            const ring::Tally& tally, std::uint64_t now, bool continues) noexcept {
    const BlockClock clock = dev.counted->read_block_clock();
    if (clock.block_ns == 0) return i64_min;
    const std::int64_t margin = margin_us(
        due_ns(header.first_frame, clock.block_start, clock.block_ns, dev.config.rate), now);
    if (tally.written > 0 && continues) {
        Status& status = *dev.status;
        atomic_min(dev.stats.margin_min, margin, std::memory_order_relaxed);
        atomic_min(status.margin_since_claim, margin, std::memory_order_relaxed);
        atomic_min(status.margin_since_report, margin, std::memory_order_relaxed);
    }
    return margin;
}

// Arrival records of a stream's first 48 packets, for the chores thread. The count is
// cleared before `arrivals_sent`, so a reader that sees the flag cleared (acquire) never
// sees the old stream's full count.
// [rx rt]
void record_arrival(ClockEndState& dev, const wire::DataHeader& header, const ring::Tally& tally,
                    std::int64_t margin, bool continues, bool repeat) noexcept {
    if (!continues) {
        dev.arrival_count.store(0, std::memory_order_release);
        dev.arrival_start.store(header.first_frame, std::memory_order_relaxed);
        dev.arrivals_sent.store(false, std::memory_order_release);
    }
    const std::uint64_t filled = dev.arrival_count.load(std::memory_order_relaxed);
    if (filled >= dev.arrivals.size()) return;
    ArrivalRecord& record = dev.arrivals[filled];
    record.offset.store(header.first_frame - dev.arrival_start.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
    record.margin_us.store(margin, std::memory_order_relaxed);
    record.packed.store(pack_arrival(tally.written, tally.late, tally.repeated, repeat),
                        std::memory_order_relaxed);
    // Release: the record is complete before the count says so.
    dev.arrival_count.store(filled + 1, std::memory_order_release);
}

// rx thread (real-time): one audio packet from `from`; only the holder's, with the ring's
// channel count, is taken. No allocation; the only lock is the claim slot's, in heard().
// [rx rt, claim lock]
void handle_audio(ClockEndState& dev, RxState& state, const wire::Audio& audio,
                  const net::Endpoint& from) {
    const wire::DataHeader& header = audio.header;
    if (!dev.claim.heard(from, header.claim)) return;
    if (header.channels != dev.counted->ring.channels()) return;

    const std::uint64_t now = dev.host->now_ns();
    measure_gap(dev, now);
    const ring::Tally tally = store(dev.counted->ring, state, audio);
    note_reach(dev, header, tally);
    const bool continues = mark_stream(dev, header, tally);
    const bool repeat = (header.flags & wire::flag_repeat) != 0;
    count_frames(dev, tally, continues, repeat);
    const std::int64_t margin = measure_margin(dev, header, tally, now, continues);
    record_arrival(dev, header, tally, margin, continues, repeat);
}

}  // namespace

// rx thread (real-time): no allocation beyond what the claim desk documents.
// [rx rt, claim lock, sends]
void handle_datagram(ClockEndState& dev, RxState& state, const net::Socket& socket,
                     std::span<const std::uint8_t> datagram, const net::Endpoint& from) {
    const std::optional<wire::Packet> packet = wire::decode(datagram);
    if (!packet) return;
    if (const auto* audio = std::get_if<wire::Audio>(&*packet)) {
        handle_audio(dev, state, *audio, from);
        return;
    }
    const auto* control = std::get_if<wire::Control>(&*packet);
    if (control == nullptr) return;  // ticks are ours to send, not to receive
    ClaimDesk& desk = state.desk;
    if (const auto* hold = std::get_if<wire::Hold>(control)) {
        desk.on_hold(dev, socket, *hold, from);
    } else if (const auto* release = std::get_if<wire::Release>(control)) {
        desk.on_release(dev, *release, from);
    } else if (const auto* rename = std::get_if<wire::Rename>(control)) {
        desk.on_rename(dev, *rename);
    } else if (const auto* reassign = std::get_if<wire::Reassign>(control)) {
        desk.on_reassign(dev, *reassign);
    } else if (const auto* ask = std::get_if<wire::Ask>(control)) {
        desk.on_ask(dev, *ask, from);
    }
    // Beacons, answers, resend and loss reports, kinds 25 and 26 and reports are for
    // senders: dropped.
}

}  // namespace corvellink::clock_end
