#pragma once
// The bodies of the clock end's three worker threads. Internal to the link library; tests
// run them one at a time against a hand-built Dev.

#include <cstdint>
#include <memory>

#include "corvellink/clock_end/dev.hpp"
#include "corvellink/net.hpp"

namespace corvellink::clock_end {

// "rx": the only reader of the receiving socket (which has a 100 ms read timeout).
void rx_loop(std::shared_ptr<Dev> dev, net::Socket socket);

// "tick": a second handle of the receiving socket, so what it sends leaves from the
// announced port.
void tick_loop(std::shared_ptr<Dev> dev, net::Socket socket);

struct ChoresArgs {
    std::uint64_t nonce = 0;
    net::Socket socket;      // the beacon socket
    std::uint16_t port = 0;  // the receiving socket's port, announced in beacons
};

// "chores": beacons, pushed names and ids, latency requests, summaries, adaptive leeway,
// dropout history, arrival records.
void chores_loop(std::shared_ptr<Dev> dev, ChoresArgs args);

// The chores thread's turn at the receive thread's notes: claims and releases become
// events. The one consumer of Dev::notes at a time.
void report_notes(Dev& dev);

}  // namespace corvellink::clock_end
