#pragma once
// What the editor shows of a clock end, in one piece: the chores service publishes it after
// each of its passes (every 100 ms), and the editor copies it whole, so that what one frame
// shows belongs together and the editor never reads the records the link's threads work on.

#include <cstdint>
#include <limits>
#include <string>

namespace corvellink::clock_end {

// An absent smallest margin.
inline constexpr std::int64_t no_margin = std::numeric_limits<std::int64_t>::max();

// The holder, as text for the editor and the log.
struct Peer {
    std::string name;     // "Unnamed" for a holder that gave none
    std::string address;  // "a.b.c.d:port"; empty when nobody holds the clock end
    friend bool operator==(const Peer&, const Peer&) = default;
};

struct LastHour {
    std::uint32_t count = 0;
    std::uint64_t longest = 0;  // frames
    friend bool operator==(const LastHour&, const LastHour&) = default;
};

struct StatusView {
    Peer peer;
    // A link thread that ended on an exception ("rx: what"); empty while all run.
    std::string failure;
    bool no_targets = false;
    std::uint64_t late = 0;
    std::uint64_t stream_holes = 0;
    std::uint64_t stream_dry = 0;
    std::int64_t margin_since_claim = no_margin;
    LastHour last_hour;
    std::uint32_t leeway = 0;
    std::uint32_t leeway_ceiling = 0;
    bool leeway_by_holder = false;
    friend bool operator==(const StatusView&, const StatusView&) = default;
};

}  // namespace corvellink::clock_end
