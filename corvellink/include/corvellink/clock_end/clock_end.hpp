#pragma once
// Opening a clock end: the link of one plug-in instance, whose audio clock is the host's.
// open binds the sockets, builds the device record and starts the threads "rx", "tick"
// and "chores". From then on the clock end runs by itself; the plug-in stops it by making
// Host::stopping true and joining.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "corvellink/clock_end/config.hpp"
#include "corvellink/clock_end/counted.hpp"
#include "corvellink/clock_end/dev.hpp"
#include "corvellink/clock_end/host.hpp"
#include "corvellink/clock_end/status.hpp"
#include "corvellink/platform/thread.hpp"

namespace corvellink::clock_end {

inline constexpr std::size_t worker_stack_bytes = 2 * 1024 * 1024;

class ClockEnd {
  public:
    // `rx_waker`: a handle of the receiving socket, shut for reading to end the receive
    // thread's wait when the link stops.
    ClockEnd(std::shared_ptr<Dev> dev, std::array<platform::Thread, 3> threads,
             net::Socket rx_waker) noexcept;
    ClockEnd(ClockEnd&&) noexcept = default;
    // Stops and joins the link being replaced first.
    ClockEnd& operator=(ClockEnd&& other) noexcept;
    // A handle dropped without join() stops its threads itself rather than leaving them
    // running against a plug-in that is gone.
    ~ClockEnd();

    // Main thread. Changes the latency: base, ceiling and current leeway, fades, and the
    // counters record's leeway; bumps Status.version.
    void set_leeway(std::uint32_t leeway, std::uint32_t ceiling);

    // Wakes the threads from their waits and waits for them to end, in the order rx, tick,
    // chores. Call after Host::stopping has turned true: each sees it within one wait, and
    // nothing makes a wait run its course. Every socket of the link is closed on return, so
    // a link opened next may bind the same port.
    void join();

    [[nodiscard]] const std::shared_ptr<Dev>& dev() const noexcept { return dev_; }
    [[nodiscard]] const std::shared_ptr<Status>& status() const noexcept { return dev_->status; }

  private:
    void stop_and_join() noexcept;
    void wake_all() noexcept;

    std::shared_ptr<Dev> dev_;
    std::array<platform::Thread, 3> threads_;
    net::Socket rx_waker_;
};

// What ClockEnd::set_leeway does, for code that holds only a share of the device record
// (the editor reaches an open link through its Dev). Main (GUI) thread.
void set_leeway(Dev& dev, std::uint32_t leeway, std::uint32_t ceiling);

using OpenResult = std::variant<ClockEnd, std::string>;

// Opens the sockets, builds Dev and starts the threads. On failure everything opened is
// closed and the error text is returned ("Corvel Link socket: {}", "Corvel Link thread:
// {}", or the socket error's own text).
[[nodiscard]] OpenResult open(Config config, std::shared_ptr<Counted> counted,
                              std::shared_ptr<Host> host);

// A fresh, unpredictable 64-bit identifier.
[[nodiscard]] std::uint64_t nonce();

}  // namespace corvellink::clock_end
