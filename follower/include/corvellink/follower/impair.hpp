#pragma once
// A bad network on purpose: loss (independent, or in bursts), duplication, reordering within a
// window, delay with jitter and periodic stalls, applied to the datagrams of one direction.
// Every decision comes from one seeded generator, so the same spec, direction and offers give
// the same deliveries, run after run.
//
// How the session uses it: one Impairment per direction, both built from the one spec given
// with --impair. What the follower sends goes through offer() in place of the socket's send,
// and the session's loop sends whatever poll() hands out. What the socket receives goes through
// the other one's offer(), and the session handles what poll() hands out as if it had just
// arrived. next_due_ns() of both bounds how long the loop may wait on the socket. stats() of
// both go into --summary-json under "impair_send" and "impair_receive".
//
// Thread: one thread per object (the session's). Memory: at most Limits::max_packets datagrams
// and Limits::max_bytes of payload are held; beyond that an offer is dropped and counted.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvellink::follower {

struct ImpairSpec {
    double loss = 0;                    // fraction of datagrams lost, 0..1
    double dup = 0;                     // fraction of datagrams delivered twice, 0..1
    std::optional<double> burst;        // mean length of a loss burst in datagrams (>= 1)
    std::uint64_t reorder_ns = 0;       // a datagram may be held back up to this long
    std::uint64_t jitter_ns = 0;        // extra delay, uniform in [0, jitter], order kept
    std::uint64_t stall_ns = 0;         // every stall_period_ns, nothing passes for stall_ns
    std::uint64_t stall_period_ns = 0;  // 0: no stalls
    std::uint64_t seed = 0;

    [[nodiscard]] bool operator==(const ImpairSpec&) const = default;
};

// Reads "loss=5%,dup=1%,reorder=5ms,jitter=10ms,seed=7,burst=4,stall=200ms/30s" (any subset, any
// order, each key at most once; times in ns, us, ms or s). An empty text impairs nothing. On a
// bad spec returns nothing and sets error to a line that names the field.
[[nodiscard]] std::optional<ImpairSpec> parse_impairment(std::string_view text, std::string& error);
[[nodiscard]] std::optional<ImpairSpec> parse_impairment(std::string_view text);

struct ImpairLimits {
    std::size_t max_packets = 4096;
    std::size_t max_bytes = std::size_t{16} << 20;
};

struct ImpairStats {
    std::uint64_t offered = 0;
    std::uint64_t dropped_independent = 0;
    std::uint64_t dropped_burst = 0;
    std::uint64_t bursts = 0;        // loss bursts begun
    std::uint64_t dropped_full = 0;  // no room left to hold it
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;  // delivered after a datagram offered later
    std::uint64_t delayed = 0;    // delivered later than offered, stalls aside
    std::uint64_t stalled = 0;    // held by a stall
    std::uint64_t delivered = 0;
    std::uint64_t max_held = 0;
    std::uint64_t max_held_bytes = 0;
};

// Keys as in the struct.
void to_json(nlohmann::json& j, const ImpairStats& stats);

enum class Direction : std::uint8_t { send, receive };

class Impairment {
  public:
    // Each direction draws from a stream of its own, so the two do not mirror each other.
    explicit Impairment(const ImpairSpec& spec, Direction direction = Direction::send,
                        ImpairLimits limits = {});

    // A datagram handed over at now_ns (a monotonic clock; never earlier than the last call).
    void offer(std::span<const std::uint8_t> datagram, std::uint64_t now_ns);
    // Copies the next datagram due by now_ns into out and returns true, or returns false.
    [[nodiscard]] bool poll(std::uint64_t now_ns, std::vector<std::uint8_t>& out);
    // When the next held datagram is due (a stall may keep it longer), or nothing if none.
    [[nodiscard]] std::optional<std::uint64_t> next_due_ns() const;

    [[nodiscard]] const ImpairStats& stats() const noexcept { return stats_; }
    [[nodiscard]] std::size_t held() const noexcept { return heap_.size(); }
    [[nodiscard]] std::size_t held_bytes() const noexcept { return held_bytes_; }

  private:
    struct Held {
        std::uint64_t due_ns;
        std::uint64_t order;  // offer order: ties and stall releases keep it
        std::uint32_t slot;
    };

    [[nodiscard]] bool lose();
    void hold(std::span<const std::uint8_t> datagram, std::uint64_t now_ns, std::uint64_t order);
    [[nodiscard]] bool in_stall(std::uint64_t t) const noexcept;
    [[nodiscard]] std::uint64_t after_stall(std::uint64_t t) const noexcept;
    [[nodiscard]] double uniform();
    [[nodiscard]] std::uint64_t uniform_upto(std::uint64_t n);

    ImpairSpec spec_;
    ImpairLimits limits_;
    std::mt19937_64 random_;
    double enter_bad_ = 0;  // per datagram, in the good state
    double leave_bad_ = 1;  // per datagram, in the bad state
    bool bad_ = false;
    std::optional<std::uint64_t> epoch_ns_;  // stalls are counted from the first offer
    std::uint64_t fifo_ns_ = 0;              // jitter never reorders: a floor for the next due
    std::uint64_t next_order_ = 0;
    std::uint64_t top_delivered_ = 0;  // one past the highest offer order delivered
    std::vector<Held> heap_;           // earliest (due, order) first
    std::vector<std::vector<std::uint8_t>> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::size_t held_bytes_ = 0;
    ImpairStats stats_;
};

}  // namespace corvellink::follower
