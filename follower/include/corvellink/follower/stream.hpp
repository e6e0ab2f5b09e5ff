#pragma once
// The sending side of a follower: which frames to send at each tick, the packets that
// carry them, the history that answers resend requests, and the losses made on purpose.
// The ticks are the only clock: frames are numbered on the clock end's position axis and
// sent as the host's position moves, never by a timer of the follower's own.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "corvellink/follower/source.hpp"
#include "corvellink/history.hpp"
#include "corvellink/ring.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::follower {

// What a tick says about the host: the position of its last block, frames per block and
// the latency in force.
struct TickInfo {
    std::uint64_t position = 0;
    std::uint32_t period = 0;
    std::uint32_t latency = 0;
};

struct PlanRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;       // one past the last frame to send now
    std::uint64_t skipped = 0;  // frames given up because they could no longer arrive in time
    [[nodiscard]] std::uint64_t frames() const noexcept { return to > from ? to - from : 0; }
};

// Decides, tick by tick, which frames to send. A tick reports the block that has just
// begun; the stream starts with the block after it, the latency and the margin later, and
// is kept filled up to the end of that next block plus the latency and the margin. Frames
// that a late follower could only deliver after their block has started are skipped (the
// stream resumes the latency and the margin ahead again), so the stream stays in time
// rather than playing late. The lead is held at `max_ahead` frames whatever latency a tick
// claims, so that frames always fit the clock end's ring.
class SendPlanner {
  public:
    // limit: frames of the whole stream, counted from its first frame (0: no end).
    SendPlanner(std::uint32_t margin, std::uint32_t max_ahead, std::uint64_t limit) noexcept;

    PlanRange on_tick(const TickInfo& tick) noexcept;

    [[nodiscard]] std::optional<std::uint64_t> first_frame() const noexcept { return first_; }
    [[nodiscard]] std::uint64_t next_frame() const noexcept { return next_; }
    // One past the stream's last frame, once it started and has a limit.
    [[nodiscard]] std::optional<std::uint64_t> end_frame() const noexcept;
    [[nodiscard]] bool finished() const noexcept;

  private:
    std::uint32_t margin_;
    std::uint32_t max_ahead_;
    std::uint64_t limit_;
    std::optional<std::uint64_t> first_;
    std::uint64_t next_ = 0;
};

// The frames sent lately, by frame number, for resend requests: the last `min_frames`
// (rounded up to a power of two) at least.
class FrameHistory {
  public:
    FrameHistory(std::uint8_t channels, std::size_t min_frames);

    // Keeps frames first ... (older frames make room as needed).
    void keep(std::uint64_t first, std::span<const float> samples) noexcept;
    // How many frames from `from` on (at most `max`) are kept without a gap; their samples
    // go into `out` (room for max × channels floats).
    std::size_t take(std::uint64_t from, std::size_t max, std::span<float> out) const noexcept;
    [[nodiscard]] bool holds(std::uint64_t frame) const noexcept { return ring_.holds(frame); }
    [[nodiscard]] std::uint64_t oldest() const noexcept { return ring_.floor(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_.capacity(); }

  private:
    ring::Ring ring_;
};

struct StreamOptions {
    std::uint8_t channels = 2;
    std::uint32_t claim = 0;
    std::uint32_t margin = 0;     // frames kept sent beyond the latency and one block
    std::uint32_t max_ahead = 0;  // most frames sent beyond the tick position
    std::uint64_t limit = 0;      // frames of the whole stream (0: no end)
    std::size_t history = 0;      // frames kept for resend requests
    bool twice = false;           // send every first transmission twice (real networks)
    double drop_percent = 0;      // first transmissions withheld on purpose
    std::uint64_t seed = 1;
};

struct StreamCounts {
    std::uint64_t frames_sent = 0;      // distinct frames sent (first transmissions)
    std::uint64_t packets_sent = 0;     // datagrams that went to the socket, resends included
    std::uint64_t packets_dropped = 0;  // first transmissions withheld on purpose
    std::uint64_t frames_skipped = 0;
    std::uint64_t resends_asked = 0;      // frames of the stream sent so far, asked for again
    std::uint64_t resends_answered = 0;   // frames sent again
    std::uint64_t resends_held_back = 0;  // asked for while their last copy may still be on its way
    std::uint64_t resend_requests = 0;
};

// Streams a source: plans at each tick, renders, packs (packets of at most 1400 bytes,
// silence packets for all-zero stretches), keeps history and answers resend requests with
// repeat-flagged packets. Datagrams go to `send`, which owns the socket and destination.
// It remembers when each kept frame last went out: the instance asks for a hole again every
// few milliseconds until it is filled, so a request that comes sooner after the last copy than
// that copy and the request can take to cross the network says nothing new, and is not
// answered.
class Streamer {
  public:
    using SendFn = std::function<void(std::span<const std::uint8_t>)>;
    static constexpr std::size_t max_bytes = 1400;

    Streamer(const StreamOptions& options, Source& source, SendFn send);

    // Returns the range that was sent. now_ns: when (the link clock), for on_resend.
    PlanRange on_tick(const TickInfo& tick, std::uint64_t now_ns = 0);
    // Answers what the history still holds of [from, to), leaving out frames sent less than
    // hold_back_ns before now_ns; returns the frames sent again.
    std::uint64_t on_resend(std::uint64_t from, std::uint64_t to, std::uint64_t now_ns = 0,
                            std::uint64_t hold_back_ns = 0);

    [[nodiscard]] const SendPlanner& planner() const noexcept { return planner_; }
    [[nodiscard]] const StreamCounts& counts() const noexcept { return counts_; }
    [[nodiscard]] std::size_t frames_per_packet() const noexcept {
        return sender_.frames_per_packet();
    }

  private:
    void send_frames(std::uint64_t first, std::span<const float> samples, bool repeat);
    void mark_sent(std::uint64_t first, std::size_t frames, std::uint64_t now_ns) noexcept;
    [[nodiscard]] bool recently_sent(std::uint64_t frame, std::uint64_t now_ns,
                                     std::uint64_t hold_back_ns) const noexcept;

    std::uint8_t channels_;
    Source& source_;
    SendFn send_;
    SendPlanner planner_;
    FrameHistory history_;
    history::Sender sender_;
    history::Counters sender_counts_;
    double drop_fraction_;
    std::mt19937_64 random_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    std::vector<float> scratch_;
    std::vector<std::uint64_t> sent_ns_;  // by history slot: when that frame last went out
    StreamCounts counts_;
};

}  // namespace corvellink::follower
