// The chores work of one clock end (chores_state.hpp): its slow work, ten times a second,
// run by the engine's chores service. Everything it has to tell the plug-in goes out as
// events or into Status; nothing here is real-time, so events may allocate.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock_end/chores_state.hpp"
#include "clock_end/leeway.hpp"
#include "clock_end/loops.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/host.hpp"
#include "corvellink/clock_end/status.hpp"
#include "corvellink/net.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/units.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {
namespace {

__extension__ typedef unsigned __int128 Wide;

// Beyond this the host has stopped processing, and a clock end that is not played is not
// announced.
constexpr std::uint64_t host_silent_ns = 999'999'999;
constexpr std::uint64_t summary_period_s = 10;
// Thirty minutes of summaries without a reason to raise before the leeway may come down.
constexpr std::uint32_t quiet_summaries_to_lower = 180;
// Shorter pauses between host blocks are scheduling jitter, not a stall.
constexpr std::uint64_t host_stall_counts_ns = 20 * ns_per_ms;

// Milliseconds with 0.1 ms resolution: whole tenths first, so every reader of the log sees
// the same figure for the same frames.
double tenths_ms(std::uint64_t frames, std::uint32_t rate) noexcept {
    const std::uint64_t tenths = held<std::uint64_t>(Wide{frames} * 10000 / rate_or_one(rate));
    return static_cast<double>(tenths) / 10.0;
}

std::uint64_t whole_ms(std::uint64_t frames, std::uint32_t rate) noexcept {
    return held<std::uint64_t>(Wide{frames} * 1000 / rate_or_one(rate));
}

// Frames needed to bridge a gap of `gap_ns`.
std::uint32_t need_frames(std::uint64_t gap_ns, std::uint32_t rate) noexcept {
    return held<std::uint32_t>(held<std::uint64_t>(Wide{gap_ns} * rate / ns_per_s));
}

// A counter that a fresh claim resets: its growth since `before`, or all of it when it
// went down.
constexpr std::uint64_t growth(std::uint64_t now, std::uint64_t before) noexcept {
    return now >= before ? now - before : now;
}

std::uint64_t take(std::atomic<std::uint64_t>& counter) noexcept {
    return counter.exchange(0, std::memory_order_relaxed);
}

class Chores {
  public:
    Chores(std::shared_ptr<ClockEndState> dev, ChoresArgs args)
        : dev_(std::move(dev)),
          config_(dev_->config),
          host_(*dev_->host),
          status_(*dev_->status),
          counted_(*dev_->counted),
          nonce_(args.nonce),
          port_(args.port),
          socket_(std::move(args.socket)) {
        last_summary_ = host_.now_ns();
        prev_missing_ = counted_.missing_frames.load(std::memory_order_relaxed);
    }

    // Chores service: may block, allocate and log; it is the link's voice. One turn of
    // everything, ten times a second, and at once after a wake-up.
    void pass() {
        const std::uint64_t now = host_.now_ns();
        notes();
        realtime_refusals();
        host_stalls();
        beacons(now);
        pushed_names();
        latency_request(now);
        silent_frees();
        refused_claims();
        summary(now);
        dropout_history(now);
        arrivals();
        status_.publish_view(now);
    }

    // Claims and releases noted just before the stop still reach the log.
    void finish() { notes(); }

  private:
    void notes() { report_notes(*dev_); }

    void realtime_refusals() {
        const std::uint32_t refused = dev_->stats.realtime_refused.load(std::memory_order_relaxed);
        if (refused == refused_reported_) return;
        refused_reported_ = refused;
        host_.event(NoRealtime{refused});
    }

    void host_stalls() {
        const std::uint64_t stall = dev_->host_stall_to_log.exchange(0, std::memory_order_relaxed);
        if (stall != 0) host_.event(HostStalled{stall / ns_per_ms});
    }

    void beacons(std::uint64_t now) {
        if (config_.ports.empty()) return;
        if (last_beacon_ && whole_seconds_since(now, *last_beacon_) < 1) return;
        if (!config_.beacon_always) {
            const BlockClock clock = counted_.read_block_clock();
            if (clock.block_ns == 0 || since(now, clock.block_ns) > host_silent_ns) return;
        }
        last_beacon_ = now;

        std::vector<net::Ipv4> targets = net::beacon_targets(status_.network());
        std::sort(targets.begin(), targets.end());
        if (targets != targets_) {
            targets_ = std::move(targets);
            host_.event(Targets{targets_});
        }
        status_.no_targets.store(targets_.empty(), std::memory_order_relaxed);
        if (targets_.empty()) return;

        wire::Beacon beacon;
        beacon.instance = status_.instance();
        beacon.nonce = nonce_;
        beacon.rate = config_.rate;
        beacon.port = port_;
        beacon.channels_out = config_.channels_out;
        beacon.channels_in = config_.channels_in;
        beacon.beacon_version = 1;
        beacon.beacon_flag = config_.beacon_flag;
        // Name cuts at the first zero byte and then on a character boundary within 64 bytes.
        beacon.name = wire::Name(status_.name());
        wire::Control(beacon).encode(packet_);

        for (const net::Ipv4 target : targets_) {
            for (const std::uint16_t port : config_.ports) {
                const std::error_code error = socket_.send_to(packet_, net::Endpoint{target, port});
                if (!error) continue;
                dev_->stats.beacon_errors.fetch_add(1, std::memory_order_relaxed);
                // Only a loopback failure says something about this machine; broadcasts
                // fail on networks that come and go.
                if (target.is_loopback()) host_.event(BeaconFailed{error});
            }
        }
    }

    void pushed_names() {
        if (!config_.accept_names) return;
        if (const std::optional<wire::Name> name = status_.requests.take_name()) {
            const std::string text(name->as_str());
            if (text != status_.name()) {
                status_.set_name(text);
                host_.event(NamePushed{text});
            }
        }
        if (const std::optional<wire::InstanceId> id = status_.requests.take_id()) {
            if (*id != status_.instance()) {
                status_.set_instance(*id);
                host_.event(NewId{*id});
            }
        }
    }

    void answer(std::uint32_t sequence, std::uint8_t code) {
        status_.ask_result.store(ask_result_word(sequence, code), std::memory_order_relaxed);
        // Release: the tick thread that sees the new version reports this answer.
        status_.version.fetch_add(1, std::memory_order_release);
    }

    void latency_request(std::uint64_t now) {
        if (!config_.accept_asks) return;
        const std::optional<PendingAsk> ask = status_.requests.take_ask();
        if (!ask) return;
        const settings::Ask& request = ask->request;

        const std::uint32_t ceiling = status_.leeway_ceiling.load(std::memory_order_relaxed);
        const std::uint32_t base = status_.leeway_base.load(std::memory_order_relaxed);
        const bool already =
            request.automatic ? ceiling != 0 : ceiling == 0 && base == request.leeway;
        if (already) {
            answer(ask->sequence, wire::Report::code_applied);
            return;
        }
        if (last_change_ && whole_seconds_since(now, *last_change_) < 1) {
            answer(ask->sequence, wire::Report::code_too_soon);
            return;
        }

        const settings::Leeway next = request.automatic ? settings::auto_leeway(config_.rate)
                                                        : settings::Leeway{request.leeway, 0};
        apply_leeway(*dev_, next.leeway, next.ceiling);
        status_.leeway_by_holder.store(true, std::memory_order_relaxed);
        answer(ask->sequence, wire::Report::code_applied);
        host_.event(LatencySet{next.leeway, next.ceiling});
        last_change_ = now;
    }

    void silent_frees() {
        if (dev_->stats.silent_frees.exchange(0, std::memory_order_relaxed) != 0) {
            host_.event(SilentFreed{});
        }
    }

    void refused_claims() {
        const std::uint32_t block = dev_->refused_block.load(std::memory_order_relaxed);
        if (block == reported_block_) return;
        if (block != 0) host_.event(ClaimsRefused{block, config_.max_block});
        reported_block_ = block;
    }

    void summary(std::uint64_t now) {
        if (whole_seconds_since(now, last_summary_) < summary_period_s) return;
        last_summary_ = now;

        // Taken in this order so that each figure covers the same ten seconds as nearly as
        // the threads allow.
        Summary s;
        const std::int64_t margin =
            dev_->stats.margin_min.exchange(no_margin, std::memory_order_relaxed);
        if (margin != no_margin) s.margin_min_us = margin;
        const std::uint64_t worst_gap_ns = take(dev_->stats.gap_max);
        s.holder_address = status_.peer().address;
        s.claims = take(dev_->stats.claims);
        s.releases = take(dev_->stats.releases);
        s.ticks = take(dev_->stats.ticks);
        s.lag_max_us = take(dev_->stats.lag_max) / 1000;
        s.packets_in = take(dev_->stats.packets_in);
        s.frames_written = take(dev_->stats.frames_written);
        s.frames_repeated = take(dev_->stats.frames_repeated);
        s.frames_ahead = take(dev_->stats.frames_ahead);
        s.beacon_errors = take(dev_->stats.beacon_errors);
        s.tick_send_errors = take(dev_->stats.tick_send_errors);
        s.send_buffer_full = take(dev_->stats.send_buffer_full);
        s.settles = take(dev_->stats.settles);
        s.gaps_50ms = take(dev_->stats.gaps_50ms);
        s.gaps_100ms = take(dev_->stats.gaps_100ms);
        s.gaps_200ms = take(dev_->stats.gaps_200ms);
        s.gaps_500ms = take(dev_->stats.gaps_500ms);
        s.gaps_1s = take(dev_->stats.gaps_1s);
        s.resend_requests = take(dev_->stats.resend_requests);
        s.dropouts = take(dev_->stats.dropouts);
        s.dropout_max_ms = whole_ms(take(dev_->stats.dropout_max), config_.rate);
        s.out_frames = take(dev_->stats.out_frames);
        // Per window like every other figure. The tick thread takes back what a paused
        // stream counted, so a counter can go down: that window lost nothing.
        const std::uint64_t holes = counted_.holes_frames.load(std::memory_order_relaxed);
        const std::uint64_t dry = counted_.dry_frames.load(std::memory_order_relaxed);
        s.holes_frames = since(holes, prev_holes_);
        s.dry_frames = since(dry, prev_dry_);
        const std::uint64_t repaired = status_.repaired.load(std::memory_order_relaxed);
        const std::uint64_t late = status_.late.load(std::memory_order_relaxed);
        s.resent = growth(repaired, prev_repaired_);
        s.late = growth(late, prev_late_);
        s.gap_max_ms = worst_gap_ns / ns_per_ms;

        const bool held = !s.holder_address.empty();
        host_.event(Event{std::move(s)});

        adapt(now, worst_gap_ns, held);
        prev_repaired_ = repaired;
        prev_late_ = late;
        prev_holes_ = holes;
        prev_dry_ = dry;
    }

    // The adaptive leeway: up at once when audio went missing and a longer leeway would
    // have bridged the worst gap; down, to what the worst gap of half an hour needed, after
    // half an hour of holding without a reason to go up.
    void adapt(std::uint64_t now, std::uint64_t worst_gap_ns, bool held) {
        std::uint64_t worst = worst_gap_ns;
        const std::uint64_t gap_start = dev_->gap_start.load(std::memory_order_relaxed);
        if (gap_start != 0) worst = std::max(worst, since(now, gap_start));
        const std::uint32_t need = need_frames(worst, config_.rate);
        const std::uint64_t missing = counted_.missing_frames.load(std::memory_order_relaxed);
        // A host that stopped processing stopped its holder's stream too (no ticks, no
        // audio): that gap and the loss after it are the host's, and a longer leeway would
        // not have bridged them.
        const std::uint64_t host_stall = take(dev_->stats.host_stall_max);
        const bool host_stalled =
            host_stall >= host_stall_counts_ns && host_stall + host_stall / 4 >= worst;
        const bool loss = missing > prev_missing_ && !host_stalled;

        const std::uint32_t leeway = status_.leeway.load(std::memory_order_acquire);
        const std::uint32_t base = status_.leeway_base.load(std::memory_order_relaxed);
        const std::uint32_t ceiling = status_.leeway_ceiling.load(std::memory_order_relaxed);
        if (status_.leeway_changed.exchange(false, std::memory_order_acq_rel)) {
            quiet_count_ = 0;
            need_max_ = 0;
        }
        if (ceiling != 0) adjust(leeway, base, ceiling, need, worst, loss || prev_loss_, held);

        prev_missing_ = missing;
        prev_loss_ = loss;
    }

    void adjust(std::uint32_t leeway, std::uint32_t base, std::uint32_t ceiling, std::uint32_t need,
                std::uint64_t worst, bool lossy, bool held) {
        const std::uint32_t bridgeable = settings::bridgeable_frames(config_.rate);
        if (lossy && need <= bridgeable) {
            const std::uint32_t target = settings::raised_leeway(leeway, base, ceiling, need);
            if (target != leeway) {
                // Against the value read: a set_leeway meanwhile wins.
                std::uint32_t expected = leeway;
                if (status_.leeway.compare_exchange_strong(
                        expected, target, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                    host_.event(LatencyRaised{tenths_ms(leeway, config_.rate),
                                              tenths_ms(target, config_.rate), worst / ns_per_ms});
                    quiet_count_ = 0;
                    need_max_ = 0;
                }
                return;
            }
        }

        // Nobody listening is not a quiet half hour.
        if (!held) return;
        if (need <= bridgeable) need_max_ = std::max(need_max_, need);
        if (++quiet_count_ < quiet_summaries_to_lower) return;
        quiet_count_ = 0;
        const std::uint32_t target = settings::lowered_leeway(leeway, base, need_max_);
        if (target != leeway) {
            std::uint32_t expected = leeway;
            if (status_.leeway.compare_exchange_strong(expected, target, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed)) {
                host_.event(LatencyLowered{tenths_ms(leeway, config_.rate),
                                           tenths_ms(target, config_.rate),
                                           tenths_ms(need_max_, config_.rate)});
            }
        }
        need_max_ = 0;
    }

    void dropout_history(std::uint64_t now) {
        // Acquire: the tick thread fills a record before it counts it.
        const std::uint64_t count = dev_->dropout_count.load(std::memory_order_acquire);
        const std::uint64_t oldest = count > dropout_slots ? count - dropout_slots : 0;
        for (std::uint64_t k = std::max(oldest, records_seen_); k < count; ++k) {
            const DropoutRecord& record = dev_->dropout_records[k % dropout_slots];
            const std::uint64_t start = record.start.load(std::memory_order_relaxed);
            const std::uint64_t missing = record.missing.load(std::memory_order_relaxed);
            const std::uint64_t span = record.span.load(std::memory_order_relaxed);
            const std::uint64_t gap_ms = record.gap_ms.load(std::memory_order_relaxed);
            const std::uint64_t held = record.held.load(std::memory_order_relaxed);
            status_.push_dropout(now, missing);
            const std::uint32_t leeway = status_.leeway.load(std::memory_order_relaxed);
            host_.event(Dropout{start, tenths_ms(missing, config_.rate),
                                tenths_ms(span, config_.rate), gap_ms,
                                tenths_ms(held, config_.rate), tenths_ms(leeway, config_.rate)});
        }
        records_seen_ = count;
    }

    void arrivals() {
        // Acquire: the receive thread fills a record before it counts it.
        if (dev_->arrival_count.load(std::memory_order_acquire) < arrival_records) return;
        if (dev_->arrivals_sent.exchange(true, std::memory_order_acq_rel)) return;
        // A stream that started between the two reads has cleared the flag for its own
        // records: give it back, or that stream would never be reported.
        if (dev_->arrival_count.load(std::memory_order_acquire) < arrival_records) {
            dev_->arrivals_sent.store(false, std::memory_order_release);
            return;
        }
        Arrivals event;
        for (std::size_t i = 0; i < arrival_records; ++i) {
            const ArrivalRecord& record = dev_->arrivals[i];
            event.records[i] = unpack_arrival(record.offset.load(std::memory_order_relaxed),
                                              record.margin_us.load(std::memory_order_relaxed),
                                              record.packed.load(std::memory_order_relaxed));
        }
        host_.event(Event{event});
    }

    const std::shared_ptr<ClockEndState> dev_;
    const Config& config_;
    Host& host_;
    Status& status_;
    AudioRecord& counted_;
    const std::uint64_t nonce_;
    const std::uint16_t port_;
    const net::Socket socket_;

    wire::Bytes packet_;
    std::optional<std::uint64_t> last_beacon_;
    std::vector<net::Ipv4> targets_;
    std::uint64_t last_summary_ = 0;
    std::uint64_t prev_missing_ = 0;
    bool prev_loss_ = false;
    std::uint64_t prev_repaired_ = 0;
    std::uint64_t prev_late_ = 0;
    std::uint64_t prev_holes_ = 0;
    std::uint64_t prev_dry_ = 0;
    std::uint32_t quiet_count_ = 0;
    std::uint32_t need_max_ = 0;
    std::optional<std::uint64_t> last_change_;
    std::uint32_t reported_block_ = 0;
    std::uint64_t records_seen_ = 0;
    std::uint32_t refused_reported_ = 0;
};

}  // namespace

// What the receive thread noted is logged here, so that it never formats or writes.
void report_notes(ClockEndState& dev) {
    while (const std::optional<Note> note = dev.notes.pop()) {
        if (note->kind == Note::Kind::claimed) {
            dev.host->event(Claimed{note->address, std::string(note->name.as_str())});
        } else {
            dev.host->event(Released{note->address});
        }
    }
    if (const std::uint64_t dropped = dev.notes.take_dropped()) {
        dev.host->event(NotesDropped{dropped});
    }
}

class ChoresState::Work : public Chores {
  public:
    using Chores::Chores;
};

ChoresState::ChoresState(std::shared_ptr<ClockEndState> dev, ChoresArgs args)
    : work_(std::make_unique<Work>(std::move(dev), std::move(args))) {}

ChoresState::~ChoresState() = default;

void ChoresState::pass() {
    work_->pass();
}

void ChoresState::finish() {
    work_->finish();
}

}  // namespace corvellink::clock_end
