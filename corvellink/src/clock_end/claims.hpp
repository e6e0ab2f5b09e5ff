#pragma once
// The control messages a sender sends to a clock end: claims (Hold, Release), names and ids
// (Rename, Reassign) and latency requests (Ask). Internal to the link library; run by the
// receive thread between two datagrams.
//
// Only Hold is answered. The rest leave their effect in ClockEndState or in the Status request
// mailbox, which the chores thread drains and applies. Locks: the claim slot's lock while a
// Hold is decided (claim_slot.hpp), and no other. Nothing here logs, allocates or waits.

#include <cstdint>

#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

// State the receive thread keeps across control messages.
class ClaimDesk {
  public:
    // Reserves the reply buffer, so answering a Hold never allocates.
    ClaimDesk();

    // rx thread (real-time): decides a claim request and answers it from `socket` to `from`.
    // Allocates nothing; a fresh claim is noted for the chores thread to log.
    void on_hold(ClockEndState& dev, const net::Socket& socket, const wire::Hold& hold,
                 const net::Endpoint& from);
    // rx thread: ends the claim when `from` holds it with that id.
    void on_release(ClockEndState& dev, const wire::Release& release, const net::Endpoint& from);
    // rx thread (real-time): a new name for this instance, into Status.requests.
    void on_rename(ClockEndState& dev, const wire::Rename& rename);
    // rx thread (real-time): a new instance id, into Status.requests.
    void on_reassign(ClockEndState& dev, const wire::Reassign& reassign);
    // rx thread (real-time): the holder's latency request, checked, into Status.requests or
    // answered in Status.ask_result.
    void on_ask(ClockEndState& dev, const wire::Ask& ask, const net::Endpoint& from);

  private:
    // The last Ask acted on; a sequence of 0 means none is remembered.
    std::uint32_t ask_claim_ = 0;
    std::uint32_t ask_sequence_ = 0;
    wire::Bytes reply_;
};

// Serial-number order of Ask sequences: `sequence` is newer than `last` when it is 1 to
// 2^30 steps ahead, modulo 2^32.
[[nodiscard]] constexpr bool is_newer_sequence(std::uint32_t sequence,
                                               std::uint32_t last) noexcept {
    const std::uint32_t ahead = sequence - last;
    return ahead >= 1 && ahead <= (1U << 30);
}

}  // namespace corvellink::clock_end
