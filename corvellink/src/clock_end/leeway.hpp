#pragma once
// The one way the latency setting changes as a whole: the plug-in through
// ClockEnd::set_leeway, and the chores thread when it applies a holder's request. The
// adaptive leeway moves Status.leeway alone and does not come through here.

#include <cstdint>

#include "corvellink/clock_end/clock_end_state.hpp"

namespace corvellink::clock_end {

// Sets the base, ceiling and current leeway, marks the adaptation for a restart, sets the
// fade length and the counters record's leeway, then bumps Status.version so readers look
// again. Takes no lock: a reader may see the fields change one by one.
void apply_leeway(ClockEndState& dev, std::uint32_t leeway, std::uint32_t ceiling);

}  // namespace corvellink::clock_end
