#include "corvellink/clock_end/claim_slot.hpp"

#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/units.hpp"

namespace corvellink::clock_end {

namespace {

// A holder silent this long may be replaced by the same sender restarted (same IP address
// and name, new port or claim id).
constexpr std::uint64_t restart_silence_ns = ns_per_s;

}  // namespace

// [rx rt, claim lock; a fresh claim allocates the holder's address text]
HoldDecision ClaimSlot::decide(const wire::Hold& hold, const net::Endpoint& from, std::uint64_t now,
                               std::uint32_t block_frames) {
    std::lock_guard lock(mutex_);
    const Verdict verdict = classify(hold, from, now);
    if (verdict == Verdict::held_by_another) return {wire::Refused::held_by_another, false};
    if (hold.mode != 1 || block_frames > dev_.config.max_block) {
        return {wire::Refused::not_compatible, false};
    }
    const bool fresh = verdict == Verdict::fresh;
    if (fresh) start_fresh(hold, from, now);
    claim_ = Claim{now, from, hold.name, hold.claim};
    return {std::nullopt, fresh};
}

// rx thread (real-time): holds the lock only for the comparison; no allocation.
// [rx rt, claim lock]
bool ClaimSlot::heard(const net::Endpoint& addr, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (!claim_ || claim_->addr != addr || claim_->id != id) return false;
    const std::uint64_t now = dev_.host->now_ns();
    if (since(now, claim_->heard_ns) > heard_refresh_ns) claim_->heard_ns = now;
    return true;
}

// [tick rt, claim lock]
std::optional<Claim> ClaimSlot::holder() {
    std::lock_guard lock(mutex_);
    if (claim_ && whole_seconds_since(dev_.host->now_ns(), claim_->heard_ns) >= timeout_s()) {
        claim_.reset();
        freed();
        dev_.stats.silent_frees.fetch_add(1, std::memory_order_relaxed);
    }
    return claim_;
}

// [rx rt, tick rt, claim lock]
bool ClaimSlot::release(const net::Endpoint& addr, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (!claim_ || claim_->addr != addr || claim_->id != id) return false;
    claim_.reset();
    freed();
    return true;
}

// Under the lock.
ClaimSlot::Verdict ClaimSlot::classify(const wire::Hold& hold, const net::Endpoint& from,
                                       std::uint64_t now) const {
    if (!claim_) return Verdict::fresh;
    const std::uint64_t silent_ns = since(now, claim_->heard_ns);
    if (silent_ns / ns_per_s >= timeout_s()) return Verdict::fresh;
    if (claim_->addr == from && claim_->id == hold.claim) return Verdict::renewal;
    if (claim_->addr.address == from.address && claim_->name == hold.name &&
        silent_ns >= restart_silence_ns) {
        return Verdict::fresh;
    }
    return Verdict::held_by_another;
}

// Under the lock: a new holder starts with a clean stream and status.
void ClaimSlot::start_fresh(const wire::Hold& hold, const net::Endpoint& from, std::uint64_t now) {
    AudioRecord& counted = *dev_.counted;
    Status& status = *dev_.status;
    dev_.stream_tag.store(0, std::memory_order_release);
    dev_.released_by_holder.store(false, std::memory_order_relaxed);
    dev_.arrival_pos.store(0, std::memory_order_release);
    counted.count_from.store(unset, std::memory_order_release);
    counted.total_from.store(unset, std::memory_order_release);
    if (claim_) {
        dev_.close_gap(now);
    } else {
        dev_.gap_start.store(0, std::memory_order_release);
    }
    // Fixed-size and lock-free: a claim allocates nothing and waits for no reader.
    status.set_peer(hold.name, from);
    status.late.store(0, std::memory_order_relaxed);
    status.stream_holes.store(0, std::memory_order_relaxed);
    status.stream_dry.store(0, std::memory_order_relaxed);
    status.repaired.store(0, std::memory_order_relaxed);
    status.margin_since_claim.store(no_margin, std::memory_order_relaxed);
    status.margin_since_report.store(no_margin, std::memory_order_relaxed);
    status.ask_result.store(0, std::memory_order_relaxed);
    // Release: whoever sees the new version sees the cleared fields.
    status.version.fetch_add(1, std::memory_order_release);
    // A request left by the previous holder must not be applied for this one.
    status.requests.forget_asks();
}

// Under the lock, with the claim just removed.
void ClaimSlot::freed() {
    dev_.status->clear_peer();
    // Until the next stream starts the process call counts no missing frames.
    dev_.counted->count_from.store(unset, std::memory_order_release);
    dev_.counted->total_from.store(unset, std::memory_order_release);
    dev_.close_gap(dev_.host->now_ns());
}

std::uint64_t ClaimSlot::timeout_s() const noexcept {
    return settings::claim_timeout_s(dev_.status->leeway.load(std::memory_order_relaxed),
                                     dev_.config.rate);
}

}  // namespace corvellink::clock_end
