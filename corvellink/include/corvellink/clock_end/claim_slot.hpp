#pragma once
// The claim of the current holder and the one lock that guards it. Every decision about who
// holds a clock end is taken here, under that lock: a Hold granted or refused, a packet
// recognised as the holder's, a claim released or expired.
//
// Only the receive and tick threads take the lock, each for a comparison or a copy of a few
// dozen bytes, so neither waits on anything slower than the other's equally short turn.
// While a claim starts or ends, the holder is published to Status lock-free and, for a
// fresh claim, the asks waiting in the request mailbox are forgotten (one atomic store);
// nothing else is taken under this lock, and it is never taken under another.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

class ClockEndState;

// One granted claim.
struct Claim {
    std::uint64_t heard_ns = 0;  // host clock of the holder's last accepted packet (250 ms steps)
    net::Endpoint addr;
    wire::Name name;
    std::uint32_t id = 0;
};

// What became of a Hold: refused with a reason, or granted as a fresh claim or a renewal.
struct HoldDecision {
    std::optional<std::uint8_t> refusal;
    bool fresh = false;
};

inline constexpr std::uint64_t heard_refresh_ns = 250'000'000;

class ClaimSlot {
  public:
    // `dev` owns this slot; its status, counters and stream marks are reset when a claim
    // starts or ends.
    explicit ClaimSlot(ClockEndState& dev) noexcept : dev_(dev) {}
    ClaimSlot(const ClaimSlot&) = delete;
    ClaimSlot& operator=(const ClaimSlot&) = delete;

    // rx thread: grants, renews or refuses a Hold from `from` while the host plays blocks of
    // `block_frames`. A fresh claim clears the stream marks and the status and allocates the
    // holder's address text; renewals and refusals allocate nothing.
    [[nodiscard]] HoldDecision decide(const wire::Hold& hold, const net::Endpoint& from,
                                      std::uint64_t now, std::uint32_t block_frames);
    // rx thread (real-time): true when `addr` holds the claim with `id`; refreshes the
    // holder's last-heard time at most every 250 ms. Never expires a claim. No allocation.
    [[nodiscard]] bool heard(const net::Endpoint& addr, std::uint32_t id);
    // The current holder (a copy), after expiring one silent for its time-out.
    [[nodiscard]] std::optional<Claim> holder();
    // Ends the claim when `addr` and `id` match the holder.
    bool release(const net::Endpoint& addr, std::uint32_t id);

    // Runs `look` on the stored claim (expired or not) under the lock and returns what it
    // returns. `look` must take no other lock.
    template <class Look>
    decltype(auto) locked(Look&& look) {
        std::lock_guard lock(mutex_);
        return std::forward<Look>(look)(claim_);
    }

  private:
    enum class Verdict { fresh, renewal, held_by_another };

    [[nodiscard]] Verdict classify(const wire::Hold& hold, const net::Endpoint& from,
                                   std::uint64_t now) const;
    void start_fresh(const wire::Hold& hold, const net::Endpoint& from, std::uint64_t now);
    void freed();
    // Whole seconds of silence after which the holder loses its claim (3 or 10).
    [[nodiscard]] std::uint64_t timeout_s() const noexcept;

    ClockEndState& dev_;
    std::mutex mutex_;
    std::optional<Claim> claim_;  // guarded by mutex_
};

}  // namespace corvellink::clock_end
