#pragma once
// Opening a clock end: the link of one plug-in instance, whose audio clock is the host's.
// open binds the sockets, builds the device record and registers the clock end with the
// process-wide link engine, whose threads "cvlink rx", "cvlink tick" and "cvlink chores"
// run every clock end of the process (the first open starts them, the last close ends
// them). From then on the clock end runs by itself; the plug-in stops it by making
// Host::stopping true and joining.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/config.hpp"
#include "corvellink/clock_end/host.hpp"
#include "corvellink/clock_end/status.hpp"
#include "corvellink/platform/thread.hpp"

namespace corvellink::clock_end {

inline constexpr std::size_t worker_stack_bytes = 2 * 1024 * 1024;

class Engine;
struct Member;

class ClockEnd {
  public:
    // A handle on `dev` that runs nothing (for code that only changes settings).
    explicit ClockEnd(std::shared_ptr<ClockEndState> dev) noexcept;
    // A clock end that `engine` runs as `member`.
    ClockEnd(std::shared_ptr<ClockEndState> dev, std::shared_ptr<Engine> engine,
             std::unique_ptr<Member> member) noexcept;
    ClockEnd(ClockEnd&&) noexcept;
    // Stops the link being replaced first.
    ClockEnd& operator=(ClockEnd&& other) noexcept;
    // A handle dropped without join() stops its link itself rather than leaving it
    // running against a plug-in that is gone.
    ~ClockEnd();

    // Main thread. Changes the latency: base, ceiling and current leeway, fades, and the
    // counters record's leeway; bumps Status.version.
    void set_leeway(std::uint32_t leeway, std::uint32_t ceiling);

    // Stops the link (ClockEndState.stop), wakes the engine's services and waits until each has run
    // its last work for this clock end, in the order rx, tick, chores: the tick service
    // sends the holder its Release. Nothing makes a wait run its course. Every socket of
    // the link is closed on return, so a link opened next may bind the same port; the
    // engine ends with the last link.
    void join();

    [[nodiscard]] const std::shared_ptr<ClockEndState>& dev() const noexcept { return dev_; }
    [[nodiscard]] const std::shared_ptr<Status>& status() const noexcept { return dev_->status; }

  private:
    std::shared_ptr<ClockEndState> dev_;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Member> member_;
};

// What ClockEnd::set_leeway does, for code that holds only a share of the device record
// (the editor reaches an open link through its ClockEndState). Main (GUI) thread.
void set_leeway(ClockEndState& dev, std::uint32_t leeway, std::uint32_t ceiling);

using OpenResult = std::variant<ClockEnd, std::string>;

// Opens the sockets, builds ClockEndState and registers the clock end with the process-wide engine,
// starting the engine when it does not run. On failure everything opened is closed and
// the error text is returned ("Corvel Link socket: {}", "Corvel Link thread: {}", or the
// socket error's own text).
[[nodiscard]] OpenResult open(Config config, std::shared_ptr<AudioRecord> counted,
                              std::shared_ptr<Host> host);

// A fresh, unpredictable 64-bit identifier.
[[nodiscard]] std::uint64_t nonce();

}  // namespace corvellink::clock_end
