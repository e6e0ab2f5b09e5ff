#pragma once
// Each service of the link engine run on the calling thread for one hand-built ClockEndState, until
// that clock end stops (ClockEndState.stop or Host::stopping). Internal to the link library: tests
// and benchmarks run them one at a time; the plug-in's clock ends run on the engine.

#include <cstdint>
#include <memory>

#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/pacer.hpp"
#include "corvellink/net.hpp"

namespace corvellink::clock_end {

// The receive service: the only reader of the receiving socket.
void rx_loop(std::shared_ptr<ClockEndState> dev, net::Socket socket);

// The tick service: `socket` is a handle of the receiving socket, so what it sends leaves
// from the announced port.
void tick_loop(std::shared_ptr<ClockEndState> dev, net::Socket socket);
// The same on `pacer`'s clock and wait (a test's, which it drives).
void tick_loop(std::shared_ptr<ClockEndState> dev, net::Socket socket,
               std::shared_ptr<Pacer> pacer);

struct ChoresArgs {
    std::uint64_t nonce = 0;
    net::Socket socket;      // the beacon socket
    std::uint16_t port = 0;  // the receiving socket's port, announced in beacons
};

// The chores service: beacons, pushed names and ids, latency requests, summaries,
// adaptive leeway, dropout history, arrival records.
void chores_loop(std::shared_ptr<ClockEndState> dev, ChoresArgs args);
void chores_loop(std::shared_ptr<ClockEndState> dev, ChoresArgs args, std::shared_ptr<Pacer> pacer);

// The chores service's turn at the receive service's notes: claims and releases become
// events. The one consumer of ClockEndState::notes at a time.
void report_notes(ClockEndState& dev);

}  // namespace corvellink::clock_end
