#pragma once
// The chores work of one clock end: beacons, pushed names and ids, latency requests,
// summaries, adaptive leeway, dropout history, arrival records. Internal to the link
// library; the chores service (engine.hpp) runs one pass of it every 100 ms.

#include <memory>

#include "clock_end/loops.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"

namespace corvellink::clock_end {

class ChoresState {
  public:
    // Registering thread: takes the beacon socket and the starting values of the counters.
    ChoresState(std::shared_ptr<ClockEndState> dev, ChoresArgs args);
    ~ChoresState();
    ChoresState(const ChoresState&) = delete;
    ChoresState& operator=(const ChoresState&) = delete;

    // Chores service: one turn of everything. May block, allocate and log.
    void pass();
    // Chores service, once, when the clock end stops: the last claim notes.
    void finish();

  private:
    class Work;
    std::unique_ptr<Work> work_;
};

}  // namespace corvellink::clock_end
