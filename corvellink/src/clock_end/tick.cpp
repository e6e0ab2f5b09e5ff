// The tick work of one clock end (tick_state.hpp), run by the engine's tick service: after
// each host block it tells the holder where the host's playback stands, how much audio is
// buffered and which latency is in force, so that the sender can time its stream to the
// host's clock. Around the ticks it reports the latency state and the stream's losses, asks
// for the ring's holes again, records dropouts for the chores service and returns the
// host's input to the holder.
//
// Each function is marked with what it may do on the real-time tick service. "rt": no
// lock, no allocation, no log, no system call but reading the clock; "sends": also sends
// datagrams; "claim lock": takes the claim slot's lock for a comparison or a copy;
// "promotes": asks once for real-time priority.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "clock_end/tick_state.hpp"
#include "corvellink/atomic_ops.hpp"
#include "corvellink/history.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/units.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

namespace {

// Waking a little after the block is due lets the host's stamp land first.
constexpr std::uint64_t wake_after_due_ns = 30'000;
constexpr std::uint64_t max_wait_ns = 5 * ns_per_ms;
constexpr std::uint64_t late_poll_ns = 250'000;
// Nobody holds the clock end: nothing to tick. A fresh claim wakes the thread at once; the
// second is for what the editor shows (a refused host block) and for freeing the
// outgoing ring now and then.
constexpr std::uint64_t idle_wait_ns = ns_per_s;
// A pause between two host blocks this much longer than the audio they cover is logged as
// the host's stall.
constexpr std::uint64_t host_stall_log_ns = 100 * ns_per_ms;

constexpr std::uint64_t report_every_ns = ns_per_s;
constexpr std::uint64_t missing_every_ns = 100 * ns_per_ms;
constexpr std::uint64_t holes_every_ns = 5 * ns_per_ms;

constexpr std::uint32_t max_period = 65535;
constexpr std::size_t control_buffer_bytes = 256;
constexpr std::size_t out_packet_bytes = 1400;
// What follows a tick leaves in one system call: a report, loss counts, up to eight resend
// requests and a block's returned audio fit. More (the input of a late iteration) leaves
// in several.
constexpr std::size_t batch_datagrams = 16;
constexpr std::size_t batch_bytes = 16 * 1024;

// Lowers a loss counter that the audio thread keeps adding to back to `base`. Only the
// excess is subtracted, so additions racing with this are kept, not overwritten.
// [tick rt]
void take_back(std::atomic<std::uint64_t>& counter, std::uint64_t base) noexcept {
    const std::uint64_t current = counter.load(std::memory_order_relaxed);
    if (current > base) counter.fetch_sub(current - base, std::memory_order_relaxed);
}

}  // namespace

TickState::TickState(std::shared_ptr<ClockEndState> dev, const net::Socket& socket)
    : dev_(std::move(dev)),
      socket_(socket),
      config_(dev_->config),
      counted_(*dev_->counted),
      status_(*dev_->status),
      host_(*dev_->host),
      resend_floor_(settings::resend_floor(dev_->config.rate)),
      batch_(batch_datagrams, batch_bytes) {
    packet_.reserve(control_buffer_bytes);
    // One more than Ring::holes ever reports, so filling it never reallocates.
    holes_.reserve(ring::max_holes + 1);
    if (counted_.out_ring) {
        const std::size_t channels = counted_.out_ring->channels();
        sender_.emplace(static_cast<std::uint8_t>(channels), 0, out_packet_bytes);
        scratch_.assign(history::max_taken_frames * channels, 0.0f);
    }
}

// [tick rt, promotes]
void TickState::begin() {
    if (!host_.promote(config_.min_period)) {
        dev_->stats.realtime_refused.fetch_add(1, std::memory_order_relaxed);
    }
    next_out_ = counted_.out_pos.load(std::memory_order_acquire);
    const std::uint64_t start_ns = host_.now_ns();
    missing_timer_ = start_ns;
    holes_timer_ = start_ns;
    prev_missing_seen_ = counted_.missing_frames.load(std::memory_order_acquire);
    prev_play_pos_ = counted_.play_pos.load(std::memory_order_acquire);
}

// [tick rt, claim lock]
Pace TickState::iterate() {
    host_.on_tick();
    Pace pace;
    pace.now = host_.now_ns();
    const std::optional<Claim> holder = dev_->claim.holder();
    // Only a holder's own Release ends a stream normally; a claim that times out did not.
    const bool released =
        !holder && dev_->released_by_holder.exchange(false, std::memory_order_acq_rel);
    const BlockClock clock = counted_.read_block_clock();
    pace.block = std::max<std::uint32_t>(clock.block_frames, 1);
    pace.block_ns = clock.block_ns;
    arrival_ = dev_->arrival_pos.load(std::memory_order_acquire);

    if (clock.block_ns == 0) {
        // The host has not processed yet: there is no block to refuse either. A holder
        // keeps the short wait, so that its first tick follows the host's first block.
        // Nor is there outgoing audio to drain: the process call stamps a block's clock
        // before it raises out_pos, so whatever lies below out_pos now was played after
        // the clock was read here: the next iteration sends it to the holder or drains it.
        dev_->refused_block.store(0, std::memory_order_relaxed);
        pace.held = holder.has_value();
        idle(released, false);
        return pace;
    }
    watch_host(clock, holder.has_value());
    const bool refused = pace.block > config_.max_block;
    dev_->refused_block.store(refused ? pace.block : 0, std::memory_order_relaxed);
    if (!holder) {
        idle(released, true);
        return pace;
    }
    pace.held = true;
    pace.serviced = true;
    if (refused) {
        send_control(wire::Release{holder->id}, holder->addr);
        dev_->claim.release(holder->addr, holder->id);
        detect_dropout();
        move_outgoing(nullptr);
        return pace;
    }
    serve_holder(*holder, clock, pace.block, pace.now);
    return pace;
}

// The tick now; what follows it waits for follow_up.
// [tick rt, sends]
void TickState::serve_holder(const Claim& holder, const BlockClock& clock, std::uint32_t block,
                             std::uint64_t now) {
    send_header(holder, clock, block, now);
    served_ = holder;
    served_at_ = now;
}

// [tick rt, sends]
void TickState::follow_up() {
    if (!served_) return;
    const Claim& holder = *served_;
    const std::uint64_t now = served_at_;
    if (config_.period_flag != PeriodFlag::ignore_asks) send_report(holder, now);
    count_loss(holder);
    check_missing(holder, now);
    request_holes(holder, now);
    loss_prev_arrival_ = arrival_;
    stream_served_ = true;
    detect_dropout();
    move_outgoing(&holder);
    flush();
    served_.reset();
}

// No holder, or the host never processed: nothing is sent, and a dropout in progress
// ends here rather than waiting for playback that may never come. The dry blocks between
// a stream's last frame and its holder's Release are the stream ending, not lost audio.
// With `drain`, the host's input is taken from the outgoing ring and dropped.
// [tick rt]
void TickState::idle(bool released, bool drain) {
    if (in_dropout_) {
        if (released && dropout_is_stream_end()) {
            in_dropout_ = false;
        } else {
            write_dropout();
        }
    }
    remember_quiet(counted_.missing_frames.load(std::memory_order_acquire),
                   counted_.play_pos.load(std::memory_order_acquire));
    if (drain) move_outgoing(nullptr);
}

// While a holder is present the thread looks at every block (or a few at once when it ran
// late); the time between two blocks it saw beyond the audio played in between is time the
// host did not process. Without a holder it sleeps through blocks and does not judge.
// [tick rt]
void TickState::watch_host(const BlockClock& clock, bool has_holder) {
    if (!has_holder) {
        watched_block_.reset();
        return;
    }
    if (watched_block_ && clock.block_ns > watched_block_->block_ns) {
        const std::uint64_t played = since(clock.block_start, watched_block_->block_start);
        const std::uint64_t audio_ns =
            played >= std::numeric_limits<std::uint64_t>::max() / ns_per_s
                ? std::numeric_limits<std::uint64_t>::max()
                : played * ns_per_s / rate_or_one(config_.rate);
        const std::uint64_t stall =
            since(since(clock.block_ns, watched_block_->block_ns), audio_ns);
        atomic_max(dev_->stats.host_stall_max, stall, std::memory_order_relaxed);
        if (stall >= host_stall_log_ns)
            dev_->host_stall_to_log.store(stall, std::memory_order_relaxed);
    }
    watched_block_ = clock;
}

// [tick rt, sends]
void TickState::send_header(const Claim& holder, const BlockClock& clock, std::uint32_t block,
                            std::uint64_t now) {
    std::uint32_t period = 0;
    std::uint64_t position = 0;
    if (config_.varying_blocks) {
        peak_block_ = std::max(peak_block_, block);
        period = std::min(peak_block_, max_period);
        position = clock.block_start;
    } else {
        period = std::min(std::max(config_.min_period, block), max_period);
        position = clock.block_start / period * period;
    }
    if (last_pos_ && position <= *last_pos_) return;

    const ring::Ring& ring = counted_.ring;
    // The clock is stamped as the process call begins, so this may run while that block
    // still plays: its frames are counted as gone, whichever side of the floor they are.
    const std::uint64_t after_block = clock.block_start + clock.block_frames;
    buffered_ = held<std::uint32_t>(held_run(ring, after_block));
    std::uint64_t latency = status_.leeway.load(std::memory_order_relaxed);
    if (config_.varying_blocks) {
        latency += counted_.block_allowance.load(std::memory_order_relaxed);
    }

    wire::DataHeader header;
    header.kind = wire::DataKind::tick;
    header.claim = holder.id;
    header.sequence = tick_no_;
    header.first_frame = position;
    header.frames = static_cast<std::uint16_t>(period);
    header.buffered = buffered_;
    header.latency = held<std::uint32_t>(latency);
    wire::encode(packet_, header, {});
    if (!send_packet(holder.addr)) {
        dev_->stats.tick_send_errors.fetch_add(1, std::memory_order_relaxed);
    }
    dev_->stats.ticks.fetch_add(1, std::memory_order_relaxed);
    ++tick_no_;
    atomic_max(dev_->stats.lag_max, since(now, clock.block_ns), std::memory_order_relaxed);
    last_pos_ = position;
}

// The run of frames held without a gap from `after_block` (or the floor, if higher) on.
// A frame at or above the floor keeps its stamp until the floor passes it, so the part of
// the previous tick's run still above the floor is held yet: only what lies beyond it is
// scanned, the frames that arrived since, not the whole buffer again for every tick.
// [tick rt]
std::size_t TickState::held_run(const ring::Ring& ring, std::uint64_t after_block) {
    const std::uint64_t floor = ring.floor();
    const std::uint64_t start = std::max(floor, after_block);
    // A floor below the one the run was taken at is a ring made empty again.
    const bool known = floor >= run_floor_ && start >= run_from_ && start <= run_to_;
    const std::size_t capacity = ring.capacity();
    std::size_t held = known ? static_cast<std::size_t>(run_to_ - start) : 0;
    if (held < capacity) held += ring.held_from(start + held, capacity - held);
    run_floor_ = floor;
    run_from_ = start;
    run_to_ = start + held;
    return held;
}

// [tick rt, sends]
void TickState::send_report(const Claim& holder, std::uint64_t now) {
    const std::uint32_t version = status_.version.load(std::memory_order_acquire);
    const bool due = !last_report_ || last_report_->claim != holder.id ||
                     last_report_->version != version ||
                     since(now, last_report_->at_ns) >= report_every_ns;
    if (!due) return;

    wire::Report report;
    report.claim = holder.id;
    report.version = version;
    report.leeway_base = status_.leeway_base.load(std::memory_order_relaxed);
    report.leeway = status_.leeway.load(std::memory_order_relaxed);
    report.leeway_ceiling = status_.leeway_ceiling.load(std::memory_order_relaxed);
    report.allowance =
        config_.varying_blocks ? counted_.block_allowance.load(std::memory_order_relaxed) : 0;
    report.leeway_min = config_.leeway_min;
    report.leeway_max = config_.leeway_max;
    report.min_period = config_.period_flag != PeriodFlag::fixed
                            ? static_cast<std::uint16_t>(std::min(config_.min_period, max_period))
                            : std::uint16_t{0};

    std::uint16_t flags = 0;
    if (report.leeway_ceiling != 0) flags |= wire::Report::flag_auto;
    if (config_.cap_flag) flags |= wire::Report::flag_auto_allowed;
    if (config_.period_flag != PeriodFlag::fixed) flags |= wire::Report::flag_periods_allowed;
    if (status_.leeway_by_holder.load(std::memory_order_relaxed)) {
        flags |= wire::Report::flag_by_holder;
    }

    const std::uint64_t ask = status_.ask_result.load(std::memory_order_relaxed);
    report.ask_seq = static_cast<std::uint32_t>(ask >> 32);
    report.ask_code = static_cast<std::uint8_t>((ask >> 24) & 0xFF);
    report.ask_detail = static_cast<std::uint32_t>(ask & 0xFFFFFF);

    const std::int64_t margin =
        status_.margin_since_report.exchange(no_margin, std::memory_order_acq_rel);
    if (margin == no_margin) {
        report.margin = std::numeric_limits<std::int32_t>::max();
    } else {
        flags |= wire::Report::flag_margin;
        report.margin = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(margin, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
    }
    report.report_flags = flags;
    report.late = held<std::uint16_t>(status_.late.load(std::memory_order_relaxed));
    report.missed =
        held<std::uint16_t>(saturating_add(status_.stream_holes.load(std::memory_order_relaxed),
                                           status_.stream_dry.load(std::memory_order_relaxed)));

    queue_control(report, holder.addr);
    last_report_ = ReportMemory{now, holder.id, version};
}

// Frames missed while the holder's audio pauses are not its stream's loss: when half a
// second of playback has passed without audio, the counters go back to where they stood
// at the holder's last arrival, and counting stops until the stream starts again.
// [tick rt]
void TickState::count_loss(const Claim& holder) {
    const std::uint64_t play = counted_.play_pos.load(std::memory_order_acquire);
    const std::uint64_t count_from = counted_.count_from.load(std::memory_order_acquire);
    const bool counting = count_from != unset;
    // The receive thread moves arrival_pos before it marks a stream start, so a mark seen
    // here comes with its arrival: judged against the iteration's older copy, a stream
    // that restarts after a pause would look paused again and lose its mark.
    const std::uint64_t arrival =
        std::max(arrival_, dev_->arrival_pos.load(std::memory_order_acquire));
    const bool paused = counting && since(play, arrival) >= config_.rate / 2;
    if (paused) {
        // Only the mark this iteration judged: a stream start that the receive thread
        // makes meanwhile stays.
        std::uint64_t expected = count_from;
        counted_.count_from.compare_exchange_strong(expected, unset, std::memory_order_acq_rel);
        roll_back(true);
    } else if (!counting && rolled_back_) {
        // The audio thread may have added after the mark was cleared.
        roll_back(false);
    } else {
        if (arrival_ != loss_prev_arrival_) {
            holes_base_ = counted_.holes_frames.load(std::memory_order_relaxed);
            dry_base_ = counted_.dry_frames.load(std::memory_order_relaxed);
        }
        rolled_back_ = false;
    }

    const std::uint64_t tag = dev_->stream_tag.load(std::memory_order_acquire);
    if (!stream_served_ || baseline_claim_ != holder.id ||
        tag != (stream_tag_present | holder.id)) {
        holes_base_ = counted_.holes_frames.load(std::memory_order_relaxed);
        dry_base_ = counted_.dry_frames.load(std::memory_order_relaxed);
        holes_at_start_ = holes_base_;
        dry_at_start_ = dry_base_;
        missing_sent_ = LossPair{};
        baseline_claim_ = holder.id;
    }
    status_.stream_holes.store(since(holes_base_, holes_at_start_), std::memory_order_relaxed);
    status_.stream_dry.store(since(dry_base_, dry_at_start_), std::memory_order_relaxed);
}

// [tick rt]
void TickState::roll_back(bool was_counting) {
    take_back(counted_.holes_frames, holes_base_);
    take_back(counted_.dry_frames, dry_base_);
    if (was_counting) dev_->stats.settles.fetch_add(1, std::memory_order_relaxed);
    rolled_back_ = true;
}

// [tick rt, sends]
void TickState::check_missing(const Claim& holder, std::uint64_t now) {
    if (since(now, missing_timer_) < missing_every_ns) return;
    const LossPair pair{status_.stream_dry.load(std::memory_order_relaxed),
                        status_.stream_holes.load(std::memory_order_relaxed)};
    if (pair != missing_sent_) {
        queue_control(wire::Missing{holder.id, held<std::uint32_t>(pair.dry),
                                    held<std::uint32_t>(pair.holes)},
                      holder.addr);
    }
    missing_sent_ = pair;
    missing_timer_ = now;
}

// [tick rt, sends]
void TickState::request_holes(const Claim& holder, std::uint64_t now) {
    if (status_.leeway.load(std::memory_order_relaxed) < resend_floor_) return;
    if (since(now, holes_timer_) < holes_every_ns) return;
    holes_timer_ = now;
    // The run the tick counted as buffered need not be looked at again.
    const bool known = counted_.ring.floor() >= run_floor_;
    counted_.ring.holes(holes_, known ? run_from_ : 0, known ? run_to_ : 0);
    for (const ring::Range& range : holes_) {
        queue_control(wire::Resend{holder.id, range.from, range.to}, holder.addr);
        dev_->stats.resend_requests.fetch_add(1, std::memory_order_relaxed);
    }
}

// A dropout runs from the first frame the host played without data until one second of
// playback passes without another; missing frames in between belong to the same one.
// [tick rt]
void TickState::detect_dropout() {
    const std::uint64_t missing = counted_.missing_frames.load(std::memory_order_acquire);
    const std::uint64_t play = counted_.play_pos.load(std::memory_order_acquire);
    if (missing > prev_missing_seen_) {
        if (!in_dropout_) {
            dropout_ = DropoutDraft{prev_play_pos_, 0, 0, held_at_arrival_};
            in_dropout_ = true;
        }
        dropout_.missing += missing - prev_missing_seen_;
        dropout_.span = since(play, dropout_.start);
        last_missing_pos_ = play;
        prev_missing_seen_ = missing;
        prev_play_pos_ = play;
        return;
    }
    if (in_dropout_ && since(play, last_missing_pos_) >= config_.rate) write_dropout();
    remember_quiet(missing, play);
}

// An iteration without new missing frames: the buffer level at the holder's latest
// arrival is what a later dropout will report as held.
// [tick rt]
void TickState::remember_quiet(std::uint64_t missing, std::uint64_t play) {
    if (!in_dropout_ && arrival_ != dropout_prev_arrival_) held_at_arrival_ = buffered_;
    prev_missing_seen_ = missing;
    prev_play_pos_ = play;
    dropout_prev_arrival_ = arrival_;
}

// Every frame missing in this dropout lies beyond the holder's last data: no more were
// missing than were played since its reach. (The audio thread counts a block's missing
// frames after it moves the play position, so the count can only lag.)
// [tick rt]
bool TickState::dropout_is_stream_end() const {
    const std::uint64_t play = counted_.play_pos.load(std::memory_order_acquire);
    return dropout_.missing <= since(play, arrival_);
}

// [tick rt]
void TickState::write_dropout() {
    const std::uint64_t gap_ms =
        dev_->stats.gap_max_recent.exchange(0, std::memory_order_relaxed) / ns_per_ms;
    dev_->stats.dropouts.fetch_add(1, std::memory_order_relaxed);
    atomic_max(dev_->stats.dropout_max, dropout_.missing, std::memory_order_relaxed);
    const std::uint64_t count = dev_->dropout_count.load(std::memory_order_relaxed);
    DropoutRecord& record = dev_->dropout_records[count % dropout_slots];
    record.start.store(dropout_.start, std::memory_order_relaxed);
    record.missing.store(dropout_.missing, std::memory_order_relaxed);
    record.span.store(dropout_.span, std::memory_order_relaxed);
    record.gap_ms.store(gap_ms, std::memory_order_relaxed);
    record.held.store(dropout_.held, std::memory_order_relaxed);
    // Publishes the record to the chores thread.
    dev_->dropout_count.store(count + 1, std::memory_order_release);
    in_dropout_ = false;
}

// Takes the host's input from the outgoing ring and, with `to`, sends it to the holder;
// without, only frees the ring.
// [tick rt, sends]
void TickState::move_outgoing(const Claim* to) {
    if (!sender_) return;
    ring::Ring& out = *counted_.out_ring;
    const std::uint64_t end = counted_.out_pos.load(std::memory_order_acquire);
    if (to == nullptr) {
        sender_claim_.reset();
    } else if (sender_claim_ != to->id) {
        // A new holder gets the input from its claim on, not what piled up while the
        // thread slept without one.
        if (slept_idle_ && end > next_out_) {
            out.raise_floor(end);
            next_out_ = end;
        }
        // Its stream starts at the first frame the ring really holds: a block the process
        // call wrote while the idle thread had left the floor too far behind was refused,
        // and would otherwise go out as silence the host never played.
        new_holder_ = true;
        sender_->set_claim(to->id);
        // Loopback does not lose datagrams; a real network gets a second copy of each.
        sender_->set_twice(!to->addr.address.is_loopback());
        sender_claim_ = to->id;
        slept_idle_ = false;
    }

    // Fallen behind by more than half the ring: the oldest frames are given up.
    std::uint64_t from = std::max(since(end, out.capacity() / 2), next_out_);
    if (to != nullptr && new_holder_) {
        while (from < end && !out.holds(from))
            ++from;
        out.raise_floor(from);
        new_holder_ = from == end;
    }
    const std::size_t channels = out.channels();
    while (from < end) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(end - from, history::max_taken_frames));
        if (to != nullptr) take_frames(out, from, n);
        out.raise_floor(from + n);
        if (to != nullptr) {
            const net::Endpoint& addr = to->addr;
            sender_->send(
                from, std::span<const float>(scratch_).first(n * channels), out_counters_,
                [this, &addr](std::span<const std::uint8_t> bytes) { queue(bytes, addr); });
            dev_->stats.out_frames.fetch_add(n, std::memory_order_relaxed);
        }
        from += n;
    }
    next_out_ = from;
}

// Copies frames [from, from + n) of the outgoing ring into scratch_, a frame the ring does
// not hold as silence. The host's input is nearly always all there: whole held runs are
// copied at once, in at most two pieces where the slots wrap, rather than frame by frame.
// [tick rt]
void TickState::take_frames(const ring::Ring& out, std::uint64_t from, std::size_t n) {
    const std::size_t channels = out.channels();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = out.held_from(from + i, n - i);
        for (std::size_t done = 0; done < run;) {
            const std::uint64_t f = from + i + done;
            const std::size_t to_wrap = out.capacity() - static_cast<std::size_t>(f & out.mask());
            const std::size_t piece = std::min(run - done, to_wrap);
            std::copy_n(out.frame_samples(f), piece * channels, &scratch_[(i + done) * channels]);
            done += piece;
        }
        i += run;
        if (i < n) {
            std::fill_n(&scratch_[i * channels], channels, 0.0f);
            ++i;
        }
    }
}

// An absolute deadline on the host clock: 30 us after the next block is due, at most 5 ms
// away; while that block is late by less than 5 ms, a look every 250 us. Without a holder,
// a second, cut short by a fresh claim (or a stop) through ClockEndState's wake-up. What is left of
// it now.
// [tick rt]
std::uint64_t TickState::wait_ns(const Pace& pace) {
    slept_idle_ = slept_idle_ || !pace.held;
    std::uint64_t deadline = pace.now + (pace.held ? max_wait_ns : idle_wait_ns);
    if (pace.serviced) {
        const std::uint64_t rate = std::max<std::uint64_t>(config_.rate, 1);
        const std::uint64_t due =
            pace.block_ns + std::uint64_t{pace.block} * ns_per_s / rate + wake_after_due_ns;
        if (pace.now < due) {
            deadline = std::min(due, pace.now + max_wait_ns);
        } else if (pace.now - due < max_wait_ns) {
            deadline = pace.now + late_poll_ns;
        }
    }
    return since(deadline, host_.now_ns());
}

// The holder learns that the clock end is gone, even one whose claim has expired but is
// still stored: it is sending to nobody otherwise.
// [tick rt: at exit; claim lock, sends]
void TickState::finish() {
    dev_->claim.locked([this](const std::optional<Claim>& claim) {
        if (claim) send_control(wire::Release{claim->id}, claim->addr);
    });
    host_.stopped();
}

// [tick rt, sends]
void TickState::send_control(const wire::Control& message, const net::Endpoint& to) {
    message.encode(packet_);
    (void)send_packet(to);
}

// [tick rt, sends]
bool TickState::send_packet(const net::Endpoint& to) {
    return !dev_->send_now(socket_, packet_, to);
}

// What follows a tick is gathered and leaves at the end of the iteration, in order.
// [tick rt, sends when the batch is full]
void TickState::queue_control(const wire::Control& message, const net::Endpoint& to) {
    message.encode(packet_);
    queue(packet_, to);
}

// [tick rt, sends when the batch is full]
void TickState::queue(std::span<const std::uint8_t> bytes, const net::Endpoint& to) {
    if (batch_.add(bytes, to.address.value, to.port)) return;
    flush();
    if (!batch_.add(bytes, to.address.value, to.port)) (void)dev_->send_now(socket_, bytes, to);
}

// [tick rt, sends]
void TickState::flush() {
    if (batch_.size() == 0) return;
    const platform::SendBatch::Sent sent = batch_.send(socket_.fd());
    // Statistics only summed and reported: relaxed.
    if (sent.full != 0)
        dev_->stats.send_buffer_full.fetch_add(sent.full, std::memory_order_relaxed);
}

}  // namespace corvellink::clock_end
