#pragma once
// The link engine: one set of link threads for every clock end of the process. The first
// clock end that opens starts it, the last one that closes ends it, and the next open
// starts a fresh one. Its threads each run one service (services.hpp) over the registered
// clock ends: "cvlink rx" (real-time), "cvlink tick" (real-time) and "cvlink chores", each
// over every clock end, except that a large session gets more than one tick thread (see
// tick_shard_members). Internal to the link library.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "clock_end/open_with.hpp"
#include "clock_end/services.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/pacer.hpp"
#include "corvellink/net.hpp"
#include "corvellink/platform/poller.hpp"
#include "corvellink/platform/thread.hpp"

namespace corvellink::clock_end {

// One clock end as the engine runs it: its device record, its receiving socket (read by
// the receive service, sent from by the receive and tick services) and each service's
// entry. Built and dropped by the thread that opens and closes the clock end.
// One tick thread serves this many clock ends before the next one starts, up to tick_shards:
// the sends of one cycle's ticks leave one after another, and a thread that had to send
// hundreds would tick the last ones milliseconds late. Sessions of up to this many tracks
// keep the one thread (and the wake-ups of one).
inline constexpr std::size_t tick_shard_members = 64;
inline constexpr std::size_t tick_shards = 4;

struct Member {
    Member(std::shared_ptr<ClockEndState> dev_in, net::Socket socket_in, ChoresArgs chores_args)
        : dev(std::move(dev_in)),
          socket(std::move(socket_in)),
          rx(dev, socket),
          tick(dev, socket),
          chores(dev, std::move(chores_args)) {}

    const std::shared_ptr<ClockEndState> dev;
    const net::Socket socket;
    RxEntry rx;
    TickEntry tick;
    ChoresEntry chores;
    // The tick service that runs it: set by Engine::enter, read by Engine::leave.
    std::size_t tick_shard = 0;
};

class Engine;
using EngineResult = std::variant<std::shared_ptr<Engine>, std::string>;

class Engine {
  public:
    // The process-wide engine: the running one, or a fresh one started now. Error texts
    // as open's ("Corvel Link thread: {}").
    [[nodiscard]] static EngineResult shared();
    // An engine of its own, on `pacer`, its threads started through `start`.
    [[nodiscard]] static EngineResult start(std::shared_ptr<Pacer> pacer,
                                            const ThreadStarter& start);

    // Ends the services and joins their threads. Every member has left before.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Main thread: the services run `member` from now on. False when the engine already
    // runs as many clock ends as it has room for.
    [[nodiscard]] bool enter(Member& member);
    // Main thread: stops the member's clock end (ClockEndState.stop), wakes the services and waits
    // until each has run its last work for it and no longer touches it.
    void leave(Member& member) noexcept;

  private:
    Engine(std::shared_ptr<Pacer> pacer, ThreadStarter start);
    void quit() noexcept;
    // Under shards_mutex_: the tick service a new member goes to, started now if needed.
    std::size_t pick_tick_shard();
    std::error_code start_tick(std::size_t shard);

    const std::shared_ptr<Pacer> pacer_;
    const ThreadStarter start_;
    platform::Poller poller_;
    std::unique_ptr<RxService> rx_;
    ChoresService chores_;
    // ticks_[0] runs from the start; the others start as the session grows and run until
    // the engine ends (a started thread never changes; only enter starts one).
    std::array<std::unique_ptr<TickService>, tick_shards> ticks_;
    std::mutex shards_mutex_;                           // enter and leave, never a service
    std::array<std::size_t, tick_shards> tick_members_{};  // under shards_mutex_
    std::atomic<bool> quit_{false};
    // 0 receive, 1 chores, 2 + k tick service k.
    std::array<platform::Thread, 2 + tick_shards> threads_;
};

}  // namespace corvellink::clock_end
