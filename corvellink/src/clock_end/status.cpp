#include "corvellink/clock_end/status.hpp"

#include <algorithm>
#include <utility>

namespace corvellink::clock_end {

Status::Status(std::string name_in, std::string network_in, const wire::InstanceId& instance_in,
               std::uint32_t leeway_in, std::uint32_t ceiling_in)
    : leeway(leeway_in),
      leeway_base(leeway_in),
      leeway_ceiling(ceiling_in),
      instance_(instance_in),
      name_(std::move(name_in)),
      network_(std::move(network_in)) {}

// Claim lock held (rx or tick thread, real-time): no allocation, no system call.
void Status::set_peer(const wire::Name& name, const net::Endpoint& address) noexcept {
    // Flag, name and address go in as one record, so peer() can test and use them from a single
    // load.
    peer_.store(PeerRecord{true, name, address});
}

// Claim lock held (rx or tick thread, real-time): no allocation, no system call.
void Status::clear_peer() noexcept {
    peer_.store(PeerRecord{});
}

PeerRecord Status::peer_record() const noexcept {
    return peer_.load();
}

// Builds strings, so it may allocate; real-time code has peer_record() instead. A peer with an
// empty name is shown as "Unnamed", while an absent one gives a default Peer.
Peer Status::peer() const {
    const PeerRecord record = peer_.load();
    if (!record.present) return Peer{};
    const std::string_view name = record.name.as_str();
    return Peer{name.empty() ? std::string("Unnamed") : std::string(name),
                record.address.to_string()};
}

void Status::set_instance(const wire::InstanceId& id) {
    // Serialises writers only; instance() reads without this mutex.
    std::lock_guard lock(instance_writer_mutex_);
    instance_.store(id);
}

wire::InstanceId Status::instance() const noexcept {
    return instance_.load();
}

// [rx rt]
std::optional<wire::InstanceId> Status::try_instance() const noexcept {
    return instance_.try_load();
}

void Status::set_name(std::string_view text) {
    // Copied before locking, and declared before the lock so that the old text is freed after
    // unlocking. The mutex covers just the swap.
    std::string fresh(text);
    std::lock_guard lock(name_mutex_);
    name_.swap(fresh);
}

std::string Status::name() const {
    std::lock_guard lock(name_mutex_);
    return name_;
}

void Status::set_network(std::string_view text) {
    std::string fresh(text);
    std::lock_guard lock(network_mutex_);
    network_.swap(fresh);
}

std::string Status::network() const {
    std::lock_guard lock(network_mutex_);
    return network_;
}

void Status::set_failure(std::string_view text) {
    std::string fresh(text);
    {
        std::lock_guard lock(failure_mutex_);
        if (!failure_.empty()) return;
        failure_ = fresh;
    }
    std::lock_guard lock(view_mutex_);
    view_.failure.swap(fresh);
}

void Status::publish_view(std::uint64_t now_ns) {
    StatusView fresh;
    fresh.peer = peer();
    fresh.failure = failure();
    fresh.no_targets = no_targets.load(std::memory_order_relaxed);
    fresh.late = late.load(std::memory_order_relaxed);
    fresh.stream_holes = stream_holes.load(std::memory_order_relaxed);
    fresh.stream_dry = stream_dry.load(std::memory_order_relaxed);
    fresh.margin_since_claim = margin_since_claim.load(std::memory_order_relaxed);
    fresh.last_hour = last_hour(now_ns);
    fresh.leeway = leeway.load(std::memory_order_relaxed);
    fresh.leeway_ceiling = leeway_ceiling.load(std::memory_order_relaxed);
    fresh.leeway_by_holder = leeway_by_holder.load(std::memory_order_relaxed);
    std::lock_guard lock(view_mutex_);
    view_ = std::move(fresh);
}

StatusView Status::view() const {
    std::lock_guard lock(view_mutex_);
    return view_;
}

std::string Status::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

void Status::push_dropout(std::uint64_t now_ns, std::uint64_t frames) {
    std::lock_guard lock(dropouts_mutex_);
    if (dropouts_.size() >= max_dropout_history) dropouts_.pop_front();
    dropouts_.push_back(Dropout{now_ns, frames});
}

LastHour Status::last_hour(std::uint64_t now_ns) {
    std::lock_guard lock(dropouts_mutex_);
    // An entry from "the future" (a clock read on another thread a little later) has age 0.
    while (!dropouts_.empty()) {
        const std::uint64_t at = dropouts_.front().at_ns;
        // Unsigned: with now 100 and at 105, plain subtraction would wrap to a huge age and
        // discard a fresh entry.
        const std::uint64_t age = now_ns > at ? now_ns - at : 0;
        // Entries are expected oldest first, so the first one young enough ends the pruning;
        // exactly one hour still counts.
        if (age <= one_hour_ns) break;
        dropouts_.pop_front();
    }
    LastHour result;
    if (dropouts_.empty()) return result;
    result.count = static_cast<std::uint32_t>(dropouts_.size());
    // Dropouts of 64, 480 and 128 frames give count 3 and longest 480.
    for (const Dropout& d : dropouts_)
        result.longest = std::max(result.longest, d.frames);
    return result;
}

}  // namespace corvellink::clock_end
