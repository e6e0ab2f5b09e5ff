#include "clock_end/claims.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace corvellink::clock_end {

namespace {

constexpr std::uint64_t ns_per_s = 1'000'000'000;
// A holder silent this long may be replaced by the same sender restarted (same IP address
// and name, new port or claim id).
constexpr std::uint64_t restart_silence_ns = ns_per_s;
// Claimed and Released events per summary period; the counters are reset by the chores
// thread, so a flapping sender cannot flood the log.
constexpr std::uint64_t events_per_period = 3;
constexpr std::uint16_t granted_max_block_limit = std::numeric_limits<std::uint16_t>::max();

enum class Verdict { fresh, renewal, held_by_another };

constexpr std::uint64_t since(std::uint64_t now, std::uint64_t from) noexcept {
    return now > from ? now - from : 0;
}

// Under claim_mutex.
Verdict classify(const Dev& dev, const std::optional<Claim>& claim, const wire::Hold& hold,
                 const net::Endpoint& from, std::uint64_t now) {
    if (!claim) return Verdict::fresh;
    const std::uint64_t silent_ns = since(now, claim->heard_ns);
    if (silent_ns / ns_per_s >= dev.claim_timeout_s()) return Verdict::fresh;
    if (claim->addr == from && claim->id == hold.claim) return Verdict::renewal;
    if (claim->addr.address == from.address && claim->name == hold.name &&
        silent_ns >= restart_silence_ns) {
        return Verdict::fresh;
    }
    return Verdict::held_by_another;
}

// Under claim_mutex: a new holder starts with a clean stream and status.
void reset_for_fresh_claim(Dev& dev, bool had_holder, const wire::Hold& hold,
                           const net::Endpoint& from, std::uint64_t now) {
    Counted& counted = *dev.counted;
    Status& status = *dev.status;
    dev.stream_tag.store(0, std::memory_order_release);
    dev.arrival_pos.store(0, std::memory_order_release);
    counted.count_from.store(unset, std::memory_order_release);
    counted.total_from.store(unset, std::memory_order_release);
    if (had_holder) {
        dev.close_gap(now);
    } else {
        dev.gap_start.store(0, std::memory_order_release);
    }
    // The name came through wire::Name, which only ever holds valid UTF-8 of at most 64
    // bytes; the address text is the one allocation a claim costs.
    status.set_peer(hold.name.as_str(), from.to_string());
    status.late.store(0, std::memory_order_relaxed);
    status.stream_holes.store(0, std::memory_order_relaxed);
    status.stream_dry.store(0, std::memory_order_relaxed);
    status.repaired.store(0, std::memory_order_relaxed);
    status.margin_since_claim.store(no_margin, std::memory_order_relaxed);
    status.margin_since_report.store(no_margin, std::memory_order_relaxed);
    status.ask_result.store(0, std::memory_order_relaxed);
    // Release: whoever sees the new version sees the cleared fields.
    status.version.fetch_add(1, std::memory_order_release);
    // A request left by the previous holder must not be applied for this one; a busy slot
    // keeps it (the chores thread is taking it right now).
    (void)status.try_clear_ask();
}

}  // namespace

ClaimDesk::ClaimDesk() {
    reply_.reserve(256);
}

// rx thread: no allocation except the fresh claim's address text and its event.
void ClaimDesk::on_hold(Dev& dev, const net::Socket& socket, const wire::Hold& hold,
                        const net::Endpoint& from) {
    const Config& config = dev.config;
    const std::uint32_t block_frames = dev.counted->read_block_clock().block_frames;
    const std::uint64_t now = dev.host->now_ns();

    std::optional<std::uint8_t> refusal;
    bool fresh = false;
    {
        std::lock_guard lock(dev.claim_mutex);
        const Verdict verdict = classify(dev, dev.claim, hold, from, now);
        if (verdict == Verdict::held_by_another) {
            refusal = wire::Refused::held_by_another;
        } else if (hold.mode != 1 || block_frames > config.max_block) {
            refusal = wire::Refused::not_compatible;
        } else {
            fresh = verdict == Verdict::fresh;
            if (fresh) reset_for_fresh_claim(dev, dev.claim.has_value(), hold, from, now);
            dev.claim = Claim{now, from, hold.name, hold.claim};
        }
    }

    if (refusal) {
        wire::Control{wire::Refused{hold.claim, *refusal}}.encode(reply_);
        (void)socket.send_to(reply_, from);  // the sender repeats its Hold
        return;
    }

    wire::Control{wire::Granted{
                      hold.claim,
                      config.rate,
                      config.channels_out,
                      config.channels_in,
                      static_cast<std::uint16_t>(
                          std::min<std::uint32_t>(config.max_block, granted_max_block_limit)),
                      config.accept_word,
                  }}
        .encode(reply_);
    (void)socket.send_to(reply_, from);

    if (fresh && dev.claims.fetch_add(1, std::memory_order_relaxed) < events_per_period) {
        // No lock is held here: the host may take its time.
        dev.host->event(Claimed{from, std::string(hold.name.as_str())});
    }
}

// rx thread: the event is the only allocation, and only for the first releases of a period.
void ClaimDesk::on_release(Dev& dev, const wire::Release& release, const net::Endpoint& from) {
    if (!dev.release(from, release.claim)) return;
    if (dev.releases.fetch_add(1, std::memory_order_relaxed) < events_per_period) {
        dev.host->event(Released{from});
    }
}

// rx thread (real-time): no allocation; the slot is taken by try-lock only.
void ClaimDesk::on_rename(Dev& dev, const wire::Rename& rename) {
    if (dev.config.accept_names != 1) return;
    if (rename.instance != dev.status->instance()) return;
    // A busy slot drops the name: the sender repeats it.
    (void)dev.status->try_put_pending_name(rename.name);
}

// rx thread (real-time): no allocation; the slot is taken by try-lock only.
void ClaimDesk::on_reassign(Dev& dev, const wire::Reassign& reassign) {
    if (dev.config.accept_names != 1) return;
    const wire::InstanceId current = dev.status->instance();
    if (reassign.instance != current || reassign.new_instance == current) return;
    (void)dev.status->try_put_pending_id(reassign.new_instance);
}

// rx thread (real-time): no allocation; the slot is taken by try-lock only.
void ClaimDesk::on_ask(Dev& dev, const wire::Ask& ask, const net::Endpoint& from) {
    const Config& config = dev.config;
    if (config.period_flag == 2) return;
    if (!dev.heard(from, ask.claim)) return;

    if (ask.claim != ask_claim_) {
        ask_claim_ = ask.claim;
        ask_sequence_ = 0;
    }
    if (ask.sequence == 0) return;
    if (ask_sequence_ != 0 && !is_newer_sequence(ask.sequence, ask_sequence_)) return;

    const bool automatic = (ask.ask_flags & wire::Ask::flag_auto) != 0;
    const bool option_allowed = ask.option == 0 || config.period_flag != 0;
    std::uint8_t code = 0;
    if (automatic) {
        if (config.cap_flag != 1 || !option_allowed) code = wire::Report::code_not_permitted;
    } else if (!option_allowed) {
        code = wire::Report::code_not_permitted;
    } else if (ask.leeway < config.leeway_min || ask.leeway > config.leeway_max) {
        code = wire::Report::code_out_of_range;
    }

    Status& status = *dev.status;
    if (code != 0) {
        status.ask_result.store(ask_result_word(ask.sequence, code), std::memory_order_relaxed);
        // Release: a reader that sees the new version sees the answer.
        status.version.fetch_add(1, std::memory_order_release);
        ask_sequence_ = ask.sequence;
        return;
    }
    const PendingAsk pending{ask.sequence, settings::Ask{ask.leeway, ask.option, automatic}};
    // A busy slot drops the request and keeps the last sequence, so the holder's next copy
    // of it is taken.
    if (status.try_put_ask(pending)) ask_sequence_ = ask.sequence;
}

}  // namespace corvellink::clock_end
