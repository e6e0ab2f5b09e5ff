#pragma once
// What the live queues need of the audio server they run beside: its frame clock, its rate
// and period, and what happened to it. JACK in the program, a fake in the tests.

#include <cstdint>

namespace corvellink::follower::live {

class LiveClock {
  public:
    virtual ~LiveClock() = default;
    // The server's frame time now (frames since it started, modulo 2^32). Any thread, never waits.
    [[nodiscard]] virtual std::uint32_t frame_time() const noexcept = 0;
    [[nodiscard]] virtual std::uint32_t sample_rate() const noexcept = 0;
    [[nodiscard]] virtual std::uint32_t period() const noexcept = 0;
    [[nodiscard]] virtual std::uint64_t xruns() const noexcept = 0;
    // How often the rate or the period changed since the start.
    [[nodiscard]] virtual std::uint32_t changes() const noexcept = 0;
    // The server stopped or threw the client out.
    [[nodiscard]] virtual bool gone() const noexcept = 0;
};

}  // namespace corvellink::follower::live
