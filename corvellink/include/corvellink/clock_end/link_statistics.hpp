#pragma once
// The counters one clock end keeps: one block, written by the link engine's services as
// they work and read, never waited for, by the chores service for the summaries and the
// log, by the tick service for its headers, and by tests. Each counter has one writer
// thread or changes only by atomic add and maximum/minimum; a reader takes a value as it
// stands, or takes and resets it by exchange where a summary period ends.

#include <atomic>
#include <cstdint>

#include "corvellink/clock_end/status.hpp"

namespace corvellink::clock_end {

struct LinkStatistics {
    // Tick service.
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> lag_max{0};
    std::atomic<std::uint64_t> tick_send_errors{0};
    std::atomic<std::uint64_t> settles{0};
    std::atomic<std::uint64_t> resend_requests{0};
    std::atomic<std::uint64_t> dropouts{0};
    std::atomic<std::uint64_t> dropout_max{0};
    std::atomic<std::uint64_t> out_frames{0};
    std::atomic<std::uint64_t> gap_max_recent{0};
    // The host's own stalls: the longest of the summary period by which a pause between
    // two of its blocks outlasted their audio, as the tick service saw it while a holder
    // was present (the adaptive leeway does not charge it to the network).
    std::atomic<std::uint64_t> host_stall_max{0};

    // Receive service: claims, and the gaps between the holder's audio packets.
    std::atomic<std::uint64_t> claims{0};
    std::atomic<std::uint64_t> releases{0};
    std::atomic<std::uint64_t> silent_frees{0};
    std::atomic<std::uint64_t> gap_max{0};
    std::atomic<std::uint64_t> gaps_50ms{0};
    std::atomic<std::uint64_t> gaps_100ms{0};
    std::atomic<std::uint64_t> gaps_200ms{0};
    std::atomic<std::uint64_t> gaps_500ms{0};
    std::atomic<std::uint64_t> gaps_1s{0};

    // Receive service: what the holder's audio packets brought.
    std::atomic<std::uint64_t> packets_in{0};
    std::atomic<std::uint64_t> frames_written{0};
    std::atomic<std::uint64_t> frames_repeated{0};
    std::atomic<std::uint64_t> frames_ahead{0};
    std::atomic<std::int64_t> margin_min{no_margin};

    // Chores service: beacons that could not be sent.
    std::atomic<std::uint64_t> beacon_errors{0};
    // Receive and tick services: datagrams dropped because the send buffer was full.
    std::atomic<std::uint64_t> send_buffer_full{0};
    // Link threads that asked for real-time priority and were refused; the chores service
    // reports them.
    std::atomic<std::uint32_t> realtime_refused{0};
};

}  // namespace corvellink::clock_end
