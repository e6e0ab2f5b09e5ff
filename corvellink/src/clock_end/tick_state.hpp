#pragma once
// The tick work of one clock end: after each host block it tells the holder where the
// host's playback stands, how much audio is buffered and which latency is in force; around
// the ticks it reports the latency state and the stream's losses, asks for the ring's holes
// again, records dropouts for the chores service and returns the host's input to the
// holder. Internal to the link library; the tick service (engine.hpp) runs it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/history.hpp"
#include "corvellink/net.hpp"
#include "corvellink/platform/send_batch.hpp"
#include "corvellink/ring.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

// What an iteration leaves for the wait that follows it.
struct Pace {
    bool held = false;      // a holder is present
    bool serviced = false;  // a holder is present and the host has processed
    std::uint64_t now = 0;
    std::uint64_t block_ns = 0;
    std::uint32_t block = 1;
};

struct ReportMemory {
    std::uint64_t at_ns = 0;
    std::uint32_t claim = 0;
    std::uint32_t version = 0;
};

struct LossPair {
    std::uint64_t dry = 0;
    std::uint64_t holes = 0;
    friend bool operator==(const LossPair&, const LossPair&) = default;
};

struct DropoutDraft {
    std::uint64_t start = 0;
    std::uint64_t missing = 0;
    std::uint64_t span = 0;
    std::uint64_t held = 0;
};

// The tick work of one clock end; nothing of it is shared. The tick service runs it: one
// iteration whenever the clock end's deadline comes (or a wake-up), between the
// iterations of every other clock end of the process.
class TickState {
  public:
    // Registering thread: allocates everything the iterations reuse (the packet buffer,
    // the hole list, the outgoing packetizer and its scratch frames). `socket` is the
    // receiving socket, so that what is sent leaves from the announced port; it outlives
    // this state.
    TickState(std::shared_ptr<ClockEndState> dev, const net::Socket& socket);

    // Tick service, once, before the first iteration: asks for real-time priority and
    // takes the counters' starting values. No allocation.
    void begin();
    // Tick service (real-time): one iteration, in two steps: iterate sends the holder its
    // tick, follow_up the rest (the report, loss counts, resend requests, the returned
    // audio) and records dropouts. The service sends every due clock end's tick before
    // any follow-up, so that no clock end's tick waits for another's audio. Never
    // allocates, never logs: what it has to say goes through ClockEndState's counters and records
    // to the chores service. The only lock is the claim slot's, for a few stores.
    Pace iterate();
    void follow_up();
    // How long after `pace` was taken the next iteration is due, on the host clock: 30 us
    // after the next block is due, at most 5 ms away; while that block is late by less
    // than 5 ms, a look every 250 us; without a holder a second.
    [[nodiscard]] std::uint64_t wait_ns(const Pace& pace);
    // Tick service, once, when the clock end stops: the holder learns that it is gone.
    void finish();

  private:
    void serve_holder(const Claim& holder, const BlockClock& clock, std::uint32_t block,
                      std::uint64_t now);
    void idle(bool released, bool drain);
    void watch_host(const BlockClock& clock, bool has_holder);
    [[nodiscard]] bool dropout_is_stream_end() const;

    void send_header(const Claim& holder, const BlockClock& clock, std::uint32_t block,
                     std::uint64_t now);
    std::size_t held_run(const ring::Ring& ring, std::uint64_t after_block);
    void send_report(const Claim& holder, std::uint64_t now);
    void count_loss(const Claim& holder);
    void roll_back(bool was_counting);
    void check_missing(const Claim& holder, std::uint64_t now);
    void request_holes(const Claim& holder, std::uint64_t now);
    void detect_dropout();
    void remember_quiet(std::uint64_t missing, std::uint64_t play);
    void write_dropout();
    void move_outgoing(const Claim* to);
    void take_frames(const ring::Ring& out, std::uint64_t from, std::size_t n);

    void send_control(const wire::Control& message, const net::Endpoint& to);
    bool send_packet(const net::Endpoint& to);
    void queue_control(const wire::Control& message, const net::Endpoint& to);
    void queue(std::span<const std::uint8_t> bytes, const net::Endpoint& to);
    void flush();

    const std::shared_ptr<ClockEndState> dev_;
    const net::Socket& socket_;
    const Config& config_;
    AudioRecord& counted_;
    Status& status_;
    Host& host_;
    const std::uint32_t resend_floor_;

    wire::Bytes packet_;
    std::vector<ring::Range> holes_;
    // What follows the tick, to leave in one system call.
    platform::SendBatch batch_;

    // Tick headers.
    std::uint32_t tick_no_ = 0;
    std::optional<std::uint64_t> last_pos_;
    std::uint32_t peak_block_ = 0;
    std::optional<BlockClock> watched_block_;
    std::uint32_t buffered_ = 0;
    // The incoming ring's held run as the last tick found it, and the floor it was read at.
    std::uint64_t run_from_ = 0;
    std::uint64_t run_to_ = 0;
    std::uint64_t run_floor_ = 0;

    std::optional<ReportMemory> last_report_;
    // The holder that iterate ticked and follow_up has yet to serve, and the time it saw.
    std::optional<Claim> served_;
    std::uint64_t served_at_ = 0;

    // Loss counting. arrival_ is ClockEndState.arrival_pos as this iteration saw it.
    std::uint64_t arrival_ = 0;
    std::uint64_t loss_prev_arrival_ = 0;
    bool stream_served_ = false;
    bool rolled_back_ = false;
    std::optional<std::uint32_t> baseline_claim_;
    std::uint64_t holes_base_ = 0;
    std::uint64_t dry_base_ = 0;
    std::uint64_t holes_at_start_ = 0;
    std::uint64_t dry_at_start_ = 0;
    LossPair missing_sent_;
    std::uint64_t missing_timer_ = 0;
    std::uint64_t holes_timer_ = 0;

    // Dropout detection.
    bool in_dropout_ = false;
    std::uint64_t prev_missing_seen_ = 0;
    std::uint64_t prev_play_pos_ = 0;
    std::uint64_t last_missing_pos_ = 0;
    std::uint32_t held_at_arrival_ = 0;
    std::uint64_t dropout_prev_arrival_ = 0;
    DropoutDraft dropout_;

    // Outgoing audio.
    std::optional<history::Sender> sender_;
    std::vector<float> scratch_;
    std::uint64_t next_out_ = 0;
    std::optional<std::uint32_t> sender_claim_;
    bool slept_idle_ = false;  // the last wait was the long one, without a holder
    bool new_holder_ = false;  // nothing sent to the holder yet
    history::Counters out_counters_;
};

}  // namespace corvellink::clock_end
