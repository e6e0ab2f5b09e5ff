#include "corvellink/clock_end/clock_end_state.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "corvellink/atomic_ops.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/units.hpp"

namespace corvellink::clock_end {

namespace {

constexpr std::uint32_t arrival_field_max = 1023;
constexpr std::uint32_t arrival_field_bits = 10;
constexpr std::uint32_t arrival_repeat_bit = 1U << 30;

constexpr std::uint64_t gap_50ms_ns = 50'000'000;
constexpr std::uint64_t gap_100ms_ns = 100'000'000;
constexpr std::uint64_t gap_200ms_ns = 200'000'000;
constexpr std::uint64_t gap_500ms_ns = 500'000'000;
constexpr std::uint64_t gap_1s_ns = 1'000'000'000;

}  // namespace

std::uint32_t pack_arrival(std::uint32_t written, std::uint32_t late, std::uint32_t repeated,
                           bool repeat) noexcept {
    return std::min(written, arrival_field_max) |
           (std::min(late, arrival_field_max) << arrival_field_bits) |
           (std::min(repeated, arrival_field_max) << (2 * arrival_field_bits)) |
           (repeat ? arrival_repeat_bit : 0U);
}

Arrival unpack_arrival(std::uint64_t offset, std::int64_t margin_us,
                       std::uint32_t packed) noexcept {
    Arrival a;
    a.offset = offset;
    a.margin_us = margin_us;
    a.written = packed & arrival_field_max;
    a.late = (packed >> arrival_field_bits) & arrival_field_max;
    a.repeated = (packed >> (2 * arrival_field_bits)) & arrival_field_max;
    a.repeat = (packed & arrival_repeat_bit) != 0;
    return a;
}

ClockEndState::ClockEndState(Config config_in, std::shared_ptr<Host> host_in, std::shared_ptr<AudioRecord> counted_in,
         std::uint16_t port_in)
    : config(std::move(config_in)),
      host(std::move(host_in)),
      counted(std::move(counted_in)),
      status(std::make_shared<Status>(config.name, config.network, config.instance, config.leeway,
                                      config.leeway_ceiling)),
      port(port_in) {
    // Two independent values; the audio thread tolerates seeing one before the other.
    counted->leeway.store(config.leeway, std::memory_order_relaxed);
    counted->fade_frames.store(settings::fade_frames(config.leeway, config.rate),
                               std::memory_order_relaxed);
}

// [rx rt: a system call per service]
void ClockEndState::wake() noexcept {
    // Release: a service that finds the word moved also sees what the waker wrote before.
    wake_word.fetch_add(1, std::memory_order_release);
    // Sequentially consistent with unlink_wakers: either it sees this call counted, or
    // this call sees the cleared slots.
    waking.fetch_add(1, std::memory_order_seq_cst);
    for (const std::atomic<Waker*>& slot : wakers) {
        if (Waker* waker = slot.load(std::memory_order_seq_cst)) waker->wake();
    }
    waking.fetch_sub(1, std::memory_order_release);
}

void ClockEndState::link_waker(std::size_t slot, Waker* waker) noexcept {
    wakers[slot].store(waker, std::memory_order_seq_cst);
}

void ClockEndState::unlink_wakers() noexcept {
    for (std::atomic<Waker*>& slot : wakers)
        slot.store(nullptr, std::memory_order_seq_cst);
    while (waking.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

void ClockEndState::close_gap(std::uint64_t now_ns) {
    const std::uint64_t start = gap_start.exchange(0, std::memory_order_acq_rel);
    if (start == 0) return;
    record_gap(since(now_ns, start));
}

// rx thread (real-time): atomics only.
// [rx rt]
void ClockEndState::record_gap(std::uint64_t gap_ns) noexcept {
    // Statistics only summed and reported: relaxed.
    atomic_max(stats.gap_max, gap_ns, std::memory_order_relaxed);
    atomic_max(stats.gap_max_recent, gap_ns, std::memory_order_relaxed);
    if (gap_ns < gap_50ms_ns) return;
    stats.gaps_50ms.fetch_add(1, std::memory_order_relaxed);
    if (gap_ns < gap_100ms_ns) return;
    stats.gaps_100ms.fetch_add(1, std::memory_order_relaxed);
    if (gap_ns < gap_200ms_ns) return;
    stats.gaps_200ms.fetch_add(1, std::memory_order_relaxed);
    if (gap_ns < gap_500ms_ns) return;
    stats.gaps_500ms.fetch_add(1, std::memory_order_relaxed);
    if (gap_ns < gap_1s_ns) return;
    stats.gaps_1s.fetch_add(1, std::memory_order_relaxed);
}

// rx and tick threads (real-time): one system call, atomics only.
// [rx rt, tick rt, sends]
std::error_code ClockEndState::send_now(const net::Socket& socket, std::span<const std::uint8_t> bytes,
                              const net::Endpoint& to) noexcept {
    const std::error_code error = socket.send_now(bytes, to);
    if (error == std::errc::operation_would_block ||
        error == std::errc::resource_unavailable_try_again) {
        // Statistics only summed and reported: relaxed.
        stats.send_buffer_full.fetch_add(1, std::memory_order_relaxed);
    }
    return error;
}

}  // namespace corvellink::clock_end
