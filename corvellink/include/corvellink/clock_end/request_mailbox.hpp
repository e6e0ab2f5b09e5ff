#pragma once
// What senders ask of a clock end (a new name, a new id, a latency), handed from the
// receive thread to the chores thread, which applies it. The receive thread never waits:
// a request is a fixed-size record in a bounded single-producer, single-consumer queue,
// and one that finds no room is dropped and counted (the sender repeats its requests).
//
// Each kind has its own share of the room, so that a flood of one (anyone may send a
// Rename) cannot shut out the holder's latency requests. The chores thread keeps only the
// newest request of each kind it drained. A fresh claim forgets the asks queued until then:
// each ask carries the claim generation it was made under, and one from an earlier claim
// is not handed out.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvellink/name.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

// A holder's latency request, checked and waiting to be applied.
struct PendingAsk {
    std::uint32_t sequence = 0;
    settings::Ask request;
};

struct Request {
    enum class Kind : std::uint8_t { name, id, ask };
    static constexpr std::size_t kinds = 3;

    Kind kind = Kind::name;
    std::uint32_t claim_generation = 0;  // ask only
    wire::Name name;                     // name only
    wire::InstanceId id{};               // id only
    PendingAsk ask;                      // ask only
};

// One producer (the receive thread) and one consumer (the chores thread) per clock end.
class RequestMailbox {
  public:
    // Requests of one kind waiting at once; the chores thread drains them ten times a
    // second, and a sender repeats each request only a few times in that while.
    static constexpr std::size_t per_kind = 4;
    static constexpr std::size_t capacity = per_kind * Request::kinds;

    RequestMailbox() = default;
    RequestMailbox(const RequestMailbox&) = delete;
    RequestMailbox& operator=(const RequestMailbox&) = delete;

    // Producer: false, and the request counted as dropped, when its kind has no room.
    bool put_name(const wire::Name& name) noexcept;
    bool put_id(const wire::InstanceId& id) noexcept;
    bool put_ask(const PendingAsk& ask) noexcept;
    // Producer, on a fresh claim: no ask queued before it is handed out.
    void forget_asks() noexcept;
    // Producer: a request dropped before it reached the mailbox (it could not be checked).
    void count_dropped() noexcept;

    // Consumer: the newest request of that kind since the last take, or none. Each take
    // drains the queue; what it drained of the other kinds waits for their takes.
    std::optional<wire::Name> take_name() noexcept;
    std::optional<wire::InstanceId> take_id() noexcept;
    std::optional<PendingAsk> take_ask() noexcept;

    // Any thread: requests dropped so far.
    [[nodiscard]] std::uint64_t dropped() const noexcept;

  private:
    bool put(const Request& request) noexcept;
    void drain() noexcept;

    std::array<Request, capacity> slots_{};
    std::atomic<std::uint64_t> head_{0};  // consumer
    std::atomic<std::uint64_t> tail_{0};  // producer
    // Per kind: put by the producer (its own), drained by the consumer (read by the
    // producer for the share).
    std::array<std::uint64_t, Request::kinds> put_{};
    std::array<std::atomic<std::uint64_t>, Request::kinds> drained_{};
    std::atomic<std::uint32_t> generation_{0};  // producer
    std::atomic<std::uint64_t> dropped_{0};

    // Consumer only: the newest of each kind drained and not yet taken.
    std::optional<wire::Name> name_;
    std::optional<wire::InstanceId> id_;
    std::optional<PendingAsk> ask_;
    std::uint32_t ask_generation_ = 0;
};

}  // namespace corvellink::clock_end
