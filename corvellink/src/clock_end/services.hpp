#pragma once
// The three services of the link engine. Each runs the work of every registered clock end
// on one thread: the receive service waits on all receiving sockets at once, the tick
// service wakes when the earliest clock end's block is due and serves every one whose
// block has ended, the chores service runs each clock end's slow work on its own 100 ms
// schedule. Internal to the link library; engine.hpp starts them on their threads, tests
// run them on threads of their own or pass by pass.
//
// Per entry, a service keeps what only its thread touches (plain fields) and the `ended`
// mark that the removing thread waits for. An entry ends when its ClockEndState is stopped or its
// host stopping; the service then runs the entry's last work (the tick's Release, the
// chores' last notes) and never touches it again but to skip it. A close ends its entries
// itself (finish_here): a service that has not had its turn yet (a new thread at normal
// priority behind busy processes, the chores thread) is not waited for.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

#include "clock_end/chores_state.hpp"
#include "clock_end/roster.hpp"
#include "clock_end/rx.hpp"
#include "clock_end/tick_state.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/pacer.hpp"
#include "corvellink/net.hpp"
#include "corvellink/platform/poller.hpp"

namespace corvellink::clock_end {

struct RxEntry : Entry {
    // Registering thread: allocates the receive buffers. `socket` outlives the entry.
    RxEntry(std::shared_ptr<ClockEndState> dev_in, const net::Socket& socket_in)
        : dev(std::move(dev_in)), socket(socket_in) {}

    const std::shared_ptr<ClockEndState> dev;
    const net::Socket& socket;
    RxState state;
    // Receive service only.
    bool started = false;
    // Out of the watch list after a read that failed for good, until retry_ns.
    bool parked = false;
    std::uint64_t retry_ns = 0;
};

struct TickEntry : Entry {
    TickEntry(std::shared_ptr<ClockEndState> dev_in, const net::Socket& socket)
        : dev(std::move(dev_in)), state(dev, socket) {}

    const std::shared_ptr<ClockEndState> dev;
    TickState state;
    // Tick service only.
    bool started = false;
    std::uint64_t due_ns = 0;    // pacer clock
    std::uint64_t early_ns = 0;  // how long before due_ns the entry may be served
    std::uint32_t seen = 0;      // ClockEndState.wake_word as the last iteration found it
    bool follow = false;         // ticked in this pass, its follow-up still to run
};

struct ChoresEntry : Entry {
    ChoresEntry(std::shared_ptr<ClockEndState> dev_in, ChoresArgs args)
        : dev(std::move(dev_in)), state(dev, std::move(args)) {}

    const std::shared_ptr<ClockEndState> dev;
    ChoresState state;
    // Chores service only.
    bool started = false;
    std::uint64_t due_ns = 0;
    std::uint32_t seen = 0;
};

// Reaches a service from ClockEndState::wake.
class RxService final : public Waker {
  public:
    // Allocates the batch of datagrams; `poller` outlives the service.
    explicit RxService(const platform::Poller& poller);

    // Any thread. False when the roster is full. A socket the poller refuses is retried
    // every millisecond, as a read that failed for good is.
    bool add(RxEntry& entry);
    // Any thread but the service's; on return the service no longer touches the entry.
    void remove(RxEntry& entry);
    // Any thread but the service's, once the entry's clock end is stopped: takes the entry
    // out and ends it (unless the service already did) on the calling thread.
    void finish_here(RxEntry& entry);
    // [rx rt, sends] One system call.
    void wake() noexcept override { poller_.wake(); }

    // [rx rt, sends; waits in the poller] One wait for datagrams, a wake-up or a parked
    // socket's retry, and the work on what it brought.
    void step();

  private:
    void serve(RxEntry& entry, std::uint64_t now);
    void look_at_all(std::uint64_t now);
    bool begin(RxEntry& entry);
    void end(RxEntry& entry);
    void park(RxEntry& entry, std::uint64_t now);

    Roster<RxEntry> roster_;
    const platform::Poller& poller_;
    platform::DatagramBatch batch_;
    std::array<std::uint64_t, 64> keys_{};
    // Set by add, so that the service promotes for the new entry and watches its stop.
    std::atomic<bool> look_{false};
    std::uint64_t next_retry_ns_ = 0;  // 0: nothing parked
};

class TickService final : public Waker {
  public:
    explicit TickService(Pacer& pacer) : pacer_(pacer) {}

    bool add(TickEntry& entry);
    void remove(TickEntry& entry);
    // As RxService::finish_here; the entry's last work (its Release) runs on the calling
    // thread, which no real-time thread then waits for: the receive service has let go of
    // the clock end before.
    void finish_here(TickEntry& entry);
    // [tick rt: one system call]
    void wake() noexcept override;

    // [tick rt, sends] Serves every entry whose deadline has come; returns the earliest
    // deadline left, on the pacer's clock.
    std::uint64_t pass();
    // [tick: waits until the earliest deadline or a wake-up] pass, then its wait.
    void step();

    [[nodiscard]] const std::atomic<std::uint32_t>& word() const noexcept { return word_; }

  private:
    void serve(TickEntry& entry, std::uint64_t now, std::uint64_t& next);
    void end(TickEntry& entry, bool finish);

    Roster<TickEntry> roster_;
    Pacer& pacer_;
    std::atomic<std::uint32_t> word_{0};
};

class ChoresService final : public Waker {
  public:
    explicit ChoresService(Pacer& pacer) : pacer_(pacer) {}

    bool add(ChoresEntry& entry);
    void remove(ChoresEntry& entry);
    // As TickService::finish_here, with the chores' last work.
    void finish_here(ChoresEntry& entry);
    void wake() noexcept override;

    // Runs every entry whose 100 ms have passed (or that was woken); returns the earliest
    // deadline left.
    std::uint64_t pass();
    void step();

    [[nodiscard]] const std::atomic<std::uint32_t>& word() const noexcept { return word_; }

  private:
    void serve(ChoresEntry& entry, std::uint64_t now, std::uint64_t& next);
    void end(ChoresEntry& entry, bool finish);

    Roster<ChoresEntry> roster_;
    Pacer& pacer_;
    std::atomic<std::uint32_t> word_{0};
};

// The thread's end on an exception: the entry's link is reported failed (event and
// status), the service goes on with the others. Never throws.
void report_failure(ClockEndState& dev, std::string_view thread, std::string_view what) noexcept;

}  // namespace corvellink::clock_end
