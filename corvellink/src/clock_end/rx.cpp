// The receive thread "rx": the only reader of the clock end's receiving socket and the only
// writer of the incoming ring. It stores the holder's audio by frame number, measures
// packet gaps and arrival margins, and hands control messages to the claim desk.

#include "clock_end/rx.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "clock_end/loops.hpp"
#include "corvellink/atomic_ops.hpp"

namespace corvellink::clock_end {

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

constexpr std::int64_t saturated_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? i64_max : i64_min;
    return sum;
}

// The read timeout ends a wait with would-block or timed-out; a reset comes from an ICMP
// error for an earlier send. None of these is worth a pause.
bool retry_at_once(std::error_code error) noexcept {
    return error == std::errc::operation_would_block ||
           error == std::errc::resource_unavailable_try_again || error == std::errc::timed_out ||
           error == std::errc::interrupted || error == std::errc::connection_reset;
}

}  // namespace

std::int64_t due_ns(std::uint64_t first_frame, std::uint64_t block_start, std::uint64_t block_ns,
                    std::uint32_t rate) noexcept {
    // Frame numbers are the sender's: any distance is possible, so the product is split
    // to stay within 64 bits and saturates instead of overflowing.
    const auto frames = static_cast<std::int64_t>(first_frame - block_start);
    const std::int64_t per_s = rate == 0 ? 1 : std::int64_t{rate};
    const std::int64_t whole_s = frames / per_s;
    const std::int64_t rest = frames % per_s;  // |rest| < 2^32: rest * 10^9 fits
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(whole_s, ns_per_s, &offset)) {
        offset = whole_s > 0 ? i64_max : i64_min;
    }
    offset = saturated_add(offset, rest * ns_per_s / per_s);
    const std::int64_t block =
        block_ns > std::uint64_t{i64_max} ? i64_max : static_cast<std::int64_t>(block_ns);
    return std::max<std::int64_t>(saturated_add(block, offset), 0);
}

std::int64_t margin_us(std::int64_t due, std::uint64_t now_ns) noexcept {
    const std::int64_t now =
        now_ns > std::uint64_t{i64_max} ? i64_max : static_cast<std::int64_t>(now_ns);
    // Both lie in 0 ... 2^63 - 1, so the difference cannot overflow; / truncates toward 0.
    return (std::max<std::int64_t>(due, 0) - now) / 1000;
}

RxState::RxState() : datagram(wire::max_datagram, 0), samples(rx_sample_capacity, 0.0f) {}

// rx thread (real-time): no allocation; the only lock is claim_mutex inside Dev::heard.
void handle_audio(Dev& dev, RxState& state, const wire::Audio& audio, const net::Endpoint& from) {
    const wire::DataHeader& header = audio.header;
    Counted& counted = *dev.counted;
    Status& status = *dev.status;
    ring::Ring& ring = counted.ring;

    if (!dev.heard(from, header.claim)) return;
    if (header.channels != ring.channels()) return;

    // Packet gap: the time since the holder's previous audio packet.
    const std::uint64_t now = dev.host->now_ns();
    const std::uint64_t previous = dev.gap_start.exchange(now, std::memory_order_acq_rel);
    if (previous != 0) dev.record_gap(now > previous ? now - previous : 0);

    // Store. decode guarantees channels * frames samples, at most 2240.
    ring::Tally tally;
    if ((header.flags & wire::flag_silence) != 0) {
        tally = ring.write_silence(header.first_frame, header.frames);
    } else {
        const std::size_t count = std::min(audio.samples.size(), state.samples.size());
        const std::span<float> samples = std::span<float>(state.samples).first(count);
        audio.samples.copy_to(samples);
        tally = ring.write(header.first_frame, samples);
    }

    // How far the holder's data reaches; the tick thread compares it between iterations.
    atomic_max(dev.arrival_pos, counted.play_pos.load(std::memory_order_acquire));
    const bool all_ahead = tally.ahead >= header.frames;
    if (!all_ahead) {
        const std::uint64_t reach = std::uint64_t{header.frames} - tally.ahead;
        const std::uint64_t end =
            header.first_frame > u64_max - reach ? u64_max : header.first_frame + reach;
        atomic_max(dev.arrival_pos, end);
    }

    // Fresh data: not every frame was a repeat.
    const bool fresh = tally.written + tally.late != 0 || tally.ahead != 0;
    if (fresh) {
        dev.stream_tag.store(std::uint64_t{header.claim} | stream_tag_present,
                             std::memory_order_release);
    }

    // Stream start: the first packet with fresh frames inside the window sets both marks.
    bool continues = true;
    if (!all_ahead && fresh) {
        std::uint64_t expected = unset;
        (void)counted.total_from.compare_exchange_strong(expected, header.first_frame,
                                                         std::memory_order_acq_rel);
        expected = unset;
        continues = !counted.count_from.compare_exchange_strong(expected, header.first_frame,
                                                                std::memory_order_acq_rel);
    }

    // Statistics only summed and reported: relaxed.
    dev.packets_in.fetch_add(1, std::memory_order_relaxed);
    dev.frames_written.fetch_add(tally.written, std::memory_order_relaxed);
    dev.frames_repeated.fetch_add(tally.repeated, std::memory_order_relaxed);
    dev.frames_ahead.fetch_add(tally.ahead, std::memory_order_relaxed);
    // The first packet of a stream is late by the sender's choice of start, not by delay.
    if (continues) status.late.fetch_add(tally.late, std::memory_order_relaxed);
    const bool repeat = (header.flags & wire::flag_repeat) != 0;
    if (repeat) status.repaired.fetch_add(tally.written, std::memory_order_relaxed);

    // Margin: how long before its due time on the host clock the packet arrived.
    std::int64_t margin = i64_min;
    const BlockClock clock = counted.read_block_clock();
    if (clock.block_ns != 0) {
        margin = margin_us(
            due_ns(header.first_frame, clock.block_start, clock.block_ns, dev.config.rate), now);
        if (tally.written > 0 && continues) {
            atomic_min(dev.margin_min, margin, std::memory_order_relaxed);
            atomic_min(status.margin_since_claim, margin, std::memory_order_relaxed);
            atomic_min(status.margin_since_report, margin, std::memory_order_relaxed);
        }
    }

    // Arrival records of a stream's first 48 packets, for the chores thread. The count is
    // cleared before `arrivals_sent`, so a reader that sees the flag cleared (acquire) never
    // sees the old stream's full count.
    if (!continues) {
        dev.arrival_count.store(0, std::memory_order_release);
        dev.arrival_start.store(header.first_frame, std::memory_order_relaxed);
        dev.arrivals_sent.store(false, std::memory_order_release);
    }
    const std::uint64_t filled = dev.arrival_count.load(std::memory_order_relaxed);
    if (filled < dev.arrivals.size()) {
        ArrivalRecord& record = dev.arrivals[filled];
        record.offset.store(header.first_frame - dev.arrival_start.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
        record.margin_us.store(margin, std::memory_order_relaxed);
        record.packed.store(pack_arrival(tally.written, tally.late, tally.repeated, repeat),
                            std::memory_order_relaxed);
        // Release: the record is complete before the count says so.
        dev.arrival_count.store(filled + 1, std::memory_order_release);
    }
}

// rx thread (real-time): no allocation beyond what the claim desk documents.
void handle_datagram(Dev& dev, RxState& state, const net::Socket& socket,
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

void rx_loop(std::shared_ptr<Dev> dev, net::Socket socket) {
    dev->host->promote(dev->config.min_period);
    RxState state;

    while (!dev->stop.load(std::memory_order_acquire) && !dev->host->stopping()) {
        std::size_t length = 0;
        net::Endpoint from;
        if (const std::error_code error = socket.receive_from(state.datagram, length, from)) {
            if (!retry_at_once(error)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        handle_datagram(*dev, state, socket,
                        std::span<const std::uint8_t>(state.datagram).first(length), from);
    }
    // The buffers, the share of the device and the socket go with this scope.
}

}  // namespace corvellink::clock_end
