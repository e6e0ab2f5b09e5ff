#include "corvellink/clock_end/request_mailbox.hpp"

#include <utility>

namespace corvellink::clock_end {

namespace {

constexpr std::size_t index_of(Request::Kind kind) noexcept {
    return static_cast<std::size_t>(kind);
}

}  // namespace

// [rx rt]
bool RequestMailbox::put_name(const wire::Name& name) noexcept {
    Request request;
    request.kind = Request::Kind::name;
    request.name = name;
    return put(request);
}

// [rx rt]
bool RequestMailbox::put_id(const wire::InstanceId& id) noexcept {
    Request request;
    request.kind = Request::Kind::id;
    request.id = id;
    return put(request);
}

// [rx rt]
bool RequestMailbox::put_ask(const PendingAsk& ask) noexcept {
    Request request;
    request.kind = Request::Kind::ask;
    // The producer's own word: nobody else writes it.
    request.claim_generation = generation_.load(std::memory_order_relaxed);
    request.ask = ask;
    return put(request);
}

// [rx rt]
void RequestMailbox::forget_asks() noexcept {
    // Release: a consumer that drains an ask put after this sees this generation or a later
    // one, so the new holder's asks are never taken for stale ones.
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// [rx rt]
void RequestMailbox::count_dropped() noexcept {
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

// [rx rt]
bool RequestMailbox::put(const Request& request) noexcept {
    const std::size_t kind = index_of(request.kind);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    // Acquire: the consumer has read the slots it gave back before this one is written.
    const bool full = tail - head_.load(std::memory_order_acquire) >= capacity;
    // A stale drained count only makes the share look fuller than it is.
    const bool share_full = put_[kind] - drained_[kind].load(std::memory_order_relaxed) >= per_kind;
    if (full || share_full) {
        count_dropped();
        return false;
    }
    slots_[tail % capacity] = request;
    ++put_[kind];
    // Release: the slot is written before the consumer may see it.
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

void RequestMailbox::drain() noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail) return;
    std::array<std::uint64_t, Request::kinds> drained{};
    for (std::uint64_t i = head; i != tail; ++i) {
        const Request& request = slots_[i % capacity];
        switch (request.kind) {
            case Request::Kind::name:
                name_ = request.name;
                break;
            case Request::Kind::id:
                id_ = request.id;
                break;
            case Request::Kind::ask:
                ask_ = request.ask;
                ask_generation_ = request.claim_generation;
                break;
        }
        ++drained[index_of(request.kind)];
    }
    for (std::size_t k = 0; k < Request::kinds; ++k) {
        if (drained[k] != 0) drained_[k].fetch_add(drained[k], std::memory_order_relaxed);
    }
    // Release: the slots are read before the producer may reuse them.
    head_.store(tail, std::memory_order_release);
}

std::optional<wire::Name> RequestMailbox::take_name() noexcept {
    drain();
    return std::exchange(name_, std::nullopt);
}

std::optional<wire::InstanceId> RequestMailbox::take_id() noexcept {
    drain();
    return std::exchange(id_, std::nullopt);
}

std::optional<PendingAsk> RequestMailbox::take_ask() noexcept {
    drain();
    // Read after the drain: an ask put under a later claim than this generation cannot
    // have been drained yet.
    const std::uint32_t generation = generation_.load(std::memory_order_acquire);
    std::optional<PendingAsk> ask = std::exchange(ask_, std::nullopt);
    if (ask && ask_generation_ != generation) return std::nullopt;
    return ask;
}

std::uint64_t RequestMailbox::dropped() const noexcept {
    return dropped_.load(std::memory_order_relaxed);
}

}  // namespace corvellink::clock_end
