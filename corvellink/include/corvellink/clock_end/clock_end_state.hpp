#pragma once
// The device record of one clock end, shared by the link engine's three services (receive,
// tick, chores; "the receive thread" and so on below) and the ClockEnd handle:
// the configuration, the shared objects, the claim of the current holder, and the
// counters that the threads keep for the summary, the tick headers and the dropout
// history.
//
// Locks: the claim slot's lock (see claim_slot.hpp) guards the holder and nothing else;
// no other path nests locks. Everything else is atomic: counters change by add, exchange
// and compare-and-swap maxima/minima; periodic reports take them by exchange.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/claim_slot.hpp"
#include "corvellink/clock_end/config.hpp"
#include "corvellink/clock_end/host.hpp"
#include "corvellink/clock_end/link_statistics.hpp"
#include "corvellink/clock_end/notes.hpp"
#include "corvellink/clock_end/status.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

// A dropout as the tick thread recorded it, for the chores thread.
struct DropoutRecord {
    std::atomic<std::uint64_t> start{0};
    std::atomic<std::uint64_t> missing{0};
    std::atomic<std::uint64_t> span{0};
    std::atomic<std::uint64_t> gap_ms{0};
    std::atomic<std::uint64_t> held{0};
};

// An early packet of a stream: bits 0-9 written, 10-19 late, 20-29 repeated (each held at
// 1023), bit 30 the repeat flag.
struct ArrivalRecord {
    std::atomic<std::uint64_t> offset{0};
    std::atomic<std::int64_t> margin_us{0};
    std::atomic<std::uint32_t> packed{0};
};

[[nodiscard]] std::uint32_t pack_arrival(std::uint32_t written, std::uint32_t late,
                                         std::uint32_t repeated, bool repeat) noexcept;
[[nodiscard]] Arrival unpack_arrival(std::uint64_t offset, std::int64_t margin_us,
                                     std::uint32_t packed) noexcept;

// A service of the link engine that runs this clock end, for ClockEndState::wake to reach.
class Waker {
  public:
    // Any thread, real-time ones too: ends the service's current or next wait.
    virtual void wake() noexcept = 0;

  protected:
    ~Waker() = default;
};

// The receive, tick and chores services.
inline constexpr std::size_t waker_slots = 3;

inline constexpr std::size_t dropout_slots = 4;
// Claims and releases logged per summary period are three each: eight notes never fill.
inline constexpr std::size_t note_slots = 8;
inline constexpr std::uint64_t stream_tag_present = 1ULL << 32;

class ClockEndState {
  public:
    // ClockEndState::new: creates the Status from the configuration and sets the counters record's
    // leeway and fade length.
    ClockEndState(Config config, std::shared_ptr<Host> host, std::shared_ptr<AudioRecord> counted,
                  std::uint16_t port);
    ClockEndState(const ClockEndState&) = delete;
    ClockEndState& operator=(const ClockEndState&) = delete;

    // Ends the waits of the services that run this clock end (a fresh claim for an idle
    // tick, or a stop), and marks the clock end woken for them. Any thread but the audio
    // thread: a system call per service, no lock.
    void wake() noexcept;
    // Registering thread: the service in `slot` (0 receive, 1 tick, 2 chores) is woken
    // by wake() from now on.
    void link_waker(std::size_t slot, Waker* waker) noexcept;
    // Registering thread: no wake() reaches a service any more once this returns; it waits
    // for a wake() under way (a few instructions and a system call), never the other way.
    void unlink_wakers() noexcept;

    // Ends an open measurement of the gap between the holder's audio packets.
    void close_gap(std::uint64_t now_ns);
    // Records a gap between two of the holder's audio packets (maxima and buckets).
    void record_gap(std::uint64_t gap_ns) noexcept;

    // Sends one datagram from the receive or the tick thread: never waits, and a datagram
    // that finds the send buffer full is dropped and counted in send_buffer_full. The
    // system's error, or none. No allocation; one system call.
    std::error_code send_now(const net::Socket& socket, std::span<const std::uint8_t> bytes,
                             const net::Endpoint& to) noexcept;

    const Config config;
    const std::shared_ptr<Host> host;
    const std::shared_ptr<AudioRecord> counted;
    const std::shared_ptr<Status> status;
    const std::uint16_t port;
    std::atomic<bool> stop{false};
    // Changed by wake(); a service that finds it moved runs the clock end at once.
    std::atomic<std::uint32_t> wake_word{0};
    // The services wake() reaches, and how many wake() calls are reading them.
    std::array<std::atomic<Waker*>, waker_slots> wakers{};
    std::atomic<std::uint32_t> waking{0};
    // What the services count for the summaries, the tick headers and the log.
    LinkStatistics stats;
    // Claims and releases, from the receive thread to the chores thread's log.
    NoteQueue<Note, note_slots> notes;

    // Claim.
    ClaimSlot claim{*this};
    std::atomic<std::uint64_t> gap_start{0};
    std::atomic<std::uint32_t> refused_block{0};

    // The latest host stall worth a log line, from the tick thread to the chores thread.
    std::atomic<std::uint64_t> host_stall_to_log{0};
    std::array<DropoutRecord, dropout_slots> dropout_records;
    std::atomic<std::uint64_t> dropout_count{0};

    // Set by the receive thread when the holder released its claim; the tick thread takes
    // it to tell a stream's end from a loss.
    std::atomic<bool> released_by_holder{false};

    // The stream's early arrivals, from the receive thread to the chores thread.
    std::atomic<std::uint64_t> stream_tag{0};
    std::atomic<std::uint64_t> arrival_pos{0};
    std::array<ArrivalRecord, arrival_records> arrivals;
    std::atomic<std::uint64_t> arrival_count{arrival_records};
    std::atomic<std::uint64_t> arrival_start{0};
    std::atomic<bool> arrivals_sent{true};
};

}  // namespace corvellink::clock_end
