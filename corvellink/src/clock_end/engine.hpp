#pragma once
// The link engine: one set of link threads for every clock end of the process. The first
// clock end that opens starts it, the last one that closes ends it, and the next open
// starts a fresh one. Its three threads each run one service (services.hpp) over every
// registered clock end: "cvlink rx" (real-time), "cvlink tick" (real-time) and
// "cvlink chores". Internal to the link library.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "clock_end/open_with.hpp"
#include "clock_end/services.hpp"
#include "corvellink/clock_end/dev.hpp"
#include "corvellink/clock_end/pacer.hpp"
#include "corvellink/net.hpp"
#include "corvellink/platform/poller.hpp"
#include "corvellink/platform/thread.hpp"

namespace corvellink::clock_end {

// One clock end as the engine runs it: its device record, its receiving socket (read by
// the receive service, sent from by the receive and tick services) and each service's
// entry. Built and dropped by the thread that opens and closes the clock end.
struct Member {
    Member(std::shared_ptr<Dev> dev_in, net::Socket socket_in, ChoresArgs chores_args)
        : dev(std::move(dev_in)),
          socket(std::move(socket_in)),
          rx(dev, socket),
          tick(dev, socket),
          chores(dev, std::move(chores_args)) {}

    const std::shared_ptr<Dev> dev;
    const net::Socket socket;
    RxEntry rx;
    TickEntry tick;
    ChoresEntry chores;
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
    // Main thread: stops the member's clock end (Dev.stop), wakes the services and waits
    // until each has run its last work for it and no longer touches it.
    void leave(Member& member) noexcept;

  private:
    explicit Engine(std::shared_ptr<Pacer> pacer);
    void quit() noexcept;

    const std::shared_ptr<Pacer> pacer_;
    platform::Poller poller_;
    std::unique_ptr<RxService> rx_;
    TickService tick_;
    ChoresService chores_;
    std::atomic<bool> quit_{false};
    std::array<platform::Thread, 3> threads_;
};

}  // namespace corvellink::clock_end
