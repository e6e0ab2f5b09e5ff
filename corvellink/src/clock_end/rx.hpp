#pragma once
// The receive thread's work on one datagram, apart from the socket loop, so that tests and
// benchmarks can run it on their own thread. Internal to the link library.

#include <cstdint>
#include <span>
#include <vector>

#include "clock_end/claims.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

// Room for the samples of the largest datagram, (9000 - 40) / 4 = 2240, rounded up.
inline constexpr std::size_t rx_sample_capacity = 2250;

// Everything the receive work of one clock end owns, allocated once before the first
// receive. The datagrams themselves are read into the receive service's batch.
struct RxState {
    RxState();

    std::vector<float> samples;  // rx_sample_capacity floats
    ClaimDesk desk;              // last Ask and the reply buffer
};

// rx thread (real-time): decodes one datagram from `from` and acts on it. Audio from the
// holder goes into the incoming ring; Hold, Release, Rename, Reassign and Ask go to the
// claim desk; everything else is dropped without answer. Allocates nothing, except the
// address text and event of a fresh claim and the Released event.
void handle_datagram(ClockEndState& dev, RxState& state, const net::Socket& socket,
                     std::span<const std::uint8_t> datagram, const net::Endpoint& from);

// When the holder's first frame falls due on the host clock, in signed 64-bit
// nanoseconds (below 0 taken as 0, the range held at the largest value), and the margin
// of a packet arriving at `now_ns` in microseconds, rounded toward zero.
[[nodiscard]] std::int64_t due_ns(std::uint64_t first_frame, std::uint64_t block_start,
                                  std::uint64_t block_ns, std::uint32_t rate) noexcept;
[[nodiscard]] std::int64_t margin_us(std::int64_t due, std::uint64_t now_ns) noexcept;

}  // namespace corvellink::clock_end
