#pragma once
// The one interface through which a clock end reaches the plug-in, and the events it
// reports. The plug-in implements Host; the clock end never calls the plug-in otherwise.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

// One early packet of a stream, as the receive thread recorded it.
struct Arrival {
    std::uint64_t offset = 0;  // first frame - the stream's first frame
    std::int64_t margin_us = 0;
    std::uint32_t written = 0;
    std::uint32_t late = 0;
    std::uint32_t repeated = 0;
    bool repeat = false;
    friend bool operator==(const Arrival&, const Arrival&) = default;
};

inline constexpr std::size_t arrival_records = 48;

// The events, in declaration order.
struct Claimed {
    net::Endpoint address;
    std::string name;
};
struct Released {
    net::Endpoint address;
};
struct SilentFreed {};
struct ClaimsRefused {
    std::uint32_t block = 0;
    std::uint32_t max_block = 0;
};
struct BeaconFailed {
    std::error_code error;
};
struct Targets {
    std::vector<net::Ipv4> targets;
};
// The 10-second statistics record.
struct Summary {
    std::optional<std::int64_t> margin_min_us;
    std::string holder_address;
    std::uint64_t claims = 0;
    std::uint64_t releases = 0;
    std::uint64_t ticks = 0;
    std::uint64_t lag_max_us = 0;
    std::uint64_t packets_in = 0;
    std::uint64_t frames_written = 0;
    std::uint64_t resent = 0;
    std::uint64_t frames_repeated = 0;
    std::uint64_t late = 0;
    std::uint64_t frames_ahead = 0;
    std::uint64_t holes_frames = 0;
    std::uint64_t dry_frames = 0;
    std::uint64_t beacon_errors = 0;
    std::uint64_t tick_send_errors = 0;
    std::uint64_t settles = 0;
    std::uint64_t gap_max_ms = 0;
    std::uint64_t gaps_50ms = 0;
    std::uint64_t gaps_100ms = 0;
    std::uint64_t gaps_200ms = 0;
    std::uint64_t gaps_500ms = 0;
    std::uint64_t gaps_1s = 0;
    std::uint64_t resend_requests = 0;
    std::uint64_t dropouts = 0;
    std::uint64_t dropout_max_ms = 0;
    std::uint64_t out_frames = 0;
    std::uint64_t send_buffer_full = 0;
};
struct Arrivals {
    std::array<Arrival, arrival_records> records{};
};
struct Dropout {
    std::uint64_t start = 0;  // frame position
    double missing_ms = 0;
    double span_ms = 0;
    std::uint64_t gap_ms = 0;
    double held_ms = 0;
    double leeway_ms = 0;
};
struct NamePushed {
    std::string name;
};
struct NewId {
    wire::InstanceId id{};
};
struct LatencySet {
    std::uint32_t leeway = 0;
    std::uint32_t ceiling = 0;
};
struct LatencyRaised {
    double old_ms = 0;
    double new_ms = 0;
    std::uint64_t worst_gap_ms = 0;
};
struct LatencyLowered {
    double old_ms = 0;
    double new_ms = 0;
    double need_ms = 0;
};

// Link threads (rx, tick) that asked for real-time priority and did not get it.
struct NoRealtime {
    std::uint32_t threads = 0;
};
// A link thread ended on an exception: "rx", "tick" or "chores", and what it said.
struct WorkerFailed {
    std::string thread;
    std::string what;
};
// Claim notes the receive thread had to drop because the chores thread fell behind.
struct NotesDropped {
    std::uint64_t count = 0;
};

// The host stopped processing for a while with a holder present: its own stall, not the
// network's.
struct HostStalled {
    std::uint64_t ms = 0;
};

using Event = std::variant<Claimed, Released, SilentFreed, ClaimsRefused, BeaconFailed, Targets,
                           Summary, Arrivals, Dropout, NamePushed, NewId, LatencySet, LatencyRaised,
                           LatencyLowered, NoRealtime, WorkerFailed, NotesDropped, HostStalled>;

// Implemented by the plug-in. now_ns, stopping and on_tick are called from the rx and tick
// threads, which run at real-time priority: they must not block, allocate or log. event is
// called from the chores thread only (and from a link thread that is ending on an
// exception), so it may log and allocate.
class Host {
  public:
    virtual ~Host() = default;
    // The host clock in nanoseconds, the clock of AudioRecord's block clock; monotonic.
    virtual std::uint64_t now_ns() = 0;
    // Real-time priority for the calling thread, suited to a period of `frames`; false
    // when refused. Must not log: the chores thread reports refusals.
    virtual bool promote(std::uint32_t frames) = 0;
    // True once the plug-in wants the clock end to stop; stays true.
    virtual bool stopping() = 0;
    // Tick thread, top of every iteration.
    virtual void on_tick() = 0;
    // Tick thread, once, after it released the holder at exit.
    virtual void stopped() = 0;
    // The event stays owned by the caller.
    virtual void event(const Event& event) = 0;
};

}  // namespace corvellink::clock_end
