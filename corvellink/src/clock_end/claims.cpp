#include "clock_end/claims.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace corvellink::clock_end {

namespace {

// Claimed and Released events per summary period; the counters are reset by the chores
// thread, so a flapping sender cannot flood the log.
constexpr std::uint64_t events_per_period = 3;
constexpr std::uint16_t granted_max_block_limit = std::numeric_limits<std::uint16_t>::max();

}  // namespace

ClaimDesk::ClaimDesk() {
    reply_.reserve(256);
}

// rx thread (real-time): no allocation; a fresh claim is noted for the chores thread's log
// and wakes an idle tick thread, so that the holder's first tick follows within a block.
// [rx rt, claim lock, sends; allocates the holder's address text of a fresh claim]
void ClaimDesk::on_hold(ClockEndState& dev, const net::Socket& socket, const wire::Hold& hold,
                        const net::Endpoint& from) {
    const Config& config = dev.config;
    const std::uint32_t block_frames = dev.counted->read_block_clock().block_frames;
    const std::uint64_t now = dev.host->now_ns();

    const HoldDecision decision = dev.claim.decide(hold, from, now, block_frames);
    if (decision.refusal) {
        wire::Control{wire::Refused{hold.claim, *decision.refusal}}.encode(reply_);
        (void)dev.send_now(socket, reply_, from);  // the sender repeats its Hold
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
    (void)dev.send_now(socket, reply_, from);

    if (!decision.fresh) return;
    dev.wake();
    if (dev.stats.claims.fetch_add(1, std::memory_order_relaxed) < events_per_period) {
        (void)dev.notes.push(Note{Note::Kind::claimed, from, hold.name});
    }
}

// rx thread (real-time): no allocation; the first releases of a period are noted for the
// chores thread's log.
// [rx rt, claim lock]
void ClaimDesk::on_release(ClockEndState& dev, const wire::Release& release,
                           const net::Endpoint& from) {
    if (!dev.claim.release(from, release.claim)) return;
    dev.released_by_holder.store(true, std::memory_order_release);
    if (dev.stats.releases.fetch_add(1, std::memory_order_relaxed) < events_per_period) {
        (void)dev.notes.push(Note{Note::Kind::released, from, wire::Name{}});
    }
}

// rx thread (real-time): no allocation, no wait. The id being written, or a full mailbox,
// drops the name: the sender repeats it.
// [rx rt]
void ClaimDesk::on_rename(ClockEndState& dev, const wire::Rename& rename) {
    if (!dev.config.accept_names) return;
    RequestMailbox& requests = dev.status->requests;
    const std::optional<wire::InstanceId> current = dev.status->try_instance();
    if (!current) {
        requests.count_dropped();
        return;
    }
    if (rename.instance != *current) return;
    (void)requests.put_name(rename.name);
}

// rx thread (real-time): no allocation, no wait; dropped as a Rename is.
// [rx rt]
void ClaimDesk::on_reassign(ClockEndState& dev, const wire::Reassign& reassign) {
    if (!dev.config.accept_names) return;
    RequestMailbox& requests = dev.status->requests;
    const std::optional<wire::InstanceId> current = dev.status->try_instance();
    if (!current) {
        requests.count_dropped();
        return;
    }
    if (reassign.instance != *current || reassign.new_instance == *current) return;
    (void)requests.put_id(reassign.new_instance);
}

// rx thread (real-time): no allocation, no wait.
// [rx rt]
void ClaimDesk::on_ask(ClockEndState& dev, const wire::Ask& ask, const net::Endpoint& from) {
    const Config& config = dev.config;
    if (config.period_flag == PeriodFlag::ignore_asks) return;
    if (!dev.claim.heard(from, ask.claim)) return;

    if (ask.claim != ask_claim_) {
        ask_claim_ = ask.claim;
        ask_sequence_ = 0;
    }
    if (ask.sequence == 0) return;
    if (ask_sequence_ != 0 && !is_newer_sequence(ask.sequence, ask_sequence_)) return;

    const bool automatic = (ask.ask_flags & wire::Ask::flag_auto) != 0;
    const bool option_allowed = ask.option == 0 || config.period_flag != PeriodFlag::fixed;
    std::uint8_t code = 0;
    if (automatic) {
        if (!config.cap_flag || !option_allowed) code = wire::Report::code_not_permitted;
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
    // A full mailbox drops the request and keeps the last sequence, so the holder's next
    // copy of it is taken.
    if (status.requests.put_ask(pending)) ask_sequence_ = ask.sequence;
}

}  // namespace corvellink::clock_end
